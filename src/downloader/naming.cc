#include "downloader/naming.h"

#include <algorithm>
#include <filesystem>

#include "core/language.h"
#include "core/stringx.h"
#include "core/urlx.h"
#include "utils/escape.h"
#include "utils/filename.h"

namespace corvida::downloader {
namespace {

// The first `n` code points of UTF-8 text.
std::string CutCodePoints(const std::string& s, int64_t n) {
  int64_t seen = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (seen == n) return s.substr(0, i);
      ++seen;
    }
  }
  return s;
}

std::string TypeWord(const storage::PreferencesGeneral& g, const types::DownloadReq& req) {
  if (!req.OutputTypeCopywriting.empty()) return req.OutputTypeCopywriting;
  const bool zh = g.Language.starts_with("zh");
  const std::string& t = req.OutputType;
  if (t == "audio") return zh ? "音频" : "audio";
  if (t == "image") return zh ? "图片" : "image";
  if (t == "video") return zh ? "视频" : "video";
  return zh ? "文件" : "file";
}

std::string URLPath(std::string_view url) {
  auto u = urlx::Parse(url);
  if (!u) return {};
  return u->Path;
}

}  // namespace

std::string JoinPath(const storage::PreferencesGeneral& g, const types::DownloadReq& req) {
  std::string lang_suffix;
  if ((req.OutputType == "subtitle" || req.OutputType == "audio") && !req.FileURLs.empty()) {
    if (auto name = language::LanguageNameOf(stringx::AsciiLower(req.FileURLs[0].Language))) lang_suffix = "." + *name;
  }
  std::string title = req.PostText;
  // A title of dots alone ("..", "...") would leave a hidden ".mp4" once the
  // dots are dropped: it names nothing, like an empty one.
  if (title.find_first_not_of(". \t\r\n") == std::string::npos) title.clear();
  const bool title_is_text = !title.empty();
  if (title.empty() && req.PostSerialNumber > 0) title = std::to_string(req.PostSerialNumber);
  std::string serial;
  if (title_is_text && g.AddSerialNumber && req.PostSerialNumber > 0) serial = std::to_string(req.PostSerialNumber) + "_";
  const std::string type_word = TypeWord(g, req);

  std::vector<escape::PathSegment> segs;
  segs.push_back({req.SaveDir, {}, 0, true, false, ""});
  if (g.AuthorNameCreateDirectory && !req.PlaylistName.empty()) segs.push_back({req.PlaylistName, {}, 5, false, false, ""});
  if (g.PostTitleCreateDirectory && !title.empty()) {
    segs.push_back({"", {{serial, 0, true}, {title, 8, false}}, 8, false, false, ""});
    segs.push_back({"", {{type_word, 0, false}, {lang_suffix, 0, true}}, 9, false, true, req.FileExt});
  } else {
    std::vector<escape::NamePart> parts{{serial, 0, true}};
    if (!title.empty()) {
      std::string cleaned = utils::RemoveIllegalFilenameChars(title);
      if (g.FilenameMaxLength > 0) cleaned = CutCodePoints(cleaned, g.FilenameMaxLength);
      parts.push_back({cleaned, 9, false});
    } else {
      parts.push_back({type_word, 0, false});
    }
    parts.push_back({lang_suffix, 0, true});
    segs.push_back({"", parts, 9, false, true, req.FileExt});
  }
  auto path = escape::JoinWithTruncation(segs, 240);
  if (!path) return (std::filesystem::path(req.SaveDir) / (type_word + req.FileExt)).string();
  return *path;
}

std::vector<types::FileURL> getFileURLs(const garden::Post& post) {
  const garden::Media *video = nullptr, *audio = nullptr, *image = nullptr, *file = nullptr;
  for (const auto& m : post.Medias) {
    if (m.MediaType == "video" || m.MediaType == "live") video = &m;
    else if (m.MediaType == "audio") audio = &m;
    else if (m.MediaType == "image") image = &m;
    else if (m.MediaType == "file") file = &m;
  }
  auto default_variant = [](const garden::Media& m) -> const garden::MediaVariant* {
    for (const auto& v : m.Variants) {
      if (v.IsDefault) return &v;
    }
    return nullptr;
  };
  auto entry = [](const garden::Media& m, std::string url, std::string fallback) {
    types::FileURL f;
    f.URL = std::move(url);
    f.FallbackURL = std::move(fallback);
    f.Header = m.Headers;
    return f;
  };
  std::vector<types::FileURL> out;
  if (video) {
    if (const auto* v = default_variant(*video)) {
      out.push_back(entry(*video, v->VideoURL, v->VideoProxyURL));
      if (!v->AudioURL.empty()) out.push_back(entry(*video, v->AudioURL, v->AudioProxyURL));
    } else {
      out.push_back(entry(*video, video->ResourceURL, video->ResourceProxyURL));
    }
  } else if (audio) {
    if (const auto* v = default_variant(*audio)) out.push_back(entry(*audio, v->AudioURL, v->AudioProxyURL));
    else out.push_back(entry(*audio, audio->ResourceURL, audio->ResourceProxyURL));
  } else if (const garden::Media* m = image ? image : file) {
    out.push_back(entry(*m, m->ResourceURL, m->ResourceProxyURL));
  }
  std::erase_if(out, [](const types::FileURL& f) { return f.URL.empty(); });
  return out;
}

std::optional<garden::Media> FirstMediaForEvent(const garden::Post& post) {
  for (const char* type : {"video", "live", "audio", "image", "file"}) {
    for (const auto& m : post.Medias) {
      if (m.MediaType == type) return m;
    }
  }
  return std::nullopt;
}

bool IsGotoURL(std::string_view url) {
  auto u = urlx::Parse(url);
  if (!u || u->Path.find("analyse/goto") == std::string::npos) return false;
  std::string j = urlx::QueryValue(u->RawQuery, "j");
  return j == "1" || j == "t" || j == "T" || j == "TRUE" || j == "true" || j == "True";
}

std::string ManifestExtForOutput(std::string_view t) {
  if (t == "audio") return ".m4a";
  if (t == "image") return ".jpg";
  if (t == "video") return ".mp4";
  return "";
}

std::string DefaultExtForOutput(std::string_view t) {
  if (t == "audio") return ".mp3";
  if (t == "image") return ".jpg";
  if (t == "video") return ".mp4";
  return "";
}

std::string ExtFromURLPath(std::string_view url) {
  std::string path = URLPath(url);
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return path.substr(dot);
}

bool IsConvertibleImageExt(std::string_view ext) {
  for (std::string_view e : {".heic", ".heics", ".hif", ".heif", ".heifs", ".avif", ".webp"}) {
    if (ext == e) return true;
  }
  return false;
}

bool needsConversion(std::string_view output_type, bool is_m3u8, size_t files, std::string_view file_ext) {
  const bool skip = output_type == "image" && !is_m3u8 && files == 1 && !file_ext.empty() && !IsConvertibleImageExt(file_ext);
  return !skip;
}

std::string VideoTargetExt(std::string_view ext) {
  std::string e = stringx::AsciiLower(ext);
  if (e == ".flv" || e == ".f4v" || e == ".m4s" || e == ".m3u8") return ".mp4";
  if (e == ".mp4" || e == ".webm" || e == ".mkv") return std::string(ext);
  return ".mkv";
}

std::map<std::string, std::string> WithDefaultUserAgent(std::map<std::string, std::string> headers) {
  for (const auto& [k, v] : headers) {
    if (stringx::AsciiLower(k) == "user-agent") return headers;
  }
  headers["User-Agent"] =
      "Mozilla/5.0 (Linux; Android 10; OXF-AN10) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/80.0.3987.117 Mobile "
      "Safari/537.36";
  return headers;
}

}  // namespace corvida::downloader
