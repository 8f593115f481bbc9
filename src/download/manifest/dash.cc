#include "download/manifest/dash.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include <pugixml.hpp>

#include "download/manifest/fetch.h"
#include "download/manifest/url.h"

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

const Error& ErrNoRepresentation() {
  static const Error e = Error::New("representation is nil");
  return e;
}

// A hostile document could otherwise ask for endless periods.
constexpr size_t kMaxPeriods = 10'000;

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string FirstBaseURL(const pugi::xml_node& n) {
  pugi::xml_node b = Child(n, "BaseURL");
  return b ? std::string(TrimSpace(b.child_value())) : std::string();
}

// `n`'s first BaseURL resolved against the base URL of the level above.
std::string LevelBase(const std::string& parent, const pugi::xml_node& n) {
  std::string b = FirstBaseURL(n);
  if (b.empty()) return parent;
  return parent.empty() ? b : ResolveURL(parent, b);
}

}  // namespace

std::optional<double> ParseISODuration(std::string_view s) {
  s = TrimSpace(s);
  if (!s.starts_with("P")) return std::nullopt;
  s.remove_prefix(1);
  double total = 0;
  bool in_time = false, any = false;
  while (!s.empty()) {
    if (s.front() == 'T') {
      if (in_time) return std::nullopt;
      in_time = true;
      s.remove_prefix(1);
      continue;
    }
    size_t n = 0;
    while (n < s.size() && (std::isdigit(static_cast<unsigned char>(s[n])) || s[n] == '.')) ++n;
    if (n == 0 || n == s.size()) return std::nullopt;
    double v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + n, v);
    if (ec != std::errc() || p != s.data() + n || !std::isfinite(v)) return std::nullopt;
    const char unit = s[n];
    s.remove_prefix(n + 1);
    any = true;
    if (!in_time && unit == 'D') total += v * 86400;
    else if (!in_time && unit == 'W') total += v * 7 * 86400;
    else if (in_time && unit == 'H') total += v * 3600;
    else if (in_time && unit == 'M') total += v * 60;
    else if (in_time && unit == 'S') total += v;
    else return std::nullopt;  // years and months have no fixed length
  }
  if (!any || !std::isfinite(total)) return std::nullopt;
  return total;
}

namespace {

// What a representation carries, from its own attributes or those of its
// adaptation set: "video", "audio", "text" or "" when nothing tells.
std::string KindOfElement(const pugi::xml_node& n) {
  std::string_view ct = n.attribute("contentType").value();
  if (ct == "video" || ct == "audio" || ct == "text") return std::string(ct);
  std::string_view mime = n.attribute("mimeType").value();
  if (mime.starts_with("video/")) return "video";
  if (mime.starts_with("audio/")) return "audio";
  if (mime.starts_with("text/") || mime == "application/ttml+xml") return "text";
  std::string_view codecs = TrimSpace(n.attribute("codecs").value());
  if (!codecs.empty()) {
    std::string_view first = codecs.substr(0, codecs.find_first_of(",. "));
    static constexpr std::string_view kVideo[] = {"avc1", "avc3", "hvc1", "hev1", "vp08", "vp8", "vp09",
                                                  "vp9",  "av01", "mp4v", "dvh1", "dvhe", "vvc1", "vvi1"};
    static constexpr std::string_view kAudio[] = {"mp4a", "opus", "ac-3", "ec-3", "ac-4", "flac",
                                                  "vorbis", "mp3", "dtsc", "dtse", "dtsh", "dtsl", "alac"};
    static constexpr std::string_view kText[] = {"wvtt", "stpp", "tx3g", "ttml"};
    for (auto c : kVideo) if (first == c) return "video";
    for (auto c : kAudio) if (first == c) return "audio";
    for (auto c : kText) if (first == c) return "text";
  }
  std::string from_component;
  ForChildren(n, "ContentComponent", [&](const pugi::xml_node& cc) {
    std::string_view t = cc.attribute("contentType").value();
    // A muxed representation (video with audio) is a video.
    if (t == "video" || (from_component.empty() && (t == "audio" || t == "text"))) from_component = std::string(t);
  });
  return from_component;
}

std::string KindOf(const pugi::xml_node& rep) {
  std::string k = KindOfElement(rep);
  return k.empty() ? KindOfElement(rep.parent()) : k;
}

bool IsProtected(const pugi::xml_node& rep) {
  return Child(rep, "ContentProtection") || Child(rep.parent(), "ContentProtection");
}

// An attribute of the representation, else of its adaptation set.
std::optional<int64_t> RepUInt(const pugi::xml_node& rep, const char* name) {
  if (auto v = UIntAttr(rep, name)) return v;
  return UIntAttr(rep.parent(), name);
}

// The best representation of `kind` in a period: for video the largest
// width × height (> 0; the first on ties), or, when no representation of
// the kind gives a size, the highest bandwidth; for audio the highest
// bandwidth (> 0), else the first audio representation.
pugi::xml_node FindHighestQualityMedia(const pugi::xml_node& period, std::string_view kind) {
  pugi::xml_node best, by_bandwidth, first;
  int64_t best_value = 0, best_bandwidth = 0;
  bool any_size = false;
  ForChildren(period, "AdaptationSet", [&](const pugi::xml_node& set) {
    ForChildren(set, "Representation", [&](const pugi::xml_node& rep) {
      if (KindOf(rep) != kind) return;
      if (!first) first = rep;
      const int64_t bw = UIntAttr(rep, "bandwidth").value_or(0);
      if (bw > best_bandwidth) {
        by_bandwidth = rep;
        best_bandwidth = bw;
      }
      if (kind != kMediaVideo) return;
      auto w = RepUInt(rep, "width");
      auto h = RepUInt(rep, "height");
      if (!w || !h) return;
      any_size = true;
      if (*w > 0 && *h > INT64_MAX / *w) return;
      if (*w * *h > best_value) {
        best = rep;
        best_value = *w * *h;
      }
    });
  });
  if (kind == kMediaVideo) return any_size ? best : (by_bandwidth ? by_bandwidth : first);
  return by_bandwidth ? by_bandwidth : first;
}

// The representation of a later period that continues `chosen`: the one
// with the same id and kind, else the best of the kind.
pugi::xml_node MatchRepresentation(const pugi::xml_node& period, const std::string& id, std::string_view kind) {
  pugi::xml_node found;
  if (!id.empty()) {
    ForChildren(period, "AdaptationSet", [&](const pugi::xml_node& set) {
      ForChildren(set, "Representation", [&](const pugi::xml_node& rep) {
        if (!found && id == rep.attribute("id").value() && KindOf(rep) == kind) found = rep;
      });
    });
  }
  return found ? found : FindHighestQualityMedia(period, kind);
}

// The elements named `name` on the representation, its adaptation set and
// its period, nearest first: segment information is inherited downwards.
std::vector<pugi::xml_node> Levels(const pugi::xml_node& rep, std::string_view name) {
  std::vector<pugi::xml_node> out;
  for (pugi::xml_node n = rep; n && out.size() < 3; n = n.parent()) {
    if (pugi::xml_node c = Child(n, name)) out.push_back(c);
    if (LocalName(n) == "Period") break;
  }
  return out;
}

const char* LevelAttr(const std::vector<pugi::xml_node>& levels, const char* name) {
  for (const pugi::xml_node& n : levels) {
    if (pugi::xml_attribute a = n.attribute(name)) return a.value();
  }
  return nullptr;
}

std::optional<int64_t> LevelUInt(const std::vector<pugi::xml_node>& levels, const char* name) {
  for (const pugi::xml_node& n : levels) {
    if (n.attribute(name)) return UIntAttr(n, name);
  }
  return std::nullopt;
}

pugi::xml_node LevelChild(const std::vector<pugi::xml_node>& levels, std::string_view name) {
  for (const pugi::xml_node& n : levels) {
    if (pugi::xml_node c = Child(n, name)) return c;
  }
  return {};
}

// "<first>-<last>" of a byte range attribute into offset and length.
Status ApplyRange(std::string_view range, Segment& seg) {
  range = TrimSpace(range);
  auto dash = range.find('-');
  int64_t first = 0, last = 0;
  auto parse = [](std::string_view t, int64_t& v) {
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    return !t.empty() && ec == std::errc() && p == t.data() + t.size() && v >= 0;
  };
  if (dash == std::string_view::npos || !parse(range.substr(0, dash), first) || !parse(range.substr(dash + 1), last) ||
      last < first) {
    return Failf("invalid byte range \"{}\"", range);
  }
  seg.Offset = first;
  seg.Length = last - first + 1;
  return {};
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

// Resolves a segment template against the base URL with its identifiers
// kept: each "$...$" is swapped for a plain token first so that URL parsing
// neither rejects nor escapes it.
std::string ResolveTemplate(const std::string& base, std::string_view tmpl) {
  if (tmpl.starts_with("http://") || tmpl.starts_with("https://") || base.empty()) return std::string(tmpl);
  std::vector<std::string> idents;
  std::string masked;
  size_t i = 0;
  while (i < tmpl.size()) {
    size_t open = tmpl.find('$', i);
    size_t close = open == std::string_view::npos ? open : tmpl.find('$', open + 1);
    if (close == std::string_view::npos) break;
    masked.append(tmpl.substr(i, open - i));
    masked += fmt::format("corvidaident{}x", idents.size());
    idents.emplace_back(tmpl.substr(open, close - open + 1));
    i = close + 1;
  }
  masked.append(tmpl.substr(std::min(i, tmpl.size())));
  std::string out = ResolveURL(base, masked);
  for (size_t k = idents.size(); k-- > 0;) {
    const std::string token = fmt::format("corvidaident{}x", k);
    if (auto at = out.find(token); at != std::string::npos) out.replace(at, token.size(), idents[k]);
  }
  return out;
}

std::string ResolveSegment(const std::string& base, std::string_view uri) {
  if (uri.empty()) return base;
  if (uri.starts_with("http://") || uri.starts_with("https://") || base.empty()) return std::string(uri);
  return ResolveURL(base, uri);
}

Status CheckSegmentCount(size_t have, int64_t more) {
  if (more > kMaxTemplateSegments - static_cast<int64_t>(have)) return Failf("segment template has too many segments");
  return {};
}

Result<Manifest> GetSegmentTemplate(const std::vector<pugi::xml_node>& tmpl, const pugi::xml_node& rep,
                                    const std::string& base, std::optional<double> period_duration) {
  Manifest m;
  const std::string rep_id = rep.attribute("id").value();
  // -1: the representation gives none.
  const int64_t bandwidth = UIntAttr(rep, "bandwidth").value_or(-1);
  const char* media_attr = LevelAttr(tmpl, "media");
  const char* init_attr = LevelAttr(tmpl, "initialization");
  std::string media = media_attr ? ResolveTemplate(base, ExpandTemplate(media_attr, rep_id, std::nullopt, bandwidth, std::nullopt)) : "";
  if (init_attr && *init_attr) {
    Segment s;
    s.URI = ResolveTemplate(base, ExpandTemplate(init_attr, rep_id, std::nullopt, bandwidth, std::nullopt));
    s.Duration = -1;
    m.InitSegment = std::move(s);
  }
  if (media.empty()) return m;  // no media template: no segments
  int64_t timescale = LevelUInt(tmpl, "timescale").value_or(1);
  if (timescale <= 0) timescale = 1;
  uint64_t number = static_cast<uint64_t>(LevelUInt(tmpl, "startNumber").value_or(1));
  const uint64_t pto = static_cast<uint64_t>(LevelUInt(tmpl, "presentationTimeOffset").value_or(0));
  auto make = [&](uint64_t n, uint64_t t, double seconds) {
    Segment seg;
    seg.URI = ExpandTemplate(media, rep_id, n, bandwidth, t);
    seg.Duration = seconds;
    m.Segments.push_back(std::move(seg));
  };
  if (pugi::xml_node timeline = LevelChild(tmpl, "SegmentTimeline")) {
    // Times wrap instead of overflowing on absurd values; such input is garbage anyway.
    uint64_t next_start = 0;
    Status st;
    ForChildren(timeline, "S", [&](const pugi::xml_node& s) {
      if (!st) return;
      const uint64_t d = static_cast<uint64_t>(UIntAttr(s, "d").value_or(0));
      const int64_t r = std::max<int64_t>(IntAttr(s, "r").value_or(0), -1);
      const uint64_t start = UIntAttr(s, "t") ? static_cast<uint64_t>(*UIntAttr(s, "t")) : next_start;
      if (st = CheckSegmentCount(m.Segments.size(), r); !st) return;
      for (int64_t k = 0; k <= r; ++k) {
        make(number++, start + static_cast<uint64_t>(k) * d, static_cast<double>(d) / static_cast<double>(timescale));
      }
      next_start = start + static_cast<uint64_t>(r + 1) * d;
    });
    if (!st) return Fail(st.error());
    return m;
  }
  // Without a timeline, @duration numbers the segments over the period; the
  // last one is shorter when the period is not a whole number of them.
  const int64_t d = LevelUInt(tmpl, "duration").value_or(0);
  if (d <= 0 || !period_duration || *period_duration <= 0) return m;
  const double seg_seconds = static_cast<double>(d) / static_cast<double>(timescale);
  const double exact = *period_duration / seg_seconds;
  if (!std::isfinite(exact) || exact > static_cast<double>(kMaxTemplateSegments)) {
    return Failf("segment template has too many segments");
  }
  // A count a rounding error above a whole number is that number.
  const auto count = static_cast<int64_t>(std::ceil(exact - 1e-6));
  for (int64_t k = 0; k < count; ++k) {
    const double left = *period_duration - static_cast<double>(k) * seg_seconds;
    make(number++, pto + static_cast<uint64_t>(k) * static_cast<uint64_t>(d), std::min(seg_seconds, left));
  }
  return m;
}

Result<Manifest> GetSegmentList(const std::vector<pugi::xml_node>& lists, const std::string& base) {
  Manifest m;
  pugi::xml_node timeline = LevelChild(lists, "SegmentTimeline");
  std::optional<int64_t> timescale = LevelUInt(lists, "timescale");
  const int64_t duration = LevelUInt(lists, "duration").value_or(0);
  std::vector<int64_t> durations;
  if (timeline) {
    ForChildren(timeline, "S", [&](const pugi::xml_node& s) {
      const int64_t r = std::clamp<int64_t>(IntAttr(s, "r").value_or(0), 0, kMaxTemplateSegments);
      for (int64_t k = 0; k <= r && durations.size() < static_cast<size_t>(kMaxTemplateSegments); ++k) {
        durations.push_back(UIntAttr(s, "d").value_or(0));
      }
    });
  }
  const double scale = static_cast<double>(timescale && *timescale > 0 ? *timescale : 1);
  if (pugi::xml_node init = LevelChild(lists, "Initialization")) {
    Segment s;
    s.URI = ResolveSegment(base, init.attribute("sourceURL").value());
    s.Duration = -1;
    if (pugi::xml_attribute r = init.attribute("range")) {
      if (auto st = ApplyRange(r.value(), s); !st) return Fail(st.error());
    }
    if (!s.URI.empty()) m.InitSegment = std::move(s);
  }
  // The segment URLs come from the nearest list that has any.
  pugi::xml_node urls;
  for (const pugi::xml_node& l : lists) {
    if (Child(l, "SegmentURL")) {
      urls = l;
      break;
    }
  }
  size_t pos = 0;
  Status st;
  ForChildren(urls, "SegmentURL", [&](const pugi::xml_node& u) {
    if (!st) return;
    std::string_view media = u.attribute("media").value();
    pugi::xml_attribute range = u.attribute("mediaRange");
    if (media.empty() && !range) return;
    Segment seg;
    seg.URI = ResolveSegment(base, media);
    if (range) {
      if (st = ApplyRange(range.value(), seg); !st) return;
    }
    if (timeline && timescale && *timescale > 0 && pos < durations.size()) {
      seg.Duration = static_cast<double>(durations[pos]) / scale;
    } else if (!timeline && duration > 0) {
      seg.Duration = static_cast<double>(duration) / scale;
    }
    ++pos;
    if (m.Segments.size() >= static_cast<size_t>(kMaxTemplateSegments)) {
      st = Failf("segment list has too many segments");
      return;
    }
    m.Segments.push_back(std::move(seg));
  });
  if (!st) return Fail(st.error());
  return m;
}

Result<Manifest> CollectMPDSegments(const pugi::xml_node& rep, const std::string& base,
                                    std::optional<double> period_duration) {
  if (!rep) return Fail(ErrNoRepresentation());
  if (auto tmpl = Levels(rep, "SegmentTemplate"); !tmpl.empty()) {
    auto m = GetSegmentTemplate(tmpl, rep, base, period_duration);
    if (!m) return m;
    if (m->Segments.empty()) return Failf("segment template has no segments");
    return m;
  }
  if (auto lists = Levels(rep, "SegmentList"); !lists.empty()) {
    auto m = GetSegmentList(lists, base);
    if (!m) return m;
    if (m->Segments.empty()) return Failf("segment list has no segments");
    return m;
  }
  // A single-file representation (SegmentBase, or just its own BaseURL):
  // the whole file is one segment; it already holds the initialisation.
  if (!Levels(rep, "SegmentBase").empty() || !FirstBaseURL(rep).empty()) {
    Manifest m;
    Segment seg;
    seg.URI = base;
    seg.Duration = period_duration.value_or(0);
    m.Segments.push_back(std::move(seg));
    return m;
  }
  return Failf("neither segment template nor segment list found");
}

struct PeriodView {
  pugi::xml_node node;
  std::string base;
  std::optional<double> duration;
};

// The representation of `kind` followed through every period: its segments
// concatenated, each period's initialisation section put before that
// period's segments when it differs from the one in force.
Result<Manifest> CollectAcrossPeriods(const std::vector<PeriodView>& periods, std::string_view kind) {
  Manifest out;
  std::string id;
  std::optional<std::pair<std::string, int64_t>> init_in_force;
  bool found = false;
  for (const PeriodView& p : periods) {
    pugi::xml_node rep = found ? MatchRepresentation(p.node, id, kind) : FindHighestQualityMedia(p.node, kind);
    if (!rep) continue;  // a period without this kind (an inserted clip) adds nothing
    if (IsProtected(rep)) {
      return Fail(DRMProtectedError(
          fmt::format("representation \"{}\" is protected (ContentProtection)", rep.attribute("id").value())));
    }
    const std::string base = LevelBase(LevelBase(p.base, rep.parent()), rep);
    auto m = CollectMPDSegments(rep, base, p.duration);
    if (!m) return Fail(m.error());
    if (!found) id = rep.attribute("id").value();
    if (m->InitSegment) {
      std::pair<std::string, int64_t> key{m->InitSegment->URI, m->InitSegment->Offset};
      if (!init_in_force) {
        out.InitSegment = std::move(m->InitSegment);
      } else if (*init_in_force != key) {
        Segment init = std::move(*m->InitSegment);
        init.Duration = 0;
        out.Segments.push_back(std::move(init));
      }
      init_in_force = key;
    }
    if (auto st = CheckSegmentCount(out.Segments.size(), static_cast<int64_t>(m->Segments.size())); !st) {
      return Fail(st.error());
    }
    for (Segment& s : m->Segments) out.Segments.push_back(std::move(s));
    found = true;
  }
  if (!found) return Fail(ErrNoRepresentation());
  return out;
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
  if (!Child(mpd, "Period")) return Failf("no period found in mpd manifest");

  std::string base = FirstBaseURL(mpd);
  if (base.empty()) {
    auto slash = url.rfind('/', url.find_first_of("?#"));
    base = slash == std::string::npos ? std::string() : url.substr(0, slash + 1);
  } else {
    base = ResolveURL(url, base);
  }
  const bool live = std::string_view(type.value()) == "dynamic";

  // Period timing: @start, else where the previous period ended; @duration,
  // else up to the next period's start, else up to the end of the presentation.
  const std::optional<double> total = ParseISODuration(mpd.attribute("mediaPresentationDuration").value());
  std::vector<PeriodView> periods;
  std::vector<std::optional<double>> starts;
  ForChildren(mpd, "Period", [&](const pugi::xml_node& p) {
    if (periods.size() >= kMaxPeriods) return;
    PeriodView v;
    v.node = p;
    v.base = LevelBase(base, p);
    v.duration = ParseISODuration(p.attribute("duration").value());
    periods.push_back(std::move(v));
    starts.push_back(ParseISODuration(p.attribute("start").value()));
  });
  double at = 0;
  for (size_t i = 0; i < periods.size(); ++i) {
    if (starts[i]) at = *starts[i];
    if (!periods[i].duration) {
      if (i + 1 < periods.size() && starts[i + 1]) {
        periods[i].duration = *starts[i + 1] - at;
      } else if (i + 1 == periods.size() && total) {
        periods[i].duration = *total - at;
      }
    }
    if (periods[i].duration && *periods[i].duration <= 0) periods[i].duration.reset();
    at += periods[i].duration.value_or(0);
  }

  auto video = CollectAcrossPeriods(periods, kMediaVideo);
  std::string_view main_kind = kMediaVideo;
  if (!video && video.error().Is(ErrNoRepresentation())) {
    // An audio-only presentation is the audio itself.
    if (auto only_audio = CollectAcrossPeriods(periods, kMediaAudio)) {
      video = std::move(only_audio);
      main_kind = kMediaAudio;
    }
  }
  if (!video) {
    if (IsDRMProtected(video.error())) return Fail(video.error());
    return Fail(Error::Wrap("collect video segments failed", video.error()));
  }
  Manifest m = std::move(*video);
  m.Type = std::string(kTypeDASH);
  m.BaseURL = base;
  m.MediaType = std::string(main_kind);
  m.IsLive = live;
  if (main_kind == kMediaVideo) {
    auto a = CollectAcrossPeriods(periods, kMediaAudio);
    if (!a) {
      if (IsDRMProtected(a.error())) return Fail(a.error());
    } else {
      a->Type = std::string(kTypeDASH);
      a->BaseURL = base;
      a->MediaType = std::string(kMediaAudio);
      a->IsLive = live;
      m.ExtMedias.push_back(std::move(*a));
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
