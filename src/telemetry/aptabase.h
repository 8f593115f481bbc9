#pragma once
// A client of the Aptabase event API: events are queued by the caller and
// POSTed in batches from a thread of the client's own, as a JSON array to
// "<endpoint>/api/v0/events" with the "App-Key" header.
//
// The queue is bounded: while the collector cannot be reached the oldest
// events are dropped (and counted in the log), so memory does not grow.
// Transport failures are only logged, with the prefix "Aptabase: ".

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "net/http_client.h"

namespace corvida::telemetry {

struct AptabaseOptions {
  std::string app_key;   ///< empty: nothing is queued or sent
  std::string endpoint;  ///< base URL of the collector; empty: nothing is queued or sent
  std::string app_version;
  std::string build_number = "1";
  bool debug = false;    ///< development builds: events are marked as debug
  std::string os_name = "Linux";
  std::string os_version;
  std::string locale;
  size_t max_queue = 500;
  size_t max_batch = 25;  ///< the most the event API takes in one request
  std::chrono::milliseconds flush_interval{std::chrono::seconds(5)};
  /// A failed batch is retried after flush_interval, doubling per failure up to this.
  std::chrono::milliseconds max_backoff{std::chrono::minutes(1)};
  /// A new session starts after this long without events.
  std::chrono::seconds session_timeout{std::chrono::hours(1)};
  /// The wall clock of event timestamps (injectable for tests).
  std::function<std::chrono::system_clock::time_point()> now;
  const net::httpx::Client* http = nullptr;  ///< the shared client when null
};

/// Thread-safe.
class AptabaseClient {
 public:
  explicit AptabaseClient(AptabaseOptions options);
  ~AptabaseClient();  ///< Stop with no time for a last flush
  AptabaseClient(const AptabaseClient&) = delete;
  AptabaseClient& operator=(const AptabaseClient&) = delete;

  /// False when the key or the endpoint is missing: Track then does nothing.
  bool Enabled() const { return enabled_; }
  /// Queues one event (props: an object of strings, numbers and booleans).
  /// Never blocks on the network.
  void Track(const std::string& name, const nlohmann::json& props);
  /// Drops everything queued (the user turned sharing off).
  void Clear();
  /// Sends what is queued, waiting up to `limit`, then ends the sender; a
  /// transfer still running then is cancelled. Later Track calls do nothing.
  void Stop(std::chrono::milliseconds limit);

  size_t Queued() const;
  /// Events dropped because the queue was full, since the start.
  size_t Dropped() const;

 private:
  void Run();
  // Sends one batch; true when the collector took it (or refused it for good).
  bool Send(const std::deque<nlohmann::json>& batch);
  std::string SessionID(std::chrono::steady_clock::time_point now);

  AptabaseOptions options_;
  bool enabled_ = false;
  Context ctx_;
  Canceler cancel_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<nlohmann::json> queue_;  // guarded by mu_
  size_t dropped_ = 0;                // guarded by mu_
  size_t dropped_logged_ = 0;         // guarded by mu_
  bool stopping_ = false;             // guarded by mu_
  bool sender_done_ = false;          // guarded by mu_
  std::string session_id_;            // guarded by mu_
  std::chrono::steady_clock::time_point last_event_{};  // guarded by mu_
  std::thread sender_;
};

}  // namespace corvida::telemetry
