#pragma once
// The shared HTTP client of media, manifest, component and API downloads
// (libcurl). DNS answers and TLS sessions are shared by the process;
// connections are kept per calling thread, so a thread's next request to the
// same server reuses its connection. HTTP/2 is used where the server offers it.
//
// Every transfer:
//   - takes its proxy from the context (proxy.h),
//   - gives up connecting after 5 s and fails when no byte moves for 15 s,
//     however long the whole transfer takes (there is no overall time-out:
//     callers bound a transfer through the context's deadline),
//   - ends as soon as its context ends, with the context's error,
//   - streams the body to the caller in chunks; nothing is buffered whole.
//
// Transport failures are Error chains UrlOp{"Get", url} → NetOp{op, "tcp",
// remote, local, timeout} → libcurl's text, with op "dial", "proxyconnect",
// "read" or "write", so that errs::IsProxyError / IsProxyTimeout classify them.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/context.h"
#include "core/error.h"
#include "core/header.h"
#include "core/io.h"

namespace corvida::net::httpx {

/// Limits of one client. The defaults are the program's.
struct ClientOptions {
  std::chrono::milliseconds connect_timeout{5000};
  /// A transfer fails when no byte is received or sent for this long.
  std::chrono::milliseconds read_inactivity{15000};
  /// Pooled connections idle for longer are not reused.
  std::chrono::seconds max_idle{90};
};

struct Request {
  std::string method = "GET";  ///< GET, HEAD, POST, PUT, DELETE, ...
  std::string url;
  Header headers;               ///< sent as given; no Content-Type is added
  std::string body;             ///< a small request body (JSON); see `upload` for large ones
  io::Reader* upload = nullptr; ///< streamed request body instead of `body` (borrowed)
  int64_t upload_size = -1;     ///< the streamed body's length when known
  /// Ask for a compressed answer and decode it (API calls; never media, whose
  /// byte counts and ranges must stay those of the file).
  bool decompress = false;
  /// Follow up to 10 redirects; when false the first answer is final.
  bool follow_redirects = true;
};

struct Response {
  int status = 0;
  Header headers;           ///< of the final response, after redirects
  std::string url;          ///< the final URL
  int64_t content_length = -1;  ///< -1 when the server did not say
};

/// Receivers of one transfer; either may be null.
struct Handlers {
  /// Called once with the final response before its first body byte (or at
  /// the end when it has none). An error aborts the transfer and is returned unchanged.
  std::function<Status(const Response&)> on_response;
  /// Called with the body in order, chunk by chunk. An error aborts the
  /// transfer and is returned unchanged.
  std::function<Status(std::string_view)> on_data;
};

/// Performs requests through the shared caches. Thread-safe; a Client
/// holds only its limits, so any number may exist.
class Client {
 public:
  explicit Client(ClientOptions options = {}) : options_(options) {}

  /// Performs `req` (following up to 10 redirects) and streams the final
  /// response to `handlers`. Any status is a success at this level. Fails
  /// with a transport error chain, the context's error (wrapped in UrlOp)
  /// when the context ends, or a handler's error as is. Blocks the caller.
  Result<Response> Do(const Context& ctx, const Request& req, const Handlers& handlers) const;

  /// Do, writing the body to `body`.
  Result<Response> Do(const Context& ctx, const Request& req, io::Writer& body) const;

  /// Do, collecting the body (API answers, small documents). A body longer
  /// than `max_body` fails the transfer.
  Result<std::pair<Response, std::string>> Fetch(const Context& ctx, const Request& req, size_t max_body) const;

  const ClientOptions& options() const { return options_; }

 private:
  ClientOptions options_;
};

/// The process-wide client with the program's limits.
const Client& Default();

/// A GET through Default() with a copy of `headers`, body written to `body`.
Result<Response> Get(const Context& ctx, std::string_view url, const Header& headers, io::Writer& body);

/// "Get", "Post", ... : the operation name transport errors carry.
std::string OpName(std::string_view method);

}  // namespace corvida::net::httpx
