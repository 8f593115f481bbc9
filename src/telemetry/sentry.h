#pragma once
// A small client of the Sentry protocol (no Debian package provides one):
// events are sent as envelopes to the envelope endpoint of the DSN's
// project, with the "X-Sentry-Auth" header, from a thread of the client's
// own. Events are sampled (0.7 by default), scrubbed by the caller, and
// queued in a bounded queue; Flush waits for the queue to drain.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/error.h"
#include "core/telemetry.h"
#include "net/http_client.h"

namespace corvida::telemetry {

/// "{scheme}://{public_key}@{host}[:port]/{path/}{project_id}".
struct SentryDSN {
  std::string scheme, public_key, host, path, project_id;

  /// Fails with "invalid DSN: <reason>".
  static Result<SentryDSN> Parse(std::string_view dsn);
  /// "{scheme}://{host}{path}/api/{project_id}/envelope/".
  std::string EnvelopeURL() const;
  /// The "X-Sentry-Auth" header value.
  std::string AuthHeader(std::string_view client) const;
};

struct SentryOptions {
  std::string dsn;
  std::string release;      ///< the program version
  std::string environment;  ///< "production" / "development"
  double sample_rate = 0.7; ///< share of events sent
  /// Uniform in [0, 1); a thread-safe default when null. Injectable for tests.
  std::function<double()> random;
  std::string os_name = "Linux";
  std::string os_version;
  size_t max_queue = 30;
  std::function<std::chrono::system_clock::time_point()> now;
  const net::httpx::Client* http = nullptr;  ///< the shared client when null
};

/// The JSON event the client sends for `event` (exported for tests).
nlohmann::json SentryEventJSON(const SentryEvent& event, const std::string& event_id, const SentryOptions& options,
                               const std::string& username, std::chrono::system_clock::time_point now);

/// Thread-safe.
class SentryClient {
 public:
  /// Fails when the DSN does not parse; an empty DSN gives a client that sends nothing.
  static Result<std::unique_ptr<SentryClient>> New(SentryOptions options);
  ~SentryClient();  ///< ends the sender; what is queued is dropped
  SentryClient(const SentryClient&) = delete;
  SentryClient& operator=(const SentryClient&) = delete;

  bool Enabled() const { return dsn_.has_value(); }
  /// Samples and queues the event (already scrubbed). Never blocks on the network.
  void Capture(const SentryEvent& event);
  /// The current user ("" when signed out).
  void SetUser(const std::string& username);
  /// Waits until every queued event was sent, up to `limit`; false on time-out.
  bool Flush(std::chrono::milliseconds limit);
  /// Drops everything queued.
  void Clear();

  size_t Sampled() const;  ///< events left out by the sample rate

 private:
  SentryClient(SentryOptions options, std::optional<SentryDSN> dsn);
  void Run();
  void Send(const std::string& event_id, const nlohmann::json& event);

  SentryOptions options_;
  std::optional<SentryDSN> dsn_;
  Context ctx_;
  Canceler cancel_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<std::string, nlohmann::json>> queue_;  // guarded by mu_
  bool sending_ = false;      // guarded by mu_
  bool stopping_ = false;     // guarded by mu_
  std::string user_;          // guarded by mu_
  size_t sampled_ = 0;        // guarded by mu_
  size_t dropped_ = 0;        // guarded by mu_
  std::thread sender_;
};

}  // namespace corvida::telemetry
