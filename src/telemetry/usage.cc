#include "telemetry/usage.h"

#include <fmt/format.h>

#include "core/hash.h"
#include "core/logging.h"
#include "storage/kv_storage.h"
#include "telemetry/clock.h"

namespace corvida::telemetry {

namespace {
constexpr auto kMarkerLifetime = std::chrono::hours(24 * 7);
}

std::string DeviceMarkerKey(const std::string& device_id, const std::string& username,
                            std::chrono::system_clock::time_point now) {
  return hash::MD5Hex(fmt::format("{}_{}_{}", device_id, username, LocalDate(now)));
}

UsageTracker::UsageTracker(UsagePorts ports) : ports_(std::move(ports)) {
  if (!ports_.now) ports_.now = [] { return std::chrono::system_clock::now(); };
}

void UsageTracker::Track(const std::string& name, const nlohmann::json& props) {
  const std::string device = ports_.device_id ? ports_.device_id() : std::string();
  const std::string user = ports_.username ? ports_.username() : std::string();
  const auto now = ports_.now();
  if (ports_.kv) {
    const std::string marker = DeviceMarkerKey(device, user, now);
    if (!ports_.kv->Has(marker)) {
      ports_.send(std::string(kDeviceEventName),
                  {{"device_id", device}, {"username", user}, {"client_time", LocalRFC3339(now)}});
      if (auto s = ports_.kv->Set(marker, "1", kMarkerLifetime); !s) {
        logging::Warn("device marker not stored", {{"err", s.error()}});
      }
    }
  }
  nlohmann::json all = props.is_object() ? props : nlohmann::json::object();
  if (user.empty()) {
    all["device_id"] = device;
    all["username"] = kSignedOutName;
  } else {
    all["username"] = user;
  }
  ports_.send(name, all);
}

}  // namespace corvida::telemetry
