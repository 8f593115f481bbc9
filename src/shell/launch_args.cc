#include "shell/launch_args.h"

namespace corvida::shell {

LaunchArgs ParseLaunchArgs(const std::vector<std::string>& args) {
  LaunchArgs out;
  for (const auto& a : args) {
    if (a.empty()) continue;
    if (a == "--corvida-start-minimized") {
      out.isMinimizedLaunch = true;
    } else if (a.starts_with("chrome-extension://")) {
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
