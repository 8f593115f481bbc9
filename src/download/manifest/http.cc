#include "download/manifest/http.h"

#include <cctype>
#include <charconv>

#include "core/contextx.h"
#include "core/logging.h"
#include "core/stringx.h"
#include "download/manifest/dash.h"
#include "download/manifest/fetch.h"
#include "download/manifest/hls.h"
#include "net/http_client.h"

namespace corvida::download::manifest {
namespace {

// Bodies up to this size are read to the end so the connection stays reusable.
constexpr int64_t kSmallBody = 64 * 1024;

const Error& ErrStopBody() {
  static const Error e = Error::New("body not needed");
  return e;
}

// The first bytes of `url` (a Range request; at most kSniffBytes are read,
// whatever the server sends). Empty when they cannot be had.
std::string ReadPrefix(const Context& ctx, const std::string& url, const Header& headers) {
  net::httpx::Request req;
  req.url = url;
  req.headers = headers;
  req.headers.Set("Range", fmt::format("bytes=0-{}", kSniffBytes - 1));
  std::string prefix;
  bool ok = false;
  net::httpx::Handlers h;
  h.on_response = [&](const net::httpx::Response& r) -> Status {
    ok = r.status == 200 || r.status == 206;
    return ok ? Status{} : Fail(ErrStopBody());
  };
  h.on_data = [&](std::string_view chunk) -> Status {
    prefix.append(chunk.substr(0, kSniffBytes - prefix.size()));
    return prefix.size() >= kSniffBytes ? Fail(ErrStopBody()) : Status{};
  };
  (void)net::httpx::Default().Do(ctx, req, h);
  return ok ? prefix : std::string();
}

// Whether the resource behind a probe is a playlist or an MPD.
std::string_view SniffType(const Context& ctx, const std::string& url, const Header& headers,
                           const ResponseHeader& rh) {
  const std::string content_type = stringx::AsciiLower(rh.Header.Get("Content-Type"));
  if (auto t = TypeFromContentType(content_type); !t.empty()) return t;
  if (auto t = TypeFromPrefix(rh.Prefix); !t.empty()) return t;
  // The probe's bytes are conclusive when they are the whole body or
  // enough of it, or when they cannot begin a text document.
  const bool whole = rh.StatusCode == 200 && static_cast<int64_t>(rh.Prefix.size()) == rh.ContentLength;
  if (whole || rh.Prefix.size() >= 64) return {};
  if (!rh.Prefix.empty()) {
    const auto c = static_cast<unsigned char>(rh.Prefix.front());
    if (c != '#' && c != '<' && c != 0xEF && !std::isspace(c)) return {};
  } else if (rh.ContentLength >= 0 && (rh.StatusCode != 200 || rh.ContentLength <= kSmallBody)) {
    return {};  // the probe read the body and there was none
  }
  if (content_type.starts_with("video/") || content_type.starts_with("audio/") ||
      content_type.starts_with("image/")) {
    return {};
  }
  int64_t total = rh.ContentLength;
  if (const std::string cr = rh.Header.Get("Content-Range"); rh.StatusCode == 206) {
    total = -1;
    if (auto slash = cr.rfind('/'); slash != std::string::npos) {
      std::string_view t = std::string_view(cr).substr(slash + 1);
      std::from_chars(t.data(), t.data() + t.size(), total);
    }
  }
  if (total > static_cast<int64_t>(kMaxDocumentSize)) return {};
  return TypeFromPrefix(ReadPrefix(ctx, url, headers));
}

}  // namespace

std::string_view TypeFromContentType(std::string_view content_type) {
  std::string ct = stringx::AsciiLower(content_type.substr(0, content_type.find(';')));
  while (!ct.empty() && std::isspace(static_cast<unsigned char>(ct.back()))) ct.pop_back();
  while (!ct.empty() && std::isspace(static_cast<unsigned char>(ct.front()))) ct.erase(0, 1);
  if (ct == "application/vnd.apple.mpegurl" || ct == "application/x-mpegurl" || ct == "audio/mpegurl" ||
      ct == "audio/x-mpegurl") {
    return kTypeHLS;
  }
  if (ct == "application/dash+xml") return kTypeDASH;
  return {};
}

std::string_view TypeFromPrefix(std::string_view p) {
  if (p.starts_with("\xEF\xBB\xBF")) p.remove_prefix(3);
  auto skip_space = [&] {
    while (!p.empty() && std::isspace(static_cast<unsigned char>(p.front()))) p.remove_prefix(1);
  };
  skip_space();
  if (p.starts_with("#EXTM3U")) return kTypeHLS;
  // The XML declaration, processing instructions and comments before the root.
  for (int guard = 0; guard < 16; ++guard) {
    if (p.starts_with("<?")) {
      auto end = p.find("?>");
      if (end == std::string_view::npos) return {};
      p.remove_prefix(end + 2);
    } else if (p.starts_with("<!--")) {
      auto end = p.find("-->");
      if (end == std::string_view::npos) return {};
      p.remove_prefix(end + 3);
    } else {
      break;
    }
    skip_space();
  }
  if (!p.starts_with("<")) return {};
  p.remove_prefix(1);
  // "<MPD" or a prefixed "<dash:MPD".
  auto end = p.find_first_of(" \t\r\n/>");
  std::string_view name = p.substr(0, end);
  if (auto colon = name.find(':'); colon != std::string_view::npos) name.remove_prefix(colon + 1);
  return name == "MPD" && end != std::string_view::npos ? kTypeDASH : std::string_view();
}

int64_t AutoChunkSize(int64_t total) {
  if (total < 50 * kMiB) return 2 * kMiB;
  if (total < 200 * kMiB) return 5 * kMiB;
  if (total < 1000 * kMiB) return 10 * kMiB;
  if (total < 2000 * kMiB) return 20 * kMiB;
  return 50 * kMiB;
}

std::vector<Segment> SplitHTTPSegments(const std::string& url, int64_t total) {
  std::vector<Segment> out;
  const int64_t chunk = AutoChunkSize(total);
  for (int64_t off = 0; off < total; off += chunk) {
    Segment s;
    s.URI = url;
    s.Offset = off;
    s.Length = std::min(chunk, total - off);
    s.Duration = -1;
    out.push_back(std::move(s));
  }
  return out;
}

Result<ResponseHeader> GetHTTPResponseHeader(const Context& ctx, const std::string& url, const Header& headers) {
  if (auto s = CheckURL(url); !s) return Fail(Error::Wrap("create http request failed", s.error()));
  net::httpx::Request req;
  req.url = url;
  req.headers = headers;
  req.headers.Set("Range", "bytes=0-0");
  ResponseHeader out;
  net::httpx::Handlers h;
  h.on_response = [&](const net::httpx::Response& r) -> Status {
    out.Header = r.headers;
    out.ContentLength = r.content_length;
    out.StatusCode = r.status;
    if (r.content_length < 0 || r.content_length > kSmallBody) return Fail(ErrStopBody());
    return {};
  };
  h.on_data = [&](std::string_view chunk) -> Status {
    if (out.Prefix.size() < kSniffBytes) out.Prefix.append(chunk.substr(0, kSniffBytes - out.Prefix.size()));
    return {};
  };
  auto resp = net::httpx::Default().Do(ctx, req, h);
  if (!resp && !resp.error().SameAs(ErrStopBody())) {
    logging::Warn("获取header失败", {{"url", url}, {"err", resp.error()}});
    return Fail(WrapHTTPError(ctx, resp.error()));
  }
  if (out.StatusCode < 200 || out.StatusCode > 299) return Fail(StatusError(out.StatusCode));
  return out;
}

Result<Manifest> ParseHTTP(const Context& ctx, const std::string& url, const Header& headers) {
  ResponseHeader rh;
  if (auto cached = contextx::GetCacheValueFromContext<ResponseHeader>(ctx, GetURLRangeRespCacheKey(url))) {
    rh = *cached;
  } else {
    auto probed = GetHTTPResponseHeader(ctx, url, headers);
    if (!probed) return Fail(probed.error());
    rh = std::move(*probed);
  }
  if (auto t = SniffType(ctx, url, headers, rh); t == kTypeHLS) {
    return ParseHLS(ctx, url, headers);
  } else if (t == kTypeDASH) {
    return ParseDASH(ctx, url, headers);
  }
  Manifest m;
  m.Type = std::string(kTypeHTTP);
  m.BaseURL = url;
  m.MediaType = std::string(kMediaVideo);
  Segment whole;
  whole.URI = url;
  whole.Duration = -1;
  if (rh.ContentLength <= 0) {
    m.IsLive = true;
    m.Segments.push_back(std::move(whole));
    return m;
  }
  const bool ranges = rh.StatusCode == 206 || (rh.ContentLength == 1 && rh.Header.Get("Accept-Ranges") == "bytes");
  if (ranges) {
    const std::string cr = rh.Header.Get("Content-Range");
    int64_t total = 0;
    bool known = false;
    if (auto slash = cr.rfind('/'); slash != std::string::npos) {
      std::string_view t = std::string_view(cr).substr(slash + 1);
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), total);
      known = ec == std::errc() && p == t.data() + t.size() && total > 0;
      if (!known) {
        logging::Warn("failed to parse content range",
                      {{"Content-Range=", cr}, {"err=", ec == std::errc() ? std::string("invalid total") : std::string("invalid syntax")}});
      }
    }
    if (known) {
      m.Segments = SplitHTTPSegments(url, total);
      return m;
    }
    // The total is unknown ("*" or no Content-Range): the content length is
    // that of the probe range, not of the resource, so fetch it whole.
    m.Segments.push_back(std::move(whole));
    return m;
  }
  whole.Offset = 0;
  whole.Length = rh.ContentLength;
  m.Segments.push_back(std::move(whole));
  return m;
}

}  // namespace corvida::download::manifest
