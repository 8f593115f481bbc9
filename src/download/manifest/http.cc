#include "download/manifest/http.h"

#include <charconv>

#include "core/contextx.h"
#include "core/logging.h"
#include "download/manifest/fetch.h"
#include "net/http_client.h"

namespace corvida::download::manifest {
namespace {

// Bodies up to this size are read to the end so the connection stays reusable.
constexpr int64_t kSmallBody = 64 * 1024;

const Error& ErrStopBody() {
  static const Error e = Error::New("body not needed");
  return e;
}

}  // namespace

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
