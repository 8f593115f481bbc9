#pragma once
// A scripted HTTP/1.1 server on 127.0.0.1 for tests: each request goes to a
// handler that answers with a status, headers and a body, or streams the
// body itself (to stall, trickle or cut it). Every request is recorded.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvida::testing {

struct HttpRequest {
  std::string method;
  std::string target;  ///< path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  /// The first value of a header (case-insensitive name), or "".
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

/// Where a streaming handler writes its body.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  /// False once the client has gone away or the server is stopping.
  virtual bool Write(std::string_view data) = 0;
  /// Waits; false (early) when the server is stopping.
  virtual bool Sleep(std::chrono::milliseconds d) = 0;
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  /// When set, produces the body after the headers instead of `body`; the
  /// length is `stream_length` when >= 0, else the connection is closed after it.
  std::function<void(BodyStream&)> stream;
  int64_t stream_length = -1;
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

class HttpTestServer {
 public:
  explicit HttpTestServer(HttpHandler handler);
  ~HttpTestServer();  ///< stops and joins every connection
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  uint16_t port() const;
  /// "http://127.0.0.1:<port>" + path.
  std::string URL(std::string_view path = "") const;
  /// The requests received so far, in order.
  std::vector<HttpRequest> Requests() const;
  /// Connections accepted so far.
  int Connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// A TCP port on 127.0.0.1 that was free a moment ago (for programs that
/// need a port on their command line).
uint16_t PickFreePort();
/// Waits until something accepts connections on 127.0.0.1:port; false after `limit`.
bool WaitForPort(uint16_t port, std::chrono::milliseconds limit);

}  // namespace corvida::testing
