#include "download/manifest/dash.h"

#include <charconv>
#include <algorithm>
#include <cstdint>
#include <cstring>

#include <pugixml.hpp>

#include "download/manifest/fetch.h"

namespace corvida::download::manifest {
namespace {

// A hostile timeline could otherwise ask for billions of segments.
constexpr int64_t kMaxTemplateSegments = 1'000'000;

// Element names are compared without a namespace prefix ("mpd:Period" = "Period").
std::string_view LocalName(const pugi::xml_node& n) {
  std::string_view name = n.name();
  auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

pugi::xml_node Child(const pugi::xml_node& parent, std::string_view name) {
  for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && LocalName(c) == name) return c;
  }
  return {};
}

template <typename Fn>
void ForChildren(const pugi::xml_node& parent, std::string_view name, Fn&& fn) {
  for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && LocalName(c) == name) fn(c);
  }
}

// An unsigned decimal attribute; nothing when absent or not a number.
std::optional<int64_t> UIntAttr(const pugi::xml_node& n, const char* name) {
  pugi::xml_attribute a = n.attribute(name);
  if (!a) return std::nullopt;
  std::string_view s = a.value();
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

std::optional<int64_t> IntAttr(const pugi::xml_node& n, const char* name) {
  pugi::xml_attribute a = n.attribute(name);
  if (!a) return std::nullopt;
  std::string_view s = a.value();
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string FirstBaseURL(const pugi::xml_node& n) {
  pugi::xml_node b = Child(n, "BaseURL");
  return b ? std::string(b.child_value()) : std::string();
}

bool IsKind(const pugi::xml_node& set, std::string_view kind) {
  if (std::string_view(set.attribute("contentType").value()) == kind) return true;
  std::string_view mime = set.attribute("mimeType").value();
  return mime.size() >= 5 && mime.starts_with(kind);
}

pugi::xml_node FindHighestQualityMedia(const pugi::xml_node& period, std::string_view kind) {
  pugi::xml_node best;
  int64_t best_value = 0;
  ForChildren(period, "AdaptationSet", [&](const pugi::xml_node& set) {
    if (!IsKind(set, kind)) return;
    ForChildren(set, "Representation", [&](const pugi::xml_node& rep) {
      int64_t value = 0;
      if (kind == kMediaVideo) {
        auto w = UIntAttr(rep, "width");
        auto h = UIntAttr(rep, "height");
        if (!w || !h) return;
        if (*w > 0 && *h > INT64_MAX / *w) return;
        value = *w * *h;
      } else {
        auto bw = UIntAttr(rep, "bandwidth");
        if (!bw) return;
        value = *bw;
      }
      if (value > best_value) {
        best = rep;
        best_value = value;
      }
    });
  });
  return best;
}

// Expands the identifiers of a segment template: $RepresentationID$,
// $Number$, $Bandwidth$ and $Time$, each number with an optional printf
// width ("$Number%05d$"), and "$$" for a dollar sign. An identifier whose
// value is not known here (nullopt) is left as written.
std::string ExpandTemplate(std::string_view tmpl, const std::string& rep_id, std::optional<uint64_t> number,
                           int64_t bandwidth, std::optional<uint64_t> time) {
  std::string out;
  size_t i = 0;
  while (i < tmpl.size()) {
    size_t open = tmpl.find('$', i);
    if (open == std::string_view::npos) break;
    size_t close = tmpl.find('$', open + 1);
    if (close == std::string_view::npos) break;
    out.append(tmpl.substr(i, open - i));
    std::string_view ident = tmpl.substr(open + 1, close - open - 1);
    i = close + 1;
    if (ident.empty()) {
      out += '$';
      continue;
    }
    std::string_view name = ident.substr(0, ident.find('%'));
    std::string_view format = ident.size() > name.size() ? ident.substr(name.size()) : std::string_view();
    std::optional<uint64_t> value = name == "Number" ? number : name == "Time" ? time : std::nullopt;
    if (name == "Bandwidth" && bandwidth >= 0) value = static_cast<uint64_t>(bandwidth);
    if (name == "RepresentationID" && format.empty()) {
      out += rep_id;
    } else if (value) {
      size_t width = 0;
      // Only "%0<width>d" is meaningful for these integers.
      if (format.size() >= 3 && format[1] == '0' && format.back() == 'd') {
        for (char c : format.substr(2, format.size() - 3)) {
          if (c < '0' || c > '9') break;
          width = std::min<size_t>(width * 10 + static_cast<size_t>(c - '0'), 32);
        }
      }
      std::string digits = std::to_string(*value);
      if (digits.size() < width) out.append(width - digits.size(), '0');
      out += digits;
    } else {
      out.append(tmpl.substr(open, close - open + 1));
    }
  }
  out.append(tmpl.substr(std::min(i, tmpl.size())));
  return out;
}

bool UsesIdentifier(std::string_view tmpl, std::string_view name) {
  return tmpl.find("$" + std::string(name) + "$") != std::string_view::npos ||
         tmpl.find("$" + std::string(name) + "%") != std::string_view::npos;
}

std::string Prefixed(const std::string& base, std::string uri) {
  if (!base.empty() && !uri.starts_with("http")) return base + uri;
  return uri;
}

Result<Manifest> GetSegmentTemplate(const pugi::xml_node& tmpl, const pugi::xml_node& rep, const std::string& base) {
  Manifest m;
  const std::string rep_id = rep.attribute("id").value();
  // -1: the representation gives none.
  const int64_t bandwidth = UIntAttr(rep, "bandwidth").value_or(-1);
  std::string media = ExpandTemplate(tmpl.attribute("media").value(), rep_id, std::nullopt, bandwidth, std::nullopt);
  std::string init = ExpandTemplate(tmpl.attribute("initialization").value(), rep_id, std::nullopt, bandwidth, std::nullopt);
  if (!media.empty()) media = Prefixed(base, media);
  if (!init.empty()) {
    Segment s;
    s.URI = Prefixed(base, init);
    s.Duration = -1;
    m.InitSegment = std::move(s);
  }
  int64_t timescale = UIntAttr(tmpl, "timescale").value_or(1);
  if (timescale <= 0) timescale = 1;
  uint64_t number = static_cast<uint64_t>(UIntAttr(tmpl, "startNumber").value_or(1));
  pugi::xml_node timeline = Child(tmpl, "SegmentTimeline");
  if (!timeline) return m;
  const bool by_number = UsesIdentifier(media, "Number");
  const bool by_time = !by_number && UsesIdentifier(media, "Time");
  // Times wrap instead of overflowing on absurd values; such input is garbage anyway.
  uint64_t next_start = 0;
  Status st;
  ForChildren(timeline, "S", [&](const pugi::xml_node& s) {
    if (!st) return;
    const uint64_t d = static_cast<uint64_t>(UIntAttr(s, "d").value_or(0));
    const int64_t r = std::max<int64_t>(IntAttr(s, "r").value_or(0), -1);
    const uint64_t start = UIntAttr(s, "t") ? static_cast<uint64_t>(*UIntAttr(s, "t")) : next_start;
    if (r >= kMaxTemplateSegments - static_cast<int64_t>(m.Segments.size())) {
      st = Fail(Error::New("segment template has too many segments"));
      return;
    }
    for (int64_t k = 0; k <= r; ++k) {
      Segment seg;
      if (by_number) {
        seg.URI = ExpandTemplate(media, rep_id, number, bandwidth, std::nullopt);
      } else if (by_time) {
        seg.URI = ExpandTemplate(media, rep_id, std::nullopt, bandwidth, start + static_cast<uint64_t>(k) * d);
      } else {
        seg.URI = media;
      }
      ++number;
      seg.Duration = static_cast<double>(d) / static_cast<double>(timescale);
      m.Segments.push_back(std::move(seg));
    }
    next_start = start + static_cast<uint64_t>(r + 1) * d;
  });
  if (!st) return Fail(st.error());
  return m;
}

Manifest GetSegmentList(const pugi::xml_node& list, const pugi::xml_node& period, const std::string& base) {
  Manifest m;
  pugi::xml_node timeline = Child(list, "SegmentTimeline");
  std::optional<int64_t> timescale = UIntAttr(list, "timescale");
  if (!timeline) {
    if (pugi::xml_node plist = Child(period, "SegmentList")) {
      timeline = Child(plist, "SegmentTimeline");
      timescale = UIntAttr(plist, "timescale");
    }
  }
  std::vector<int64_t> durations;
  if (timeline) ForChildren(timeline, "S", [&](const pugi::xml_node& s) { durations.push_back(UIntAttr(s, "d").value_or(0)); });
  size_t pos = 0;
  ForChildren(list, "SegmentURL", [&](const pugi::xml_node& u) {
    std::string media = u.attribute("media").value();
    if (media.empty()) return;
    Segment seg;
    seg.URI = Prefixed(base, media);
    if (timeline && timescale && *timescale > 0 && pos < durations.size()) {
      seg.Duration = static_cast<double>(durations[pos]) / static_cast<double>(*timescale);
    }
    ++pos;
    m.Segments.push_back(std::move(seg));
  });
  return m;
}

Result<Manifest> CollectMPDSegments(const pugi::xml_node& rep, const pugi::xml_node& period, const std::string& base) {
  if (!rep) return Failf("representation is nil");
  // A template may sit on the representation or on its adaptation set.
  pugi::xml_node tmpl = Child(rep, "SegmentTemplate");
  if (!tmpl) tmpl = Child(rep.parent(), "SegmentTemplate");
  if (tmpl) {
    auto m = GetSegmentTemplate(tmpl, rep, base);
    if (!m) return m;
    if (m->Segments.empty()) return Failf("segment template has no segments");
    return m;
  }
  if (pugi::xml_node list = Child(rep, "SegmentList")) {
    std::string list_base = base;
    if (std::string b = FirstBaseURL(rep); !b.empty()) list_base = b;
    Manifest m = GetSegmentList(list, period, list_base);
    if (m.Segments.empty()) return Failf("segment list has no segments");
    return m;
  }
  return Failf("neither segment template nor segment list found");
}

}  // namespace

Result<Manifest> ParseMPD(std::string_view body, const std::string& url) {
  pugi::xml_document doc;
  pugi::xml_parse_result res = doc.load_buffer(body.data(), body.size());
  if (!res) return Fail(Error::Wrap("mpd parse failed", Error::New(res.description())));
  pugi::xml_node mpd = doc.document_element();
  if (!mpd || LocalName(mpd) != "MPD") return Fail(Error::Wrap("mpd parse failed", Error::New("root element is not MPD")));
  pugi::xml_attribute type = mpd.attribute("type");
  if (!type) return Failf("mpd type is nil");
  pugi::xml_node period = Child(mpd, "Period");
  if (!period) return Failf("no period found in mpd manifest");

  std::string base = FirstBaseURL(mpd);
  if (base.empty()) {
    auto slash = url.rfind('/');
    base = slash == std::string::npos ? std::string() : url.substr(0, slash + 1);
  }
  const bool live = std::string_view(type.value()) == "dynamic";

  auto video = CollectMPDSegments(FindHighestQualityMedia(period, kMediaVideo), period, base);
  if (!video) return Fail(Error::Wrap("collect video segments failed", video.error()));
  Manifest m = std::move(*video);
  m.Type = std::string(kTypeDASH);
  m.BaseURL = base;
  m.MediaType = std::string(kMediaVideo);
  m.IsLive = live;
  if (pugi::xml_node audio_rep = FindHighestQualityMedia(period, kMediaAudio)) {
    if (auto audio = CollectMPDSegments(audio_rep, period, base)) {
      audio->Type = std::string(kTypeDASH);
      audio->BaseURL = base;
      audio->MediaType = std::string(kMediaAudio);
      audio->IsLive = live;
      m.ExtMedias.push_back(std::move(*audio));
    }
  }
  return m;
}

Result<Manifest> ParseDASH(const Context& ctx, const std::string& url, const Header& headers) {
  auto doc = FetchDocument(ctx, url, headers);
  if (!doc) return Fail(doc.error());
  if (doc->response.status != 200) return Fail(StatusError(doc->response.status));
  return ParseMPD(doc->body, url);
}

}  // namespace corvida::download::manifest
