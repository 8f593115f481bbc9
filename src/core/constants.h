#pragma once
// Constant tables shared by several modules: the service endpoints of the two
// server environments and the per-browser locations of native-messaging host
// registrations. Endpoint values come from the build settings
// (corvida/build_config.h); a few can be overridden at run time through
// environment variables, for tests and staging.

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace corvida::constant {

inline constexpr std::string_view kEnvironmentDevelopment = "development";
inline constexpr std::string_view kEnvironmentProduction = "production";

/// Run-time overrides of CurrentServerConfig and AnalyticsEndpoint.
inline constexpr const char* kEnvAPIBase = "CORVIDA_API_BASE";
inline constexpr const char* kEnvWrenfetchAPI = "CORVIDA_WRENFETCH_API";
inline constexpr const char* kEnvSentryDSN = "CORVIDA_SENTRY_DSN";
inline constexpr const char* kEnvWebsite = "CORVIDA_WEBSITE";
inline constexpr const char* kEnvAptabaseURL = "CORVIDA_APTABASE_URL";

/// Endpoints and keys of one server environment.
struct ServerConfig {
  std::string BaseAPI;       ///< base URL of the API service
  std::string WrenfetchAPI;  ///< base URL of the older API service
  std::string SentryDSN;     ///< crash-report destination
  std::string AptabaseID;    ///< usage-analytics application key
  std::string WebsiteURL;    ///< the product web site

  bool operator==(const ServerConfig&) const = default;
};

/// "development" and "production" rows, from the build settings only.
const std::map<std::string, ServerConfig, std::less<>>& ServerConfigs();

/// The environment the program was built for: "development" when the build
/// setting is empty or "development", else "production".
std::string_view BuildEnvironment();

/// True when BuildEnvironment() is "production".
bool IsProduction();

/// The row of BuildEnvironment(), with BaseAPI, WrenfetchAPI, SentryDSN and
/// WebsiteURL replaced by CORVIDA_API_BASE, CORVIDA_WRENFETCH_API,
/// CORVIDA_SENTRY_DSN and CORVIDA_WEBSITE when those are set and non-empty.
/// Reads the environment on every call.
ServerConfig CurrentServerConfig();

/// The usage-analytics endpoint: CORVIDA_APTABASE_URL when set and non-empty,
/// else the build setting.
std::string AnalyticsEndpoint();

/// Where one browser looks for native-messaging host registrations.
struct BrowserPath {
  std::string Name;  ///< "Chrome", "Edge", ...
  /// "windows": registry key under the current user's hive; "linux": the
  /// browser's manifest folder relative to the home folder.
  std::string Path;
  bool Force = false;  ///< register even when the browser itself is not found

  bool operator==(const BrowserPath&) const = default;
};

/// Rows per operating-system key ("linux", "windows"), in registration order.
const std::map<std::string, std::vector<BrowserPath>, std::less<>>& NativeHostRegistryPaths();

}  // namespace corvida::constant
