#include "extract/ytdlp/yt_dlp_parse.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <regex>
#include <utility>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "core/jsonx.h"
#include "core/language.h"
#include "core/media.h"
#include "core/records/enums.h"
#include "core/stringx.h"

namespace corvida::extract::ytdlp {
namespace {

using garden::MediaVariant;
using Json = nlohmann::json;

// Time stamps a calendar can show: years 1 to 9999 (seconds from 1970).
bool IsCalendarTime(double unix_seconds) { return unix_seconds >= -62135596800.0 && unix_seconds < 253402300800.0; }

// ---- lenient member readers ----

std::string Str(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<double> OptDouble(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

std::optional<int64_t> OptInt(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return std::nullopt;
  if (it->is_number_float()) {
    const double d = it->get<double>();
    if (!std::isfinite(d) || std::fabs(d) > 9e18) return std::nullopt;
    return static_cast<int64_t>(d);
  }
  if (it->is_number_unsigned()) {
    const uint64_t u = it->get<uint64_t>();
    return u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
  }
  return it->get<int64_t>();
}

std::map<std::string, std::string> StrMap(const Json& j, const char* key) {
  std::map<std::string, std::string> out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_object()) return out;
  for (auto& [k, v] : it->items()) {
    if (v.is_string()) out[k] = v.get<std::string>();
  }
  return out;
}

// ---- tables ----

struct Codec {
  int Priority = 0;
  std::string_view VideoExt;  // container
};

std::string_view CodecName(std::string_view codec) { return codec.substr(0, codec.find('.')); }

Codec VideoCodec(std::string_view codec) {
  const std::string name = stringx::AsciiLower(CodecName(codec));
  if (name == "avc1" || name == "h264" || name == "avc") return {5, "mp4"};
  if (name == "h265" || name == "hevc" || name == "hev1" || name == "hvc1") return {4, "mp4"};
  if (name == "vp9" || name == "vp8") return {3, "webm"};
  if (name == "av01") return {2, "webm"};
  return {};
}

Codec AudioCodec(std::string_view codec) {
  const std::string name = stringx::AsciiLower(CodecName(codec));
  if (name == "mp4a" || name == "aac") return {6, "mp4"};
  if (name == "mp3") return {5, "mp4"};
  if (name == "alac") return {4, "mp4"};
  if (name == "opus") return {3, "webm"};
  return {};
}

int ProtocolPriority(std::string_view p) {
  if (p == "https" || p == "http") return 3;
  if (p == "m3u8_native") return -1;
  if (p == "mhtml") return -2;
  return 0;
}

int SubtitlePriority(std::string_view ext) {
  static const std::pair<std::string_view, int> kTable[] = {{"srt", 7},  {"vtt", 6},  {"ttml", 5}, {"json3", 4},
                                                             {"srv1", 3}, {"srv2", 2}, {"srv3", 1}};
  for (auto [name, prio] : kTable) {
    if (name == ext) return prio;
  }
  return 0;
}

bool Real(std::string_view v) { return !v.empty() && v != "none"; }

bool IsOriginal(const Format& f) { return f.FormatNote.find("original") != std::string::npos; }

size_t LanguagePosition(std::string_view tag) { return language::LanguageIndexOf(stringx::AsciiLower(tag)).value_or(0); }

std::string LanguageDisplayName(const std::string& tag) {
  return language::LanguageNameOf(stringx::AsciiLower(tag)).value_or(tag);
}

// Audio order: better codec, protocol, bitrate, sample rate, size.
bool AudioBefore(const Format& a, const Format& b) {
  const int ca = AudioCodec(a.ACodec).Priority, cb = AudioCodec(b.ACodec).Priority;
  if (ca != cb) return ca > cb;
  const int pa = ProtocolPriority(a.Protocol), pb = ProtocolPriority(b.Protocol);
  if (pa != pb) return pa > pb;
  const double ra = a.ABR.value_or(0), rb = b.ABR.value_or(0);
  if (ra != rb) return ra > rb;
  const int64_t sa = a.ASR.value_or(0), sb = b.ASR.value_or(0);
  if (sa != sb) return sa > sb;
  return a.Filesize > b.Filesize;
}

// Preferred audio: the original track, then the better-known language.
bool PreferredAudioBefore(const Format& a, const Format& b) {
  const bool oa = IsOriginal(a), ob = IsOriginal(b);
  if (oa != ob) return oa;
  return GetAudioLanguagePriority(a.Language) > GetAudioLanguagePriority(b.Language);
}

bool VideoBefore(const Format& a, const Format& b) {
  const int pa = ProtocolPriority(a.Protocol), pb = ProtocolPriority(b.Protocol);
  if (pa != pb) return pa > pb;
  if (a.Separate != b.Separate) return a.Separate < b.Separate;
  const bool oa = IsOriginal(a), ob = IsOriginal(b);
  if (oa != ob) return oa;
  const int ca = VideoCodec(a.VCodec).Priority, cb = VideoCodec(b.VCodec).Priority;
  if (ca != cb) return ca > cb;
  const double fa = a.FPS.value_or(0), fb = b.FPS.value_or(0);
  if (fa != fb) return fa > fb;
  const double ta = a.TBR.value_or(0), tb = b.TBR.value_or(0);
  if (ta != tb) return ta > tb;
  return a.Filesize > b.Filesize;
}

// Groups keep the order in which their first member was met.
template <typename Key>
std::vector<std::pair<Key, std::vector<Format>>> GroupBy(const std::vector<Format>& formats,
                                                         Key (*key_of)(const Format&)) {
  std::vector<std::pair<Key, std::vector<Format>>> groups;
  for (const Format& f : formats) {
    Key k = key_of(f);
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == k; });
    if (it == groups.end()) {
      groups.emplace_back(k, std::vector<Format>{f});
    } else {
      it->second.push_back(f);
    }
  }
  return groups;
}

std::string AudioContainerOf(const Format& f) { return std::string(AudioCodec(f.ACodec).VideoExt); }
int64_t QualityOf(const Format& f) { return GetVideoQuality(f); }
std::string LanguageOf(const Format& f) { return f.Language; }

// Headers of the chosen formats: the first with headers gives them; cookies
// of every chosen format set "Cookie".
std::map<std::string, std::string> CollectHeaders(const std::vector<const Format*>& chosen) {
  std::map<std::string, std::string> headers;
  bool have = false;
  for (const Format* f : chosen) {
    if (!have && !f->HTTPHeaders.empty()) {
      for (const auto& [k, v] : f->HTTPHeaders) headers[k] = v;
      have = true;
    }
    if (!f->Cookies.empty()) headers["Cookie"] = CleanSetCookieHeader(f->Cookies);
  }
  return headers;
}

struct Variants {
  std::vector<MediaVariant> variants;
  std::map<std::string, std::string> headers;
};

Variants FilterVideoFormatsByQuality(const std::vector<Format>& video, const std::vector<Format>& audio) {
  // Best audio per container.
  std::vector<std::pair<std::string, Format>> best_audio;
  for (auto& [container, group] : GroupBy<std::string>(audio, &AudioContainerOf)) {
    std::stable_sort(group.begin(), group.end(), AudioBefore);
    std::stable_sort(group.begin(), group.end(), PreferredAudioBefore);
    best_audio.emplace_back(container, group.front());
  }

  std::vector<Format> chosen;
  for (auto& [quality, group] : GroupBy<int64_t>(video, &QualityOf)) {
    std::stable_sort(group.begin(), group.end(), VideoBefore);
    chosen.push_back(group.front());
  }
  std::stable_sort(chosen.begin(), chosen.end(),
                   [](const Format& a, const Format& b) { return GetVideoQuality(a) > GetVideoQuality(b); });

  Variants out;
  std::vector<const Format*> ptrs;
  for (const Format& f : chosen) ptrs.push_back(&f);
  out.headers = CollectHeaders(ptrs);

  for (const Format& f : chosen) {
    MediaVariant v;
    v.Quality = GetVideoQuality(f);
    v.QualityLabel = media::GetVideoQualityText(v.Quality);
    v.VideoURL = f.URL;
    const Codec codec = VideoCodec(f.VCodec);
    v.VideoExt = codec.VideoExt.empty() ? f.VideoExt : std::string(codec.VideoExt);
    v.VideoFilesize = f.Filesize;
    v.VideoCodec = f.VCodec;
    v.FPS = f.FPS.value_or(0);
    if (f.Separate == 1 && !best_audio.empty()) {
      const Format* pair = nullptr;
      for (const auto& [container, a] : best_audio) {
        if (container == codec.VideoExt) pair = &a;
      }
      if (!pair) pair = &best_audio.front().second;
      v.AudioURL = pair->URL;
      v.AudioExt = pair->AudioExt;
      v.AudioFilesize = pair->Filesize;
      v.AudioCodec = pair->ACodec;
      v.LanguageTag = pair->Language;
      v.LanguageName = LanguageDisplayName(pair->Language);
    }
    out.variants.push_back(std::move(v));
  }
  SortOutputVideoFormats(out.variants);
  return out;
}

Variants FilterAudioFormatsByLanguage(const std::vector<Format>& audio) {
  std::vector<std::pair<std::string, Format>> chosen;
  for (auto& [lang, group] : GroupBy<std::string>(audio, &LanguageOf)) {
    std::stable_sort(group.begin(), group.end(), AudioBefore);
    chosen.emplace_back(lang, group.front());
  }
  Variants out;
  std::vector<const Format*> ptrs;
  for (const auto& c : chosen) ptrs.push_back(&c.second);
  out.headers = CollectHeaders(ptrs);
  for (const auto& [lang, f] : chosen) {
    MediaVariant v;
    v.AudioURL = f.URL;
    v.AudioExt = f.AudioExt;
    v.AudioFilesize = f.Filesize;
    v.AudioCodec = f.ACodec;
    v.LanguageTag = lang;
    v.LanguageName = LanguageDisplayName(lang);
    v.IsDefault = IsOriginal(f);
    out.variants.push_back(std::move(v));
  }
  SortOutputAudioFormats(out.variants);
  const bool any_default =
      std::any_of(out.variants.begin(), out.variants.end(), [](const MediaVariant& v) { return v.IsDefault; });
  if (!any_default && !out.variants.empty()) out.variants.front().IsDefault = true;
  return out;
}

std::vector<garden::Subtitle> GetMediaSubtitles(const std::map<std::string, std::vector<SubtitleEntry>>& subs) {
  std::vector<garden::Subtitle> out;
  for (const auto& [lang, entries] : subs) {
    if (entries.empty()) continue;
    auto name = language::LanguageNameOf(stringx::AsciiLower(lang));
    if (!name) continue;
    std::vector<SubtitleEntry> sorted;
    for (const auto& e : entries) {
      if (!e.URL.empty()) sorted.push_back(e);
    }
    std::stable_sort(sorted.begin(), sorted.end(), [](const SubtitleEntry& a, const SubtitleEntry& b) {
      return SubtitlePriority(a.Ext) > SubtitlePriority(b.Ext);
    });
    garden::Subtitle s;
    s.LanguageTag = lang;
    s.LanguageName = *name;
    for (const auto& e : sorted) s.URLs.push_back({e.URL, e.Ext});
    out.push_back(std::move(s));
  }
  std::stable_sort(out.begin(), out.end(), [](const garden::Subtitle& a, const garden::Subtitle& b) {
    return LanguagePosition(a.LanguageTag) < LanguagePosition(b.LanguageTag);
  });
  return out;
}

std::string FallbackMediaType(std::string_view ext) {
  const std::string type = media::TypeByExtension(ext);
  if (type == enums::kMediaTypeVideo || type == enums::kMediaTypeAudio || type == enums::kMediaTypeImage) return type;
  return std::string(enums::kMediaTypeFile);
}

}  // namespace

// ---- decoding ----

void from_json(const Json& j, Format& f) {
  if (!j.is_object()) return;
  f.FormatID = Str(j, "format_id");
  f.FormatNote = Str(j, "format_note");
  f.Format = Str(j, "format");
  f.Ext = Str(j, "ext");
  f.Protocol = Str(j, "protocol");
  f.ACodec = Str(j, "acodec");
  f.VCodec = Str(j, "vcodec");
  f.URL = Str(j, "url");
  f.Width = OptInt(j, "width").value_or(0);
  f.Height = OptInt(j, "height").value_or(0);
  f.FPS = OptDouble(j, "fps");
  f.AudioExt = Str(j, "audio_ext");
  f.VideoExt = Str(j, "video_ext");
  f.ABR = OptDouble(j, "abr");
  f.TBR = OptDouble(j, "tbr");
  f.Resolution = Str(j, "resolution");
  f.ASR = OptInt(j, "asr");
  f.Filesize = OptInt(j, "filesize").value_or(0);
  f.Cookies = Str(j, "cookies");
  f.HTTPHeaders = StrMap(j, "http_headers");
  f.Language = Str(j, "language");
}

void from_json(const Json& j, SubtitleEntry& s) {
  if (!j.is_object()) return;
  s.Ext = Str(j, "ext");
  s.URL = Str(j, "url");
  s.Name = Str(j, "name");
}

void from_json(const Json& j, YtDlpResult& r) {
  if (!j.is_object()) return;
  r.ID = Str(j, "id");
  r.Title = Str(j, "title");
  r.Description = Str(j, "description");
  if (auto it = j.find("formats"); it != j.end() && it->is_array()) {
    for (const auto& f : *it) {
      if (f.is_object()) r.Formats.push_back(f.get<Format>());
    }
  }
  r.Thumbnail = Str(j, "thumbnail");
  r.Duration = OptDouble(j, "duration").value_or(0);
  r.ViewCount = OptInt(j, "view_count");
  r.LikeCount = OptInt(j, "like_count");
  r.CommentCount = OptInt(j, "comment_count");
  // Seconds since 1970 that a calendar can show (years 1 to 9999); anything
  // else is no time stamp.
  r.Timestamp = OptDouble(j, "timestamp").value_or(0);
  if (!IsCalendarTime(r.Timestamp)) r.Timestamp = 0;
  r.WebpageURL = Str(j, "webpage_url");
  r.URL = Str(j, "url");
  r.Ext = Str(j, "ext");
  r.HTTPHeaders = StrMap(j, "http_headers");
  if (auto it = j.find("subtitles"); it != j.end() && it->is_object()) {
    for (auto& [lang, list] : it->items()) {
      std::vector<SubtitleEntry> entries;
      if (list.is_array()) {
        for (const auto& e : list) {
          if (e.is_object()) entries.push_back(e.get<SubtitleEntry>());
        }
      }
      r.Subtitles[lang] = std::move(entries);
    }
  }
  if (auto it = j.find("is_live"); it != j.end() && it->is_boolean()) r.IsLive = it->get<bool>();
  r.Type = Str(j, "_type");
  if (auto it = j.find("entries"); it != j.end() && it->is_array()) {
    for (const auto& e : *it) {
      if (e.is_object()) r.Entries.push_back(e.get<YtDlpResult>());
    }
  }
  r.Uploader = Str(j, "uploader");
  r.UploaderID = Str(j, "uploader_id");
  r.Channel = Str(j, "channel");
  r.Playlist = Str(j, "playlist");
}

Result<YtDlpResult> DecodeResult(std::string_view text) {
  Json j;
  try {
    j = jsonx::ParseOutside(text);
  } catch (const Json::exception& e) {
    return Failf("yt-dlp output is not JSON: {}", e.what());
  }
  if (!j.is_object()) return Failf("yt-dlp output is not a JSON object");
  return j.get<YtDlpResult>();
}

// ---- interpretation ----

garden::Post PostHeader(const YtDlpResult& result) {
  garden::Post post;
  post.Title = result.Title;
  post.Text = result.Description;
  post.ID = result.ID;
  post.PostURL = result.URL.empty() ? result.WebpageURL : result.URL;
  post.Stats = garden::Stats{};
  post.Stats->ViewCount = result.ViewCount;
  post.Stats->LikeCount = result.LikeCount;
  post.Stats->CommentCount = result.CommentCount;
  if (result.Timestamp != 0) post.CreatedAt = FormatTimestamp(result.Timestamp);
  return post;
}

std::optional<garden::Post> ParsePost(const YtDlpResult& result) {
  if (result.ID.empty()) return std::nullopt;
  garden::Post post = PostHeader(result);

  // An HLS master whose variants name no codecs still lists its audio
  // renditions as audio-only formats: its variants are then taken as video
  // only, so that they are paired with that audio instead of coming out silent
  // (a variant's own audio, if it had any, gives way to the rendition).
  const bool hls_audio_renditions = std::any_of(result.Formats.begin(), result.Formats.end(), [](const Format& f) {
    return f.Protocol.starts_with("m3u8") && f.VCodec == "none" && (Real(f.ACodec) || Real(f.AudioExt));
  });
  std::vector<Format> video, audio;
  for (Format f : result.Formats) {
    if (f.VideoExt == "none" && f.AudioExt == "none") continue;  // storyboards
    if (Real(f.VCodec)) {
      if (!Real(f.ACodec)) f.Separate = 1;
      video.push_back(std::move(f));
    } else if (Real(f.ACodec) || Real(f.AudioExt)) {
      audio.push_back(std::move(f));
    } else if (Real(f.VideoExt)) {
      if (hls_audio_renditions && f.Protocol.starts_with("m3u8") && f.ACodec.empty()) f.Separate = 1;
      video.push_back(std::move(f));
    }
  }

  Variants v = FilterVideoFormatsByQuality(video, audio);
  Variants a = FilterAudioFormatsByLanguage(audio);

  if (!v.variants.empty()) {
    const MediaVariant* main = &v.variants.front();
    for (const auto& var : v.variants) {
      if (var.AudioURL.empty()) {
        main = &var;
        break;
      }
    }
    garden::Media m = garden::NewVideoMedia(main->VideoURL, result.Thumbnail);
    m.Headers = v.headers;
    m.Duration = result.Duration;
    if (v.variants.size() > 1 || !v.variants.front().AudioURL.empty() || a.variants.size() > 1) {
      m.Variants = v.variants;
    }
    post.Medias.push_back(std::move(m));
  }
  if (!a.variants.empty()) {
    garden::Media m = garden::NewAudioMedia(a.variants.front().AudioURL, result.Thumbnail);
    m.Headers = a.headers;
    m.Duration = result.Duration;
    if (a.variants.size() > 1) m.Variants = a.variants;
    post.Medias.push_back(std::move(m));
  }
  if (v.variants.empty() && a.variants.empty() && !result.URL.empty()) {
    garden::Media m;
    m.MediaType = FallbackMediaType(result.Ext);
    m.ResourceURL = result.URL;
    m.PreviewURL = result.Thumbnail;
    m.Duration = result.Duration;
    m.Headers = result.HTTPHeaders;
    post.Medias.push_back(std::move(m));
  }
  if (!post.Medias.empty()) post.Medias.front().Subtitles = GetMediaSubtitles(result.Subtitles);
  return post;
}

std::string EntryTitle(std::string_view title, std::string_view id) {
  const size_t dash = id.rfind('-');
  if (dash == std::string_view::npos || dash + 1 == id.size()) return std::string(title);
  const std::string_view n = id.substr(dash + 1);
  if (!std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::string(title);
  const std::string suffix = fmt::format(" ({})", n);
  if (title.size() <= suffix.size() || !title.ends_with(suffix)) return std::string(title);
  return std::string(title.substr(0, title.size() - suffix.size()));
}

std::optional<garden::Post> ParsePage(const YtDlpResult& doc, size_t max_entries) {
  auto parse_one = [](YtDlpResult entry) -> std::optional<garden::Post> {
    entry.Title = EntryTitle(entry.Title, entry.ID);
    auto post = ParsePost(entry);
    if (post && entry.IsLive) ParseLive(*post);
    return post;
  };
  if (doc.Entries.empty()) return parse_one(doc);

  std::optional<garden::Post> out;
  size_t read = 0;
  for (const YtDlpResult& entry : CollectEntries(doc)) {
    if (read++ == max_entries) break;
    if (entry.Type == "url" || entry.Type == "url_transparent") continue;
    auto post = parse_one(entry);
    if (!post || post->IsEmpty()) continue;
    if (!out) {
      out = std::move(post);
      continue;
    }
    for (auto& m : post->Medias) out->Medias.push_back(std::move(m));
  }
  if (!out) return std::nullopt;
  // Several entries: the page itself names the post.
  if (!doc.ID.empty()) {
    garden::Post header = PostHeader(doc);
    if (!header.Title.empty()) out->Title = header.Title;
    if (!header.Text.empty()) out->Text = header.Text;
    out->ID = header.ID;
    if (!header.PostURL.empty()) out->PostURL = header.PostURL;
  }
  return out;
}

void ParseLive(garden::Post& post) {
  for (auto& m : post.Medias) {
    if (m.MediaType == enums::kMediaTypeVideo) m.MediaType = "live";
  }
}

std::vector<YtDlpResult> CollectEntries(const YtDlpResult& entry) {
  if (entry.Entries.empty()) return {entry};
  std::vector<YtDlpResult> out;
  for (const auto& e : entry.Entries) {
    auto flat = CollectEntries(e);
    out.insert(out.end(), std::make_move_iterator(flat.begin()), std::make_move_iterator(flat.end()));
  }
  return out;
}

int64_t GetVideoQuality(const Format& format) {
  static const std::regex kQuality("(\\d{1,4})p", std::regex::icase);
  int64_t q = 0;
  bool found = false;
  for (const std::string* text : {&format.Format, &format.FormatNote, &format.FormatID}) {
    std::smatch m;
    if (std::regex_search(*text, m, kQuality)) {
      q = std::stoll(m[1].str());
      found = true;
      break;
    }
  }
  if (!found) {
    int64_t w = format.Width, h = format.Height;
    if (w == 0 && h == 0) {
      static const std::regex kResolution("^\\s*(\\d+)x(\\d+)\\s*$");
      std::smatch m;
      if (std::regex_match(format.Resolution, m, kResolution) && m[1].length() < 9 && m[2].length() < 9) {
        w = std::stoll(m[1].str());
        h = std::stoll(m[2].str());
      }
    }
    q = media::CalculateVideoQuality(w, h);
  }
  int64_t best = media::kStandardQualities.front();
  for (int64_t s : media::kStandardQualities) {
    if (s == q) return q;
    const int64_t d = std::llabs(q - s), bd = std::llabs(q - best);
    if (d < bd || (d == bd && s > best)) best = s;
  }
  return best;
}

int GetAudioLanguagePriority(std::string_view tag) {
  const std::string p = stringx::AsciiLower(tag.substr(0, 2));
  if (p == "zh") return 5;
  if (p == "en") return 4;
  if (p == "ja") return 3;
  if (p == "ko") return 2;
  return 0;
}

bool IsDefaultAudio(const Format& format) { return IsOriginal(format); }

void SortOutputVideoFormats(std::vector<MediaVariant>& variants) {
  std::stable_sort(variants.begin(), variants.end(),
                   [](const MediaVariant& a, const MediaVariant& b) { return a.Quality > b.Quality; });
}

void SortOutputAudioFormats(std::vector<MediaVariant>& variants) {
  std::stable_sort(variants.begin(), variants.end(), [](const MediaVariant& a, const MediaVariant& b) {
    if (a.IsDefault != b.IsDefault) return a.IsDefault;
    return LanguagePosition(a.LanguageTag) < LanguagePosition(b.LanguageTag);
  });
}

std::string CleanSetCookieHeader(std::string_view text) {
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  std::string out;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t semi = text.find(';', start);
    std::string_view piece = trim(text.substr(start, semi == std::string_view::npos ? semi : semi - start));
    start = semi == std::string_view::npos ? text.size() + 1 : semi + 1;
    const size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string lower = stringx::AsciiLower(piece);
    bool attribute = false;
    for (std::string_view prefix : {"domain=", "path=", "expires=", "max-age=", "samesite="}) {
      if (lower.starts_with(prefix)) attribute = true;
    }
    if (attribute || lower == "secure" || lower == "httponly") continue;
    std::string_view name = trim(piece.substr(0, eq));
    std::string_view raw = piece.substr(eq + 1);
    while (!raw.empty() && raw.front() == '"') raw.remove_prefix(1);
    while (!raw.empty() && raw.back() == '"') raw.remove_suffix(1);
    std::string value;
    for (char c : raw) {
      if (c == '|') value += "%7C";
      else if (c == ' ') value += '+';
      else value += c;
    }
    if (!out.empty()) out += "; ";
    out += name;
    out += '=';
    out += value;
  }
  return out;
}

std::string FormatTimestamp(double unix_seconds) {
  if (!IsCalendarTime(unix_seconds)) unix_seconds = 0;
  const double whole = std::floor(unix_seconds);
  int64_t millis = std::llround((unix_seconds - whole) * 1000);
  auto secs = static_cast<std::time_t>(whole);
  if (millis >= 1000) {
    ++secs;
    millis -= 1000;
  }
  const std::tm tm = fmt::localtime(secs);
  std::string out = fmt::format("{:%Y-%m-%dT%H:%M:%S}", tm);
  if (millis != 0) {
    std::string frac = fmt::format("{:03d}", millis);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  std::string zone = fmt::format("{:%z}", tm);  // "+0800"
  if (zone == "+0000" || zone == "-0000" || zone.size() != 5) {
    out += "Z";
  } else {
    out += zone.substr(0, 3) + ":" + zone.substr(3);
  }
  return out;
}

}  // namespace corvida::extract::ytdlp
