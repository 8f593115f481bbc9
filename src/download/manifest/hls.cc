#include "download/manifest/hls.h"

#include <charconv>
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

Result<Manifest> ParseHLSDepth(const Context& ctx, const std::string& url, const Header& headers, int depth);

Result<Manifest> ParseMaster(const Context& ctx, const std::string& url, const Header& headers,
                             const m3u8::MasterPlaylist& master, int depth) {
  if (master.Variants.empty()) return Failf("no valid variant found in master playlist");
  if (depth >= kMaxMasterDepth) return Failf("too many nested master playlists");
  const m3u8::Variant* best = nullptr;
  int64_t best_product = -1;
  for (const m3u8::Variant& v : master.Variants) {
    int64_t p = ResolutionProduct(v.Attrs);
    if (p >= 0 && p > best_product) {
      best = &v;
      best_product = p;
    }
  }
  if (!best) best = &master.Variants.front();

  auto video = ParseHLSDepth(ctx, ResolveURL(url, best->URI), headers, depth + 1);
  if (!video) return Fail(Error::Wrap("parse video variant failed", video.error()));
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

Result<Manifest> ParseMedia(const std::string& url, const m3u8::MediaPlaylist& media) {
  if (media.Segments.empty()) return Failf("can not find any segment");
  Manifest m;
  m.Type = std::string(kTypeHLS);
  m.BaseURL = url;
  m.MediaType = std::string(kMediaVideo);
  m.IsLive = !media.EndList;
  if (media.MapURI) {
    Segment init;
    init.URI = *media.MapURI;
    init.Duration = -1;
    m.InitSegment = std::move(init);
  }
  for (const m3u8::Attributes& key : media.Keys) {
    if (Attr(key, "METHOD") == "AES-128") {
      m.Encryption = EncryptionInfo{"AES-128", Attr(key, "URI"), Attr(key, "IV")};
      break;
    }
  }
  std::unordered_set<std::string> seen;
  for (const m3u8::MediaSegment& s : media.Segments) {
    if (!seen.insert(s.URI).second) continue;
    Segment seg;
    seg.URI = s.URI;
    seg.Duration = s.Duration;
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
