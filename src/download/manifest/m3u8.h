#pragma once
// A strict decoder of HLS playlists (RFC 8216), reduced to what downloads
// use. Rejected: a first line other than "#EXTM3U", malformed attribute
// lists, EXTINF without a numeric duration, a stream tag without its URI
// line, a segment URI without EXTINF, segment sequence numbers past
// INT64_MAX, and master and media tags mixed in one playlist. Unknown tags
// are skipped. Pure functions; thread-safe.

#include <cstdint>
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

/// "<length>[@<offset>]" of EXT-X-BYTERANGE or of the BYTERANGE attribute of EXT-X-MAP.
struct ByteRange {
  int64_t Length = 0;
  std::optional<int64_t> Offset;  ///< absent: right after the previous range of the same URI
};

/// Parses "<n>[@<o>]" (decimal, non-negative, length > 0).
Result<ByteRange> ParseByteRange(std::string_view text);

/// An EXT-X-MAP in force, with the key tags in force where it stood.
struct MapTag {
  std::string URI;
  std::optional<ByteRange> Range;
  std::vector<Attributes> Keys;
};

struct MediaSegment {
  std::string URI;
  double Duration = 0;
  std::optional<ByteRange> Range;
  /// Media sequence number (EXT-X-MEDIA-SEQUENCE + position).
  int64_t Sequence = 0;
  bool Discontinuity = false;
  /// The key tags in force (the last group of EXT-X-KEY tags before the
  /// segment); empty when none was given.
  std::vector<Attributes> Keys;
  /// The EXT-X-MAP in force, if any.
  std::optional<MapTag> Map;
};

struct MediaPlaylist {
  std::vector<MediaSegment> Segments;
  bool EndList = false;
  /// URI of the first EXT-X-MAP before the first segment.
  std::optional<std::string> MapURI;
  /// The first group of EXT-X-KEY tags (those before the first segment that follows a key tag).
  std::vector<Attributes> Keys;
  /// EXT-X-I-FRAMES-ONLY: key frames only, not a playable rendition.
  bool IFramesOnly = false;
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
