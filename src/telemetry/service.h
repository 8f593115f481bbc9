#pragma once
// The reporter the program installs (core/telemetry.h): usage events go
// through the daily device event and the user properties to the analytics
// client, crash reports to the Sentry client, both cleaned of secrets first
// and both stopped at once when the user turns usage sharing off.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/telemetry.h"
#include "telemetry/aptabase.h"
#include "telemetry/scrub.h"
#include "telemetry/sentry.h"
#include "telemetry/usage.h"

namespace corvida::storage {
class ConfigStorage;
class KVStorage;
class MachineStorage;
}  // namespace corvida::storage

namespace corvida::telemetry {

struct ServiceParts {
  std::unique_ptr<AptabaseClient> analytics;  ///< null: no usage events
  std::unique_ptr<SentryClient> crashes;      ///< null: no crash reports
  /// `send` is the analytics client; `username` defaults to the current user.
  UsagePorts usage;
  /// Values to hide from every report (see SetSecrets).
  std::vector<std::string> secrets;
  bool sharing = true;  ///< the user's choice at start
  std::string user;     ///< the stored user name at start
};

/// Thread-safe; never blocks a caller on the network and never throws.
class TelemetryService : public Reporter {
 public:
  explicit TelemetryService(ServiceParts parts);

  void TrackEvent(const std::string& name, const nlohmann::json& props) override;
  void CaptureException(const Error& err) override;
  void CaptureMessage(const std::string& message) override;
  void CaptureEvent(const SentryEvent& event) override;
  void SetUser(const std::string& username) override;
  /// Off drops what is queued and stops both clients from taking more.
  void SetUsageSharing(bool on) override;
  void SetSecrets(std::vector<std::string> values) override;

  bool Sharing() const { return sharing_.load(); }
  std::string User() const;
  /// Waits up to `limit` for queued crash reports to be sent.
  bool FlushCrashReports(std::chrono::milliseconds limit);
  /// At exit: the analytics client sends what it holds within
  /// `analytics_limit` and ends; crash reports get `crash_limit`.
  void Shutdown(std::chrono::milliseconds analytics_limit, std::chrono::milliseconds crash_limit);

  AptabaseClient* analytics() { return analytics_.get(); }
  SentryClient* crashes() { return crashes_.get(); }

 private:
  void Capture(const SentryEvent& event);

  std::unique_ptr<AptabaseClient> analytics_;
  std::unique_ptr<SentryClient> crashes_;
  Scrubber scrubber_;
  std::unique_ptr<UsageTracker> usage_;
  std::atomic<bool> sharing_;
  mutable std::mutex mu_;
  std::string user_;                  // guarded by mu_
  std::vector<std::string> secrets_;  // guarded by mu_
};

/// Builds the program's reporter from the build settings (analytics key and
/// endpoint, DSN), the preferences at start (user, usage sharing, secrets to
/// hide; later saves update them through core/telemetry.h) and the stores. A DSN that does not parse is logged as "sentry.Init" and
/// leaves crash reports off.
std::shared_ptr<TelemetryService> NewDesktopTelemetry(storage::ConfigStorage& config, storage::KVStorage& kv,
                                                      storage::MachineStorage& machine);

}  // namespace corvida::telemetry
