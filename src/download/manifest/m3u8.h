#pragma once
// A strict decoder of HLS playlists (RFC 8216), reduced to what downloads
// use. Rejected: a first line other than "#EXTM3U", malformed attribute
// lists, EXTINF without a numeric duration, a stream tag without its URI
// line, a segment URI without EXTINF, and master and media tags mixed in one
// playlist. Unknown tags are skipped. Pure functions; thread-safe.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace corvida::download::manifest::m3u8 {

/// One attribute list ("KEY=VALUE,KEY="quoted""); quoted values unquoted.
using Attributes = std::map<std::string, std::string, std::less<>>;

/// Parses an attribute list. Fails on a missing "=", an empty or invalid
/// name, an unterminated quoted string or text after a quoted value.
Result<Attributes> ParseAttributes(std::string_view text);

struct Variant {
  std::string URI;
  Attributes Attrs;  ///< BANDWIDTH, RESOLUTION, AUDIO, SUBTITLES, ...
};

struct Rendition {
  Attributes Attrs;  ///< TYPE, GROUP-ID, URI, DEFAULT, AUTOSELECT, ...
};

struct MasterPlaylist {
  std::vector<Variant> Variants;
  std::vector<Rendition> Renditions;
};

struct MediaSegment {
  std::string URI;
  double Duration = 0;
};

struct MediaPlaylist {
  std::vector<MediaSegment> Segments;
  bool EndList = false;
  /// URI of the first EXT-X-MAP before the first segment.
  std::optional<std::string> MapURI;
  /// The first group of EXT-X-KEY tags (those before the first segment that follows a key tag).
  std::vector<Attributes> Keys;
};

enum class Kind { kUnknown, kMaster, kMedia };

struct Playlist {
  Kind kind = Kind::kUnknown;
  MasterPlaylist master;
  MediaPlaylist media;
};

/// Decodes a playlist text. A playlist with neither master nor media tags has Kind::kUnknown.
Result<Playlist> Decode(std::string_view text);

}  // namespace corvida::download::manifest::m3u8
