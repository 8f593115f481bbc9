#include "shell/launch_args.h"

namespace corvida::shell {

namespace {

// Firefox starts a host with the path of its manifest and the add-on's id.
bool IsFirefoxHostStart(const std::vector<std::string>& args) {
  if (args.size() < 2 || args[1].empty()) return false;
  const std::string& m = args[0];
  return m.starts_with("/") && m.ends_with(".json") && m.find("native-messaging-hosts/") != std::string::npos;
}

}  // namespace

LaunchArgs ParseLaunchArgs(const std::vector<std::string>& args) {
  LaunchArgs out;
  size_t first = 0;
  if (IsFirefoxHostStart(args)) {
    out.isExtensionStart = true;
    out.isMinimizedLaunch = true;
    first = 2;
  }
  for (size_t i = first; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.empty()) continue;
    if (a == "--corvida-start-minimized") {
      out.isMinimizedLaunch = true;
    } else if (a.starts_with("chrome-extension://") || a.starts_with("moz-extension://")) {
      out.isExtensionStart = true;
      out.isMinimizedLaunch = true;
    } else if (a.starts_with("--wrenfetch-")) {
      // reserved for the command-line client
    } else if (a == "--headless") {
      out.headless = true;
    } else if (out.openURL.empty()) {
      out.openURL = a;
    }
  }
  return out;
}

}  // namespace corvida::shell
