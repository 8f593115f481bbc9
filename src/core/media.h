#pragma once
// Media classification of file extensions and video quality classes.
//
// All functions are thread-safe. The extension table is read from
// /etc/mime.types on first use.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace corvida::media {

/// Quality classes (frame heights), largest first; 0 stands for "unknown".
inline constexpr std::array<int64_t, 10> kStandardQualities = {4320, 2160, 1440, 1080, 720,
                                                               480,  360,  240,  144,  0};

/// The registered MIME type of a file extension ("mp4" or ".MP4" →
/// "video/mp4"), or "" when the extension is empty or unknown.
std::string MimeTypeByExtension(std::string_view ext);

/// The first extension /etc/mime.types lists for `content_type` (parameters
/// such as "; charset=" ignored, case ignored), with its dot: "video/mp4" →
/// ".mp4". "" when the type is unknown.
std::string ExtensionByMimeType(std::string_view content_type);

/// The media type of a file extension: the part of its MIME type before "/"
/// ("video", "audio", "image", "application", "text", ...), "video" for HLS
/// playlists (".m3u8"), "" when the extension is empty or unknown. The
/// leading dot is optional; case is ignored.
std::string TypeByExtension(std::string_view ext);

/// "Unknown" for 0, "2K" for 1440, "4K" for 2160, "8K" for 4320, otherwise the
/// number followed by "p" ("1080p").
std::string GetVideoQualityText(int64_t quality);

/// The quality class of a frame: the entry of kStandardQualities nearest to
/// the shorter side (the larger entry on a tie); 0 when a side is not
/// positive. 1920×1080 → 1080, 1280×718 → 720.
int64_t CalculateVideoQuality(int64_t width, int64_t height);

namespace detail {
/// Parses mime.types text ("type ext ext ..." lines, '#' comments) into a map
/// from lower-case extension (no dot) to type. The first line naming an
/// extension wins.
std::unordered_map<std::string, std::string> ParseMimeTypes(std::string_view text);
}  // namespace detail

}  // namespace corvida::media
