#pragma once
// A media origin for download tests, on top of HttpTestServer: serves files
// from memory with byte ranges (206 + Content-Range, Accept-Ranges), and
// injects faults per path: a status override, a body cut after N bytes (the
// connection closes short of its Content-Length), a stall before the body,
// ignoring Range (200 with the whole file), no Content-Length at all, a
// per-request rate cap, or a status with Retry-After. Every request is
// counted, its Range header recorded, and the body bytes handed out summed.
// Thread-safe.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/http_test_server.h"

namespace corvida::testing {

struct OriginFault {
  int status = 0;               ///< answer with this status and an empty body (0: none)
  int64_t truncate_after = -1;  ///< send only this many body bytes, then close
  /// Wait before the body (ends early when the server stops); with `status`,
  /// wait before answering (keep it short: the server's stop waits for it).
  std::chrono::milliseconds stall{0};
  /// With `stall`: send this many body bytes first, then stall, then the rest.
  int64_t stall_after = 0;
  bool ignore_range = false;    ///< answer 200 with the whole file even to a Range request
  bool no_length = false;       ///< no Content-Length: the body ends when the connection closes
  /// Only requests whose Range starts at this byte get the fault; -1: any request.
  int64_t range_start = -1;
  /// How many of the next requests of the path get the fault; -1: every one.
  int times = -1;
  /// Body bytes per second of each response (paced by sleeping; each
  /// connection carries one response at a time); 0: full speed.
  int64_t rate = 0;
  /// With `status`: the Retry-After header's value ("" for none).
  std::string retry_after{};
  /// Only requests of this method get the fault ("HEAD", "GET"); empty: any.
  std::string method{};
  /// Only requests whose query contains this text get the fault (a revoked
  /// token, say); empty: any.
  std::string query{};
};

class OriginServer {
 public:
  OriginServer();
  ~OriginServer();
  OriginServer(const OriginServer&) = delete;
  OriginServer& operator=(const OriginServer&) = delete;

  /// Serves `body` at `path` (the path without query; queries are ignored).
  void SetFile(const std::string& path, std::string body, std::string content_type = "application/octet-stream");
  /// Serves the files under `dir` at `prefix` + "/" + their relative path,
  /// read from disk at each request (for media a tool writes during the
  /// test, such as a live playlist). Content types by extension.
  void ServeDirectory(const std::string& prefix, std::filesystem::path dir);
  /// Removes the file: the path answers 404.
  void RemoveFile(const std::string& path);
  /// Replaces the faults of `path` with `fault`.
  void SetFault(const std::string& path, OriginFault fault);
  /// Adds a fault to those of `path`; a request gets the first that matches.
  void AddFault(const std::string& path, OriginFault fault);
  void ClearFault(const std::string& path);

  /// "http://127.0.0.1:<port>" + path.
  std::string URL(std::string_view path = "") const;
  /// Requests received for `path` (any query) so far.
  int RequestCount(const std::string& path) const;
  /// The Range headers of those requests, in order ("" for none).
  std::vector<std::string> Ranges(const std::string& path) const;
  /// Every request, in order.
  std::vector<HttpRequest> Requests() const;
  /// Body bytes handed out for `path` (what a cut or rate-capped body sent).
  int64_t BytesServed(const std::string& path) const;
  /// The most rate-capped bodies that were being sent at the same time.
  int MaxConcurrent() const;
  /// Connections accepted so far.
  int Connections() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::unique_ptr<HttpTestServer> server_;
};

}  // namespace corvida::testing
