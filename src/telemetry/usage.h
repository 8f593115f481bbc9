#pragma once
// The program's usage events: the once-a-day device event and the user
// properties every event carries, in front of the analytics client.

#include <chrono>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace corvida::storage {
class KVStorage;
}

namespace corvida::telemetry {

inline constexpr std::string_view kDeviceEventName = "用户设备信息";
inline constexpr std::string_view kSignedOutName = "未登录";

struct UsagePorts {
  std::function<std::string()> device_id;
  /// The stored user name ("" when signed out).
  std::function<std::string()> username;
  storage::KVStorage* kv = nullptr;  ///< holds the daily device marker
  /// Hands one finished event to the analytics client.
  std::function<void(const std::string& name, const nlohmann::json& props)> send;
  std::function<std::chrono::system_clock::time_point()> now;  ///< the wall clock when null
};

/// The key of the device marker: the MD5 of "<device>_<user>_<local date>".
std::string DeviceMarkerKey(const std::string& device_id, const std::string& username,
                            std::chrono::system_clock::time_point now);

/// Thread-safe when its ports are. Two threads may both send the day's
/// device event; that is harmless.
class UsageTracker {
 public:
  explicit UsageTracker(UsagePorts ports);

  /// Sends the device event first when today's marker is absent (then
  /// stores the marker for 7 days), adds the user properties ("username",
  /// and "device_id" when signed out) and sends the event. Never fails.
  void Track(const std::string& name, const nlohmann::json& props);

 private:
  UsagePorts ports_;
};

}  // namespace corvida::telemetry
