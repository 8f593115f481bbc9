#include "extract/direct.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "core/io.h"
#include "core/logging.h"
#include "core/media.h"
#include "core/stringx.h"
#include "core/urlx.h"
#include "net/http_client.h"

namespace corvida::extract {
namespace {

// Some hosts refuse clients that do not look like a browser.
constexpr const char kProbeUserAgent[] =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36";

// The media type without parameters, lower case, trimmed.
std::string BareType(std::string_view content_type) {
  std::string t = stringx::AsciiLower(content_type.substr(0, content_type.find(';')));
  const auto first = t.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  t.erase(0, first);
  t.erase(t.find_last_not_of(" \t") + 1);
  return t;
}

// The extension of the last path segment, lower case, without dot.
std::string PathExt(std::string_view path) {
  std::string_view name = path.substr(path.find_last_of('/') + 1);
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return stringx::AsciiLower(name.substr(dot + 1));
}

bool IsHLSType(const std::string& t) {
  return t == "application/vnd.apple.mpegurl" || t == "application/x-mpegurl" || t == "audio/mpegurl" ||
         t == "audio/x-mpegurl";
}

bool IsDASHType(const std::string& t) { return t == "application/dash+xml" || t == "video/vnd.mpeg.dash.mpd"; }

// "video" or "audio" for a media file extension, "" otherwise.
std::string KindOfExt(const std::string& ext) {
  if (ext == "ts" || ext == "m2ts" || ext == "mpd" || ext == "m3u8") return "video";
  std::string type = media::TypeByExtension(ext);
  return type == "video" || type == "audio" ? type : std::string();
}

// The total of "Content-Range: bytes 0-0/12345"; 0 when not given.
int64_t RangeTotal(std::string_view content_range) {
  const size_t slash = content_range.rfind('/');
  if (slash == std::string_view::npos) return 0;
  std::string_view total = content_range.substr(slash + 1);
  int64_t n = 0;
  auto [p, ec] = std::from_chars(total.data(), total.data() + total.size(), n);
  return ec == std::errc() && p == total.data() + total.size() && n > 0 ? n : 0;
}

// The file name of `path`, percent-decoded, without its extension.
std::string TitleFromPath(std::string_view path) {
  std::string name(path.substr(path.find_last_of('/') + 1));
  if (size_t dot = name.rfind('.'); dot != std::string::npos && dot > 0) name.resize(dot);
  // QueryValue decodes percent escapes; a literal "+" stays a "+".
  std::string escaped;
  for (char c : name) escaped += c == '+' ? std::string("%2B") : std::string(1, c);
  return urlx::QueryValue("n=" + escaped, "n");
}

// The head of one request: the final answer's status and headers, the body
// left unread (the transfer is stopped as soon as the answer arrives).
std::optional<net::httpx::Response> Head(const Context& ctx, const std::string& url, bool ranged_get) {
  net::httpx::Request req;
  req.method = ranged_get ? "GET" : "HEAD";
  req.url = url;
  req.headers.Set("User-Agent", kProbeUserAgent);
  if (ranged_get) req.headers.Set("Range", "bytes=0-0");
  std::optional<net::httpx::Response> got;
  net::httpx::Handlers h;
  h.on_response = [&got](const net::httpx::Response& r) -> Status {
    got = r;
    return Fail(Error::New("probe: head received"));  // stop before the body
  };
  (void)net::httpx::Default().Do(ctx, req, h);
  return got;
}

// Playlists read to tell a single stream from a choice of qualities.
constexpr size_t kMaxPlaylistRead = 256 * 1024;

// True when the playlist at `url` offers a choice the extractor lists as
// qualities: an HLS master (variant streams) or any DASH manifest (whose
// representations are the qualities). An HLS media playlist is one stream.
// A playlist that cannot be read counts as a choice: the usual extraction
// then reports what is wrong with it.
bool OffersVariants(const Context& ctx, const std::string& url, std::string_view path, const std::string& content_type) {
  const std::string type = BareType(content_type);
  if (IsDASHType(type) || PathExt(path) == "mpd") return true;
  net::httpx::Request req;
  req.url = url;
  req.headers.Set("User-Agent", kProbeUserAgent);
  std::string head;
  int status = 0;
  net::httpx::Handlers h;
  h.on_response = [&status](const net::httpx::Response& r) -> Status {
    status = r.status;
    return {};
  };
  h.on_data = [&head](std::string_view chunk) -> Status {
    head.append(chunk.substr(0, kMaxPlaylistRead - std::min(kMaxPlaylistRead, head.size())));
    if (head.size() >= kMaxPlaylistRead) return Fail(Error::New("probe: enough of the playlist"));
    return {};
  };
  (void)net::httpx::Default().Do(ctx, req, h);
  if (status < 200 || status > 299 || head.empty()) return true;
  if (head.find("<MPD") != std::string::npos) return true;
  return head.find("#EXT-X-STREAM-INF") != std::string::npos;
}

}  // namespace

std::optional<DirectMediaInfo> ClassifyDirectMedia(int status, std::string_view content_type, std::string_view path,
                                                   int64_t content_length) {
  if (status < 200 || status > 299) return std::nullopt;
  const std::string type = BareType(content_type);
  const std::string ext = PathExt(path);
  DirectMediaInfo info;
  if (IsHLSType(type) || IsDASHType(type)) {
    info.Kind = "video";
    info.Manifest = true;
    info.Ext = "mp4";  // what the playlist is downloaded into
    return info;
  }
  if (type == "text/html" || type == "application/xhtml+xml") return std::nullopt;
  std::string kind;
  if (type.starts_with("video/")) kind = "video";
  else if (type.starts_with("audio/")) kind = "audio";
  else kind = KindOfExt(ext);
  if (kind.empty()) return std::nullopt;
  info.Kind = kind;
  if (ext == "m3u8" || ext == "mpd") {
    info.Manifest = true;
    info.Ext = "mp4";
    return info;
  }
  info.Ext = !ext.empty() && !KindOfExt(ext).empty() ? ext : media::ExtensionByMimeType(type);
  if (!info.Ext.empty() && info.Ext[0] == '.') info.Ext.erase(0, 1);
  if (info.Ext.empty()) info.Ext = kind == "audio" ? "m4a" : "mp4";
  info.Size = content_length > 0 ? content_length : 0;
  return info;
}

garden::Post DirectMediaPost(std::string_view url, const DirectMediaInfo& info) {
  auto parts = urlx::Parse(url);
  garden::Post post;
  post.Title = TitleFromPath(parts ? parts->Path : std::string());
  post.PostURL = std::string(url);
  garden::Media m = info.Kind == "audio" ? garden::NewAudioMedia(url, "") : garden::NewVideoMedia(url, "");
  m.ResourceURLType = "resource";
  garden::MediaVariant v;
  v.IsDefault = true;
  if (info.Kind == "audio") {
    v.AudioURL = std::string(url);
    v.AudioExt = info.Ext;
    v.AudioFilesize = info.Size;
  } else {
    v.VideoURL = std::string(url);
    v.VideoExt = info.Ext;
    v.VideoFilesize = info.Size;
  }
  m.Variants.push_back(std::move(v));
  post.Medias.push_back(std::move(m));
  return post;
}

std::optional<garden::Post> ProbeDirectMedia(const Context& parent, std::string_view url) {
  auto parts = urlx::Parse(url);
  if (!parts || (parts->Scheme != "http" && parts->Scheme != "https") || parts->Host.empty()) return std::nullopt;
  auto [ctx, cancel] = Context::WithTimeout(parent, kDirectProbeTimeout);
  const std::string link(url);
  auto head = Head(ctx, link, false);
  // A server that will not answer HEAD is asked for the first byte instead.
  if (head && head->status >= 400 && !ctx.Done()) head = Head(ctx, link, true);
  cancel.Cancel();
  if (!head) return std::nullopt;
  int64_t size = head->status == 206 ? RangeTotal(head->headers.Get("Content-Range")) : head->content_length;
  auto info = ClassifyDirectMedia(head->status, head->headers.Get("Content-Type"), parts->Path, size);
  if (!info) return std::nullopt;
  if (info->Manifest) {
    auto [pctx, pcancel] = Context::WithTimeout(parent, kDirectProbeTimeout);
    const bool choice = OffersVariants(pctx, link, parts->Path, head->headers.Get("Content-Type"));
    pcancel.Cancel();
    if (choice) return std::nullopt;
  }
  logging::Info("直链媒体，跳过页面提取", {{"url", link}, {"kind", info->Kind}, {"size", info->Size}});
  return DirectMediaPost(url, *info);
}

}  // namespace corvida::extract
