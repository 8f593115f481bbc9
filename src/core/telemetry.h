#pragma once
// The reporting interface the rest of the program calls: usage events and
// crash reports. Until a real reporter is installed (at program start) every
// call is silently dropped, so modules wire their reports from the start and
// tests stay offline.

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace corvida::telemetry {

struct SentryException {
  std::string Type;   ///< kind of the chain element
  std::string Value;  ///< its text
};

/// A crash-report event (see errs::NewSentryEventBuilder).
struct SentryEvent {
  std::string Level = "error";
  std::string Message;
  std::vector<SentryException> Exceptions;  ///< innermost first
  nlohmann::json Extra = nlohmann::json::object();
};

/// Implementations must be thread-safe and must never block the caller on the network.
class Reporter {
 public:
  virtual ~Reporter() = default;
  virtual void TrackEvent(const std::string& name, const nlohmann::json& props) = 0;
  virtual void CaptureException(const Error& err) = 0;
  virtual void CaptureMessage(const std::string& message) = 0;
  virtual void CaptureEvent(const SentryEvent& event) = 0;
  /// The current user of crash reports (empty when signed out).
  virtual void SetUser(const std::string& username) = 0;
  /// The user's choice to share anonymous usage data; off stops usage events
  /// and crash reports at once.
  virtual void SetUsageSharing(bool) {}
  /// Values that must never appear in a report (the proxy password, the
  /// sign-in token); they replace the previous ones.
  virtual void SetSecrets(std::vector<std::string>) {}
};

/// The installed reporter (a silent one until Install is called).
std::shared_ptr<Reporter> Current();
/// Installs `r` process-wide; null restores the silent reporter.
void Install(std::shared_ptr<Reporter> r);

inline void TrackEvent(const std::string& name, const nlohmann::json& props = nlohmann::json::object()) {
  Current()->TrackEvent(name, props);
}
inline void CaptureException(const Error& err) { Current()->CaptureException(err); }
inline void CaptureMessage(const std::string& message) { Current()->CaptureMessage(message); }
inline void CaptureEvent(const SentryEvent& event) { Current()->CaptureEvent(event); }
inline void SetUser(const std::string& username) { Current()->SetUser(username); }
inline void SetUsageSharing(bool on) { Current()->SetUsageSharing(on); }
inline void SetSecrets(std::vector<std::string> values) { Current()->SetSecrets(std::move(values)); }

}  // namespace corvida::telemetry
