#pragma once
// The formats the program offers and the codec tables that decide between
// stream copy and transcoding.

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvida::media {

/// One offered format. Identifier and Value are the extension without the dot.
struct FormatInfo {
  std::string Name;                    ///< display name
  std::string Identifier;
  std::string Value;
  std::vector<std::string> ExtraArgs;  ///< extra FFmpeg options for this format
  std::string Extension;               ///< with the dot
};

/// MP4 ... 3G2 (15 rows).
const std::vector<FormatInfo>& VideoFormats();
/// MP3 ... MMF (16 rows).
const std::vector<FormatInfo>& AudioFormats();
/// JPEG ... HIF (16 rows).
const std::vector<FormatInfo>& ImageFormats();

/// Output extension (lower case, no dot) → codec names (as ffprobe reports
/// them) that may be stream-copied into it.
const std::map<std::string, std::vector<std::string>, std::less<>>& FormatCopyCodecs();
/// Video container (no dot) → audio codecs kept unchanged when a separate
/// audio file is muxed in.
const std::map<std::string, std::vector<std::string>, std::less<>>& ContainerAudioCodecs();
/// Extension (no dot) → the default FFmpeg encoder.
const std::map<std::string, std::string, std::less<>>& FormatEncoders();

/// True when `codec` cannot be stream-copied into `ext` (both compared in
/// lower case; `ext` without the dot): the extension has no row in
/// FormatCopyCodecs or its row lacks the codec.
bool NeedTranscode(std::string_view codec, std::string_view ext);

/// "video", "audio" or "image" for the lower-cased extension of `name`
/// found in VideoFormats, AudioFormats or ImageFormats (in this order);
/// {"", false} otherwise.
std::pair<std::string, bool> OutputMediaType(std::string_view name);

}  // namespace corvida::media
