#pragma once
// The page bridge: HTTP + WebSocket on 127.0.0.1 with a random port and a
// per-launch token. It serves the embedded page, the bound methods
// (POST /bridge/call), the two-way event stream (GET /bridge/events), the
// constant sets (GET /bridge/constants) and hands every other request to
// the fallback router. Only the page Corvida opened may use it: every request
// but the static assets needs the token, Host must be the bridge's own
// address, a foreign Origin is refused, and no CORS headers are sent.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/events.h"
#include "shell/bindings.h"
#include "shell/http_types.h"

namespace corvida::shell {

struct StaticAsset {
  std::string_view content;
  std::string content_type;
};

struct BridgeOptions {
  std::string token;                ///< random per launch; never logged
  uint16_t port = 0;                ///< 0: any free port
  const Bindings* bindings = nullptr;
  /// Events emitted here reach every connected page.
  EventBus* to_page = nullptr;
  /// Events the page sends are emitted here.
  EventBus* from_page = nullptr;
  nlohmann::json constants = nlohmann::json::object();
  /// The embedded page: path ("/index.html") → asset, or nullopt.
  std::function<std::optional<StaticAsset>(std::string_view path)> assets;
  /// Requests that are neither assets nor bridge endpoints (token already checked).
  std::function<HttpResponse(const HttpRequest&)> fallback;
  /// The context bound methods run under.
  Context ctx;
  /// Runs (on the I/O thread) each time a page opens its event stream.
  std::function<void()> on_page_connected;

  // Limits. Every connection is served on one I/O thread; bound methods and
  // the fallback run on a small pool, since they may block.
  /// Open connections (HTTP and event streams) at most; one more is closed at once.
  size_t max_connections = 64;
  /// Time for a request's header to arrive once its first byte has.
  std::chrono::milliseconds header_timeout{std::chrono::seconds(10)};
  /// Time a connection may wait for the next request, a body or a slow reader.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
  /// Largest request body (calls, forms) and event-stream frame from the page.
  size_t max_body_bytes = 1024 * 1024;
  /// Frames waiting for a page's event stream, in bytes; a page further behind is dropped.
  size_t max_queued_event_bytes = 8 * 1024 * 1024;
  /// Threads running bound methods and the fallback.
  size_t handler_threads = 8;
};

class BridgeServer {
 public:
  /// Binds 127.0.0.1 and starts serving on background threads.
  static Result<std::unique_ptr<BridgeServer>> Start(BridgeOptions opts);
  ~BridgeServer();  ///< stops
  BridgeServer(const BridgeServer&) = delete;
  BridgeServer& operator=(const BridgeServer&) = delete;

  uint16_t Port() const;
  /// "http://127.0.0.1:<port>/?token=<token>".
  std::string URL() const;
  /// Stops accepting, closes every connection and waits for the threads.
  void Stop();
  /// Connections open now (HTTP and event streams). Any thread.
  size_t OpenConnections() const;

  struct Impl;

 private:
  explicit BridgeServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

/// A random token of 32 lower-case letters and digits.
std::string NewBridgeToken();

}  // namespace corvida::shell
