#pragma once
// Links that are the media themselves: a URL whose answer is a video or
// audio file or an HLS/DASH playlist needs no page extraction. A short probe
// (HEAD, else a one-byte ranged GET; no body is read) tells it apart from a
// page before the API service or yt-dlp is asked.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/records/garden.h"

namespace corvida::extract {

/// How long the probe of a link may take.
inline constexpr std::chrono::seconds kDirectProbeTimeout{10};

/// What the head of a link says about it.
struct DirectMediaInfo {
  std::string Kind;         ///< "video" or "audio"
  bool Manifest = false;    ///< an HLS or DASH playlist
  std::string Ext;          ///< extension of the media file, without dot ("mp4")
  int64_t Size = 0;         ///< Content-Length of a file; 0 when unknown or a playlist
};

/// Classifies an answer: `status` and `content_type` of the response,
/// `path` of the URL asked for. Media types (video/*, audio/*, HLS and DASH
/// playlists) are media; a page type (text/html, XHTML) never is; any other
/// successful answer is media when the path ends in a known media extension.
std::optional<DirectMediaInfo> ClassifyDirectMedia(int status, std::string_view content_type, std::string_view path,
                                                   int64_t content_length);

/// The post of a direct media link: one media of `info.Kind` whose resource
/// is `url`, with one default variant carrying the extension and size, and
/// the file name (decoded, without extension) as title.
garden::Post DirectMediaPost(std::string_view url, const DirectMediaInfo& info);

/// Asks `url` for its head (through the proxy `ctx` carries) and returns the
/// post of a direct media link, or nothing for a page, an error, a non-HTTP
/// URL or an answer that says nothing (the usual extraction then runs).
/// A playlist that offers qualities to choose from (an HLS master, a DASH
/// manifest) also takes the usual way, so that its qualities are listed;
/// an HLS media playlist is read (at most 256 KiB) to tell. Bounded by
/// kDirectProbeTimeout per request; honours `ctx`.
using DirectProbe = std::function<std::optional<garden::Post>(const Context& ctx, std::string_view url)>;
std::optional<garden::Post> ProbeDirectMedia(const Context& ctx, std::string_view url);

}  // namespace corvida::extract
