/*
 * Measures what a download will amount to before it starts, using GET requests that are dropped
 * once the response headers arrive. A single resource is measured by its Content-Length. A
 * manifest is measured by its segment durations when it has some, otherwise by up to eight workers
 * probing the segments in parallel. Those workers share an index, a running total and a count of
 * zero lengths, and the first failure cancels the rest. Transport failures pass through one
 * classifier, so both paths report the same error codes.
 */
#include <atomic>
#include <charconv>
#include <mutex>
#include <thread>

#include "core/errs.h"
#include "core/logging.h"
#include "core/records/client_codes.h"
#include "download/segment/client.h"
#include "net/http_client.h"
#include "task/retry.h"

namespace corvida::download::segment {
namespace {

constexpr int kProbeConcurrency = 8;
// Covers one whole probe including its retries, because the deadline is set outside the retry
// loop.
constexpr auto kProbeTimeout = std::chrono::seconds(10);

// A private marker that on_response returns to break off the transfer; HeadersOf takes it back
// out, so callers do not see it.
const Error& ErrHeadersOnly() {
  static const Error e = Error::New("headers only");
  return e;
}

// Tells a connection the server closed early from other read failures, by the transport's wording.
// A time-out is excluded even when it happened while reading. The manifest probe retries on this
// kind of failure alone.
bool IsEndOfStream(const Error& err) {
  for (Error e = err; e; e = e.Unwrap()) {
    if (auto* n = e.AsNetOp(); n && n->Op == "read" && !n->Timeout) {
      const std::string t = e.Text();
      return t.find("transfer closed") != std::string::npos || t.find("Empty reply") != std::string::npos;
    }
  }
  return false;
}

// GET `url`, keeping only the final response's status and headers.
Result<net::httpx::Response> HeadersOf(const Context& ctx, const std::string& url, const Header& headers) {
  net::httpx::Request req;
  req.url = url;
  req.headers = headers;
  net::httpx::Response got;
  net::httpx::Handlers h;
  h.on_response = [&](const net::httpx::Response& r) -> Status {
    got = r;
    return Fail(ErrHeadersOnly());
  };
  auto resp = net::httpx::Default().Do(ctx, req, h);
  // The marker means the headers were captured as intended; any other error is a real failure.
  if (!resp && !resp.error().SameAs(ErrHeadersOnly())) return Fail(resp.error());
  return got;
}

// The order matters: proxy causes are tested first, so a proxy time-out is not reported as a plain
// request time-out. An empty result means no class fits, and callers then fall back to the network
// error.
Error ClassifyTransport(const Context& ctx, const Error& err, const std::string& proxy) {
  if (errs::IsProxyError(err)) return NewJSError(codes::kProxyError).Wrap(err);
  if (errs::IsProxyTimeout(err, proxy)) return NewJSError(codes::kProxyTimeoutError).Wrap(err);
  if (err.Is(ErrDeadlineExceeded()) || ctx.Cause().Is(ErrDeadlineExceeded())) {
    return NewJSError(codes::kRequestTimeoutError).Wrap(err);
  }
  if (auto refused = errs::ConnectFailure(err)) return refused->Wrap(err);
  return {};
}

}  // namespace

Result<Header> GetHeader(const Context& ctx, const Request& req) {
  auto resp = HeadersOf(ctx, req.URL, req.Header);
  if (!resp) {
    if (Error e = ClassifyTransport(ctx, resp.error(), req.Proxy)) return Fail(e);
    logging::Warn("获取header失败", {{"url", req.URL}, {"err", resp.error()}});
    return Fail(NewJSError(codes::kNetworkError).Wrap(resp.error()));
  }
  if (resp->status >= 200 && resp->status <= 299) return resp->headers;
  if (resp->status == 407) return Fail(manifest::StatusError(407));
  logging::Warn("获取链接header状态码异常", {{"statusCode", resp->status}});
  return Fail(manifest::StatusError(resp->status));
}

Result<int64_t> GetContentLength(const Context& ctx, const Request& req) {
  auto h = GetHeader(ctx, req);
  if (!h) return Fail(h.error());
  const std::string cl = h->Get("Content-Length");
  int64_t v = 0;
  auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), v);
  // The whole value must be a number: "1024" gives 1024, while "1024 bytes" stops the parse early
  // and gives 0, the same as a missing header.
  if (cl.empty() || ec != std::errc() || p != cl.data() + cl.size()) return int64_t{0};
  return v;
}

Result<int64_t> Client::GetContentLength(const Context& ctx, const Request& req) const {
  auto [tctx, cancel] = Context::WithTimeout(ctx, kProbeTimeout);
  // The qualifier is needed: a bare name would find this member function and recurse.
  auto n = segment::GetContentLength(tctx, req);
  cancel.Cancel();
  if (!n) {
    if (n.error().Is(ErrDeadlineExceeded())) return Fail(NewJSError(codes::kRequestTimeoutError).Wrap(n.error()));
    // GetHeader has no case of its own for a cancellation, so it is picked out of the error chain
    // here.
    if (n.error().Is(ErrCanceled())) return Fail(NewJSError(codes::kDownloadCanceledError).Wrap(n.error()));
  }
  return n;
}

ManifestContentLength Client::GetManifestContentLength(const Context& ctx, const Request& req, int64_t default_length,
                                                       const manifest::Manifest& m) const {
  ManifestContentLength out;
  manifest::DownloadResult dl = m.ToDownloadSegments();
  out.Segments = std::move(dl.Segments);
  out.DecryptConfig = std::move(dl.DecryptConfig);

  bool has_duration = false;
  for (const manifest::Segment& s : out.Segments) has_duration = has_duration || s.Duration > 0;
  if (has_duration) {
    // Each duration is cut to whole seconds before adding, so 9.6 and 9.6 give 18, not 19. The
    // total is then in seconds, not bytes.
    for (const manifest::Segment& s : out.Segments) out.Total += static_cast<int64_t>(s.Duration);
    return out;
  }

  auto [gctx, gcancel] = Context::WithCancel(ctx);
  std::mutex mu;
  Error first_err;  // guarded by mu
  std::atomic<int64_t> total{0};
  std::atomic<int> zero_count{0};
  std::atomic<size_t> next{0};
  // Probes one segment and adds its length to the total. Unlike GetContentLength, a malformed
  // length is an error here, while a missing one counts as zero.
  auto probe_one = [&](manifest::Segment& s) -> Status {
    auto [pctx, pcancel] = Context::WithTimeout(gctx, kProbeTimeout);
    auto resp = task::Retry(
        pctx, 1,
        [&](const Context& c) -> Result<net::httpx::Response> { return HeadersOf(c, s.URI, req.Header); },
        task::WithShouldStop([](const Error& err, int) { return !IsEndOfStream(err); }));
    pcancel.Cancel();
    if (!resp) {
      if (Error e = ClassifyTransport(pctx, resp.error(), req.Proxy)) return Fail(e);
      return Fail(NewJSError(codes::kNetworkError).Wrap(resp.error()));
    }
    if (resp->status < 200 || resp->status > 299) return Fail(manifest::StatusError(resp->status));
    const std::string cl = resp->headers.Get("Content-Length");
    int64_t v = 0;
    if (!cl.empty()) {
      auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), v);
      if (ec != std::errc() || p != cl.data() + cl.size()) return Failf("get content length failed");
      s.Length = v;
    }
    if (v == 0) zero_count.fetch_add(1);
    total.fetch_add(v);
    return {};
  };
  auto worker = [&] {
    for (;;) {
      // Each index is handed out once, so a worker writes its segment's Length without a lock.
      const size_t i = next.fetch_add(1);
      // The third zero length stops new probes; those already running still finish and add to the
      // total.
      if (i >= out.Segments.size() || gctx.Done() || zero_count.load() > 2) return;
      if (auto st = probe_one(out.Segments[i]); !st) {
        {
          std::lock_guard lk(mu);
          // Workers cancelled by the first failure fail too, and their errors must not replace the
          // cause.
          if (!first_err) first_err = st.error();
        }
        gcancel.Cancel(st.error());
        return;
      }
    }
  };
  {
    // Leaving this block joins the threads, so the results below are read with no worker running.
    std::vector<std::jthread> threads;
    const size_t n = std::min<size_t>(kProbeConcurrency, out.Segments.size());
    for (size_t i = 0; i < n; ++i) threads.emplace_back(worker);
  }
  gcancel.Cancel();
  if (first_err) {
    logging::Error("获取m3u8文件长度失败", {{"err", first_err}});
    out.Total = default_length;
    out.Err = first_err;
    return out;
  }
  out.Total = total.load();
  if (out.Total == 0) {
    logging::Warn("无法获取m3u8总长度，使用默认值", {{"defaultLength", default_length}, {"zeroCount", zero_count.load()}});
    out.Total = default_length;
  }
  return out;
}

}  // namespace corvida::download::segment
