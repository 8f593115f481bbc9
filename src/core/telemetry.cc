#include "core/telemetry.h"

#include <atomic>

namespace corvida::telemetry {
namespace {

class SilentReporter : public Reporter {
 public:
  void TrackEvent(const std::string&, const nlohmann::json&) override {}
  void CaptureException(const Error&) override {}
  void CaptureMessage(const std::string&) override {}
  void CaptureEvent(const SentryEvent&) override {}
  void SetUser(const std::string&) override {}
};

std::shared_ptr<Reporter>& Slot() {
  // Never destroyed: reports may arrive from threads while the process exits.
  static auto& slot = *new std::shared_ptr<Reporter>(std::make_shared<SilentReporter>());
  return slot;
}

}  // namespace

std::shared_ptr<Reporter> Current() { return std::atomic_load(&Slot()); }

void Install(std::shared_ptr<Reporter> r) {
  std::atomic_store(&Slot(), r ? std::move(r) : std::shared_ptr<Reporter>(std::make_shared<SilentReporter>()));
}

}  // namespace corvida::telemetry
