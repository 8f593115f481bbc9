#include "download/manifest/hls.h"

#include <algorithm>
#include <charconv>
#include <unordered_map>
#include <unordered_set>

#include "core/logging.h"
#include "download/manifest/fetch.h"
#include "download/manifest/m3u8.h"
#include "download/manifest/url.h"

namespace corvida::download::manifest {
namespace {

// A master that points at masters again is followed this deep at most, so a
// playlist that names itself cannot recurse forever.
constexpr int kMaxMasterDepth = 4;

bool ParseDecimal(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && out >= 0;
}

// Width × height of a RESOLUTION attribute, or -1 when it is not "<w>x<h>".
int64_t ResolutionProduct(const m3u8::Attributes& attrs) {
  auto it = attrs.find("RESOLUTION");
  if (it == attrs.end()) return -1;
  std::string_view r = it->second;
  auto x = r.find('x');
  if (x == std::string_view::npos) return -1;
  int64_t w = 0, h = 0;
  if (!ParseDecimal(r.substr(0, x), w) || !ParseDecimal(r.substr(x + 1), h)) return -1;
  if (w > 0 && h > INT64_MAX / w) return -1;
  return w * h;
}

std::string Attr(const m3u8::Attributes& a, std::string_view key) {
  auto it = a.find(key);
  return it == a.end() ? std::string() : it->second;
}

bool IsYes(const m3u8::Attributes& a, std::string_view key) { return Attr(a, key) == "YES"; }

const Error& ErrIFramesOnly() {
  static const Error e = Error::New("i-frame only playlist");
  return e;
}

bool SameRange(const std::optional<m3u8::ByteRange>& a, const std::optional<m3u8::ByteRange>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->Length == b->Length && a->Offset == b->Offset);
}

Result<Manifest> ParseHLSDepth(const Context& ctx, const std::string& url, const Header& headers, int depth);

Result<Manifest> ParseMaster(const Context& ctx, const std::string& url, const Header& headers,
                             const m3u8::MasterPlaylist& master, int depth) {
  if (master.Variants.empty()) return Failf("no valid variant found in master playlist");
  if (depth >= kMaxMasterDepth) return Failf("too many nested master playlists");
  // Preference: the largest resolution (earlier on ties), then the variants
  // without one in their order. A variant that turns out to hold key
  // frames only is passed over for the next one.
  std::vector<const m3u8::Variant*> order;
  for (const m3u8::Variant& v : master.Variants) order.push_back(&v);
  std::stable_sort(order.begin(), order.end(), [](const m3u8::Variant* a, const m3u8::Variant* b) {
    return ResolutionProduct(a->Attrs) > ResolutionProduct(b->Attrs);
  });
  const m3u8::Variant* best = nullptr;
  Result<Manifest> video = Fail(ErrIFramesOnly());
  for (const m3u8::Variant* v : order) {
    best = v;
    video = ParseHLSDepth(ctx, ResolveURL(url, v->URI), headers, depth + 1);
    if (video || !video.error().Is(ErrIFramesOnly())) break;
  }
  if (!video) {
    // A DRM refusal is the answer, not a detail of a variant failure.
    if (IsDRMProtected(video.error())) return Fail(video.error());
    return Fail(Error::Wrap("parse video variant failed", video.error()));
  }
  Manifest out = std::move(*video);
  out.MediaType = std::string(kMediaVideo);

  if (std::string group = Attr(best->Attrs, "AUDIO"); !group.empty()) {
    for (const m3u8::Rendition& r : master.Renditions) {
      if (Attr(r.Attrs, "TYPE") != "AUDIO" || Attr(r.Attrs, "GROUP-ID") != group) continue;
      if (!IsYes(r.Attrs, "DEFAULT") && !IsYes(r.Attrs, "AUTOSELECT")) continue;
      std::string uri = Attr(r.Attrs, "URI");
      if (uri.empty()) continue;
      auto audio = ParseHLSDepth(ctx, ResolveURL(url, uri), headers, depth + 1);
      if (!audio) {
        logging::Warn("audio track parse failed", {{"uri", uri}, {"error", audio.error()}});
        continue;
      }
      audio->MediaType = std::string(kMediaAudio);
      audio->ExtMedias.clear();
      out.ExtMedias.push_back(std::move(*audio));
      break;
    }
  }
  if (std::string group = Attr(best->Attrs, "SUBTITLES"); !group.empty()) {
    for (const m3u8::Rendition& r : master.Renditions) {
      if (Attr(r.Attrs, "TYPE") != "SUBTITLES" || Attr(r.Attrs, "GROUP-ID") != group) continue;
      if (!IsYes(r.Attrs, "DEFAULT") && !IsYes(r.Attrs, "AUTOSELECT")) continue;
      std::string uri = Attr(r.Attrs, "URI");
      if (uri.empty()) continue;
      auto sub = ParseHLSDepth(ctx, ResolveURL(url, uri), headers, depth + 1);
      if (!sub) {
        logging::Warn("subtitle track parse failed", {{"uri", uri}, {"error", sub.error()}});
        continue;
      }
      sub->MediaType = std::string(kMediaSubtitle);
      sub->ExtMedias.clear();
      out.ExtMedias.push_back(std::move(*sub));
    }
  }
  return out;
}

// The key in force from a group of key tags: none (clear), one AES-128 key
// (the IV from the media sequence number when the tag gives none), or a
// refusal when only DRM methods or key formats are offered.
Result<std::optional<EncryptionInfo>> KeyInForce(const std::vector<m3u8::Attributes>& keys, int64_t sequence) {
  if (keys.empty()) return std::optional<EncryptionInfo>();
  std::string refused;
  for (const m3u8::Attributes& k : keys) {
    const std::string method = Attr(k, "METHOD");
    if (method == "NONE") return std::optional<EncryptionInfo>();
    const std::string format = Attr(k, "KEYFORMAT");
    if (method == "AES-128" && (format.empty() || format == "identity")) {
      std::string iv = Attr(k, "IV");
      if (iv.empty()) iv = fmt::format("0x{:032x}", static_cast<uint64_t>(sequence));
      return std::optional<EncryptionInfo>(EncryptionInfo{"AES-128", Attr(k, "URI"), iv});
    }
    if (refused.empty()) refused = format.empty() ? method : method + " (" + format + ")";
  }
  return Fail(DRMProtectedError(fmt::format("encryption method \"{}\" is not supported", refused)));
}

// Byte ranges without an offset continue where the previous range of the
// same URI ended.
struct RangeCursor {
  std::unordered_map<std::string, int64_t> next;
  void Apply(const std::string& uri, const std::optional<m3u8::ByteRange>& r, Segment& seg) {
    if (!r) return;
    const int64_t off = r->Offset ? *r->Offset : next[uri];
    seg.Offset = off;
    seg.Length = r->Length;
    next[uri] = off + r->Length;
  }
};

Result<Manifest> ParseMedia(const std::string& url, const m3u8::MediaPlaylist& media) {
  if (media.IFramesOnly) return Fail(ErrIFramesOnly());
  if (media.Segments.empty()) return Failf("can not find any segment");
  Manifest m;
  m.Type = std::string(kTypeHLS);
  m.BaseURL = url;
  m.MediaType = std::string(kMediaVideo);
  m.IsLive = !media.EndList;

  // Keys first: every segment's key, and whether one key serves them all.
  std::vector<std::optional<EncryptionInfo>> keys;
  keys.reserve(media.Segments.size());
  for (const m3u8::MediaSegment& s : media.Segments) {
    auto k = KeyInForce(s.Keys, s.Sequence);
    if (!k) return Fail(k.error());
    if (*k && s.Range) return Failf("AES-128 encrypted byte ranges are not supported");
    keys.push_back(std::move(*k));
  }
  const bool one_key = std::all_of(keys.begin(), keys.end(), [&](const auto& k) { return k == keys.front(); });
  if (one_key) m.Encryption = keys.front();

  RangeCursor ranges;
  auto map_segment = [&](const m3u8::MapTag& map) -> Result<Segment> {
    Segment s;
    s.URI = map.URI;
    ranges.Apply(map.URI, map.Range, s);
    // An initialisation section is encrypted only by a key that stood before its EXT-X-MAP.
    auto k = KeyInForce(map.Keys, 0);
    if (!k) return Fail(k.error());
    if (*k && map.Range) return Failf("AES-128 encrypted byte ranges are not supported");
    if (!one_key || *k != m.Encryption) s.Key = *k ? **k : EncryptionInfo{"NONE", "", ""};
    return s;
  };
  const m3u8::MapTag* map = nullptr;
  std::unordered_set<std::string> seen;
  for (size_t i = 0; i < media.Segments.size(); ++i) {
    const m3u8::MediaSegment& s = media.Segments[i];
    // A new EXT-X-MAP: its initialisation section precedes the segments it
    // serves (the first one is the manifest's init segment).
    if (s.Map && (!map || map->URI != s.Map->URI || !SameRange(map->Range, s.Map->Range))) {
      auto init = map_segment(*s.Map);
      if (!init) return Fail(init.error());
      if (!map) {
        init->Duration = -1;
        m.InitSegment = std::move(*init);
      } else {
        init->Duration = 0;
        m.Segments.push_back(std::move(*init));
      }
      map = &*s.Map;
    }
    Segment seg;
    seg.URI = s.URI;
    seg.Duration = s.Duration;
    ranges.Apply(s.URI, s.Range, seg);
    std::string identity = s.Range ? fmt::format("{}@{}+{}", s.URI, seg.Offset, seg.Length) : s.URI;
    if (!seen.insert(std::move(identity)).second) continue;
    if (!one_key) seg.Key = keys[i] ? *keys[i] : EncryptionInfo{"NONE", "", ""};
    m.Segments.push_back(std::move(seg));
  }
  return m;
}

Result<Manifest> ParseHLSDepth(const Context& ctx, const std::string& url, const Header& headers, int depth) {
  if (auto s = CheckURL(url); !s) return Fail(Error::Wrap("parse url failed", s.error()));
  auto doc = FetchDocument(ctx, url, headers);
  if (!doc) return Fail(doc.error());
  if (doc->response.status != 200) return Fail(StatusError(doc->response.status));
  auto pl = m3u8::Decode(doc->body);
  if (!pl) return Fail(Error::Wrap("m3u8 parse failed", pl.error()));
  switch (pl->kind) {
    case m3u8::Kind::kMaster:
      return ParseMaster(ctx, url, headers, pl->master, depth);
    case m3u8::Kind::kMedia:
      return ParseMedia(url, pl->media);
    case m3u8::Kind::kUnknown:
      break;
  }
  return Failf("unsupported playlist type");
}

}  // namespace

Result<Manifest> ParseHLS(const Context& ctx, const std::string& url, const Header& headers) {
  return ParseHLSDepth(ctx, url, headers, 0);
}

}  // namespace corvida::download::manifest
