#include "download/manifest/m3u8.h"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace corvida::download::manifest::m3u8 {
namespace {

bool IsNameChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The value of a tag line "#TAG:value" (empty when it has none).
std::string_view TagValue(std::string_view line, std::string_view tag) {
  line.remove_prefix(tag.size());
  if (!line.empty() && line.front() == ':') line.remove_prefix(1);
  return line;
}

bool TagIs(std::string_view line, std::string_view tag) {
  return line.starts_with(tag) && (line.size() == tag.size() || line[tag.size()] == ':');
}

Result<double> ParseDuration(std::string_view s) {
  s = Trim(s);
  double d = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(d) || d < 0) {
    return Failf("invalid EXTINF duration \"{}\"", s);
  }
  return d;
}

bool ParseInt(std::string_view s, int64_t& out) {
  s = Trim(s);
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && out >= 0;
}

}  // namespace

Result<ByteRange> ParseByteRange(std::string_view text) {
  ByteRange r;
  auto at = text.find('@');
  if (!ParseInt(text.substr(0, at), r.Length) || r.Length == 0) return Failf("invalid byte range \"{}\"", text);
  if (at != std::string_view::npos) {
    int64_t off = 0;
    if (!ParseInt(text.substr(at + 1), off)) return Failf("invalid byte range \"{}\"", text);
    r.Offset = off;
  }
  return r;
}

Result<Attributes> ParseAttributes(std::string_view text) {
  Attributes out;
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    size_t name_start = i;
    while (i < n && text[i] != '=' && text[i] != ',') ++i;
    std::string_view name = Trim(text.substr(name_start, i - name_start));
    if (i >= n || text[i] != '=') return Failf("attribute \"{}\" has no value", name);
    if (name.empty()) return Failf("empty attribute name");
    for (char c : name) {
      if (!IsNameChar(c)) return Failf("invalid attribute name \"{}\"", name);
    }
    ++i;  // '='
    std::string value;
    if (i < n && text[i] == '"') {
      size_t close = text.find('"', i + 1);
      if (close == std::string_view::npos) return Failf("unterminated quoted string in attribute {}", name);
      value = std::string(text.substr(i + 1, close - i - 1));
      i = close + 1;
      while (i < n && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r')) ++i;
      if (i < n && text[i] != ',') return Failf("unexpected text after attribute {}", name);
    } else {
      size_t start = i;
      while (i < n && text[i] != ',') ++i;
      value = std::string(Trim(text.substr(start, i - start)));
    }
    out[std::string(name)] = std::move(value);
    if (i < n) ++i;  // ','
  }
  return out;
}

Result<Playlist> Decode(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  Playlist pl;
  bool master_tags = false, media_tags = false, seen_header = false;
  bool pending_stream = false;
  Variant pending_variant;
  std::optional<double> pending_duration;
  bool keys_closed = false;    // the first key group has ended
  bool in_key_group = false;   // a key tag was seen since the last segment
  std::vector<Attributes> keys_in_force;
  bool key_group_open = false;  // the last key tag has no segment after it yet
  std::optional<MapTag> map_in_force;
  std::optional<ByteRange> pending_range;
  bool pending_discontinuity = false;
  int64_t sequence = 0;
  size_t line_no = 0;

  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view raw = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    ++line_no;
    std::string_view line = Trim(raw);
    if (!seen_header) {
      if (line.empty() && line_no == 1 && pos > text.size()) break;
      if (line != "#EXTM3U") return Failf("#EXTM3U absent");
      seen_header = true;
      continue;
    }
    if (line.empty()) continue;
    if (line.front() != '#') {
      if (pending_stream) {
        pending_variant.URI = std::string(line);
        pl.master.Variants.push_back(std::move(pending_variant));
        pending_variant = {};
        pending_stream = false;
        continue;
      }
      if (!pending_duration) return Failf("line {}: URI without EXTINF", line_no);
      if (pl.media.Segments.size() > static_cast<uint64_t>(INT64_MAX - sequence)) {
        return Failf("line {}: media sequence number out of range", line_no);
      }
      MediaSegment seg;
      seg.URI = std::string(line);
      seg.Duration = *pending_duration;
      seg.Range = pending_range;
      seg.Sequence = sequence + static_cast<int64_t>(pl.media.Segments.size());
      seg.Discontinuity = pending_discontinuity;
      seg.Keys = keys_in_force;
      seg.Map = map_in_force;
      pl.media.Segments.push_back(std::move(seg));
      pending_duration.reset();
      pending_range.reset();
      pending_discontinuity = false;
      key_group_open = false;
      if (in_key_group) keys_closed = true;
      continue;
    }
    if (!line.starts_with("#EXT")) continue;  // comment
    if (pending_stream) return Failf("line {}: EXT-X-STREAM-INF without URI", line_no);

    if (TagIs(line, "#EXT-X-STREAM-INF")) {
      master_tags = true;
      auto attrs = ParseAttributes(TagValue(line, "#EXT-X-STREAM-INF"));
      if (!attrs) return Fail(Error::Wrap(fmt::format("line {}", line_no), attrs.error()));
      pending_variant.Attrs = std::move(*attrs);
      pending_stream = true;
    } else if (TagIs(line, "#EXT-X-MEDIA")) {
      master_tags = true;
      auto attrs = ParseAttributes(TagValue(line, "#EXT-X-MEDIA"));
      if (!attrs) return Fail(Error::Wrap(fmt::format("line {}", line_no), attrs.error()));
      if (!attrs->contains("TYPE") || !attrs->contains("GROUP-ID")) {
        return Failf("line {}: EXT-X-MEDIA without TYPE or GROUP-ID", line_no);
      }
      pl.master.Renditions.push_back({std::move(*attrs)});
    } else if (TagIs(line, "#EXT-X-I-FRAME-STREAM-INF") || TagIs(line, "#EXT-X-SESSION-DATA") ||
               TagIs(line, "#EXT-X-SESSION-KEY")) {
      master_tags = true;
    } else if (TagIs(line, "#EXTINF")) {
      media_tags = true;
      std::string_view v = TagValue(line, "#EXTINF");
      auto comma = v.find(',');
      auto d = ParseDuration(v.substr(0, comma));
      if (!d) return Fail(Error::Wrap(fmt::format("line {}", line_no), d.error()));
      pending_duration = *d;
    } else if (TagIs(line, "#EXT-X-BYTERANGE")) {
      media_tags = true;
      auto r = ParseByteRange(TagValue(line, "#EXT-X-BYTERANGE"));
      if (!r) return Fail(Error::Wrap(fmt::format("line {}", line_no), r.error()));
      pending_range = *r;
    } else if (TagIs(line, "#EXT-X-MEDIA-SEQUENCE")) {
      media_tags = true;
      // A malformed number only shifts default IVs; it is not worth a refusal.
      int64_t n = 0;
      if (ParseInt(TagValue(line, "#EXT-X-MEDIA-SEQUENCE"), n)) sequence = n;
    } else if (TagIs(line, "#EXT-X-DISCONTINUITY")) {
      media_tags = true;
      pending_discontinuity = true;
    } else if (TagIs(line, "#EXT-X-I-FRAMES-ONLY")) {
      media_tags = true;
      pl.media.IFramesOnly = true;
    } else if (TagIs(line, "#EXT-X-TARGETDURATION") || TagIs(line, "#EXT-X-PLAYLIST-TYPE") ||
               TagIs(line, "#EXT-X-DISCONTINUITY-SEQUENCE") || TagIs(line, "#EXT-X-PROGRAM-DATE-TIME")) {
      media_tags = true;
    } else if (TagIs(line, "#EXT-X-ENDLIST")) {
      media_tags = true;
      pl.media.EndList = true;
    } else if (TagIs(line, "#EXT-X-KEY")) {
      media_tags = true;
      auto attrs = ParseAttributes(TagValue(line, "#EXT-X-KEY"));
      if (!attrs) return Fail(Error::Wrap(fmt::format("line {}", line_no), attrs.error()));
      if (!attrs->contains("METHOD")) return Failf("line {}: EXT-X-KEY without METHOD", line_no);
      if (!key_group_open) keys_in_force.clear();
      key_group_open = true;
      keys_in_force.push_back(*attrs);
      if (!keys_closed) {
        in_key_group = true;
        pl.media.Keys.push_back(std::move(*attrs));
      }
    } else if (TagIs(line, "#EXT-X-MAP")) {
      media_tags = true;
      auto attrs = ParseAttributes(TagValue(line, "#EXT-X-MAP"));
      if (!attrs) return Fail(Error::Wrap(fmt::format("line {}", line_no), attrs.error()));
      auto uri = attrs->find("URI");
      if (pl.media.Segments.empty() && !pl.media.MapURI && uri != attrs->end() && !uri->second.empty()) {
        pl.media.MapURI = uri->second;
      }
      if (uri != attrs->end() && !uri->second.empty()) {
        MapTag map;
        map.URI = uri->second;
        if (auto br = attrs->find("BYTERANGE"); br != attrs->end()) {
          auto r = ParseByteRange(br->second);
          if (!r) return Fail(Error::Wrap(fmt::format("line {}", line_no), r.error()));
          // The map's range always names its offset; a missing one means the start.
          if (!r->Offset) r->Offset = 0;
          map.Range = *r;
        }
        map.Keys = keys_in_force;
        map_in_force = std::move(map);
      }
    }
  }
  if (!seen_header) return Failf("#EXTM3U absent");
  if (pending_stream) return Failf("EXT-X-STREAM-INF without URI");
  if (master_tags && media_tags) return Failf("playlist mixes master and media tags");
  pl.kind = master_tags ? Kind::kMaster : media_tags ? Kind::kMedia : Kind::kUnknown;
  return pl;
}

}  // namespace corvida::download::manifest::m3u8
