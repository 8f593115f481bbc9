#include "core/constants.h"

#include <cstdlib>

#include "corvida/build_config.h"

namespace corvida::constant {

namespace {

/// Replaces `value` with environment variable `name` when it is set and non-empty.
void Override(std::string& value, const char* name) {
  const char* env = std::getenv(name);
  if (env != nullptr && *env != '\0') value = env;
}

}  // namespace

const std::map<std::string, ServerConfig, std::less<>>& ServerConfigs() {
  // Never destroyed: threads may read it while the process exits.
  static const auto& configs = *new std::map<std::string, ServerConfig, std::less<>>{
      {std::string(kEnvironmentDevelopment),
       {build::kDevBaseAPI, build::kDevWrenfetchAPI, build::kSentryDSN, build::kAptabaseID,
        build::kDevWebsite}},
      {std::string(kEnvironmentProduction),
       {build::kProdBaseAPI, build::kProdWrenfetchAPI, build::kSentryDSN, build::kAptabaseID,
        build::kProdWebsite}},
  };
  return configs;
}

std::string_view BuildEnvironment() {
  std::string_view env = build::kEnvironment;
  return env.empty() || env == kEnvironmentDevelopment ? kEnvironmentDevelopment
                                                       : kEnvironmentProduction;
}

bool IsProduction() { return BuildEnvironment() == kEnvironmentProduction; }

ServerConfig CurrentServerConfig() {
  ServerConfig config = ServerConfigs().find(BuildEnvironment())->second;
  Override(config.BaseAPI, kEnvAPIBase);
  Override(config.WrenfetchAPI, kEnvWrenfetchAPI);
  Override(config.SentryDSN, kEnvSentryDSN);
  Override(config.WebsiteURL, kEnvWebsite);
  return config;
}

std::string AnalyticsEndpoint() {
  std::string url = build::kAptabaseURL;
  Override(url, kEnvAptabaseURL);
  return url;
}

const std::map<std::string, std::vector<BrowserPath>, std::less<>>& NativeHostRegistryPaths() {
  static const auto& paths = *new std::map<std::string, std::vector<BrowserPath>, std::less<>>{
      {"linux",
       {
           {"Chrome", ".config/google-chrome/NativeMessagingHosts", true},
           {"Edge", ".config/microsoft-edge/NativeMessagingHosts", false},
           {"Chromium", ".config/chromium/NativeMessagingHosts", false},
       }},
      {"windows",
       {
           {"Chrome", R"(SOFTWARE\Google\Chrome\NativeMessagingHosts)", true},
           {"Edge", R"(SOFTWARE\Microsoft\Edge\NativeMessagingHosts)", false},
           {"Quark", R"(SOFTWARE\Quark\NativeMessagingHosts)", false},
       }},
  };
  return paths;
}

}  // namespace corvida::constant
