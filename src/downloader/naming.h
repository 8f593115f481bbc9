#pragma once
// The pipeline's pure decisions: where a download goes, which URLs a post
// gives, which extension a URL or content type means, and whether a
// download must go through FFmpeg.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/records/garden.h"
#include "core/records/types.h"
#include "storage/preferences.h"

namespace corvida::downloader {

/// The output path of `req` under the naming preferences `general` (limited
/// to 240 bytes; the extension and the language suffix are kept whole).
std::string JoinPath(const storage::PreferencesGeneral& general, const types::DownloadReq& req);

/// The URLs to download for a post: the default variant of its last video
/// (or live) media, with its audio as a second URL, else its last audio,
/// image or file media.
std::vector<types::FileURL> getFileURLs(const garden::Post& post);

/// The first media of the post in the order video, live, audio, image, file.
std::optional<garden::Media> FirstMediaForEvent(const garden::Post& post);

/// A link to the maker's "goto" relay: its path holds "analyse/goto" and its
/// "j" parameter reads as true.
bool IsGotoURL(std::string_view url);

/// The extension for a stream manifest by output type: audio ".m4a", image
/// ".jpg", video ".mp4", otherwise none.
std::string ManifestExtForOutput(std::string_view output_type);
/// The last resort by output type: audio ".mp3", image ".jpg", video ".mp4".
std::string DefaultExtForOutput(std::string_view output_type);
/// The extension of a URL's path (from its last "." after the last "/"), or "".
std::string ExtFromURLPath(std::string_view url);

/// Whether the downloaded files must be converted: always, except a single
/// image file that is not from HLS and whose extension needs no conversion.
bool needsConversion(std::string_view output_type, bool is_m3u8, size_t files, std::string_view file_ext);
/// True for the image extensions that are converted to JPEG.
bool IsConvertibleImageExt(std::string_view ext);
/// The extension a video conversion aims at: ".flv", ".f4v", ".m4s" and
/// ".m3u8" become ".mp4"; anything but ".mp4", ".webm" and ".mkv" becomes ".mkv".
std::string VideoTargetExt(std::string_view ext);

/// The header map with a mobile browser User-Agent added when none is set.
std::map<std::string, std::string> WithDefaultUserAgent(std::map<std::string, std::string> headers);

}  // namespace corvida::downloader
