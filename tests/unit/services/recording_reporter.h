#pragma once
// A telemetry reporter that keeps what the services send, for assertions.

#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/telemetry.h"

namespace corvida::services {

class RecordingReporter : public telemetry::Reporter {
 public:
  void TrackEvent(const std::string& name, const nlohmann::json& props) override {
    std::lock_guard lk(mu);
    events.push_back({{"name", name}, {"props", props}});
  }
  void CaptureException(const Error& err) override {
    std::lock_guard lk(mu);
    exceptions.push_back(err.Text());
  }
  void CaptureMessage(const std::string&) override {}
  void CaptureEvent(const telemetry::SentryEvent&) override {}
  void SetUser(const std::string&) override {}
  std::vector<nlohmann::json> Events() {
    std::lock_guard lk(mu);
    return events;
  }
  std::vector<std::string> Exceptions() {
    std::lock_guard lk(mu);
    return exceptions;
  }
  std::mutex mu;
  std::vector<nlohmann::json> events;
  std::vector<std::string> exceptions;
};

}  // namespace corvida::services
