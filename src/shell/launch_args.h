#pragma once
#include <string>
#include <vector>

namespace corvida::shell {

/// What the program was started for.
struct LaunchArgs {
  bool isExtensionStart = false;   ///< started by the browser for the extension
  bool isMinimizedLaunch = false;
  std::string openURL;             ///< first plain argument: a link to open
  bool headless = false;           ///< no window: serve the page to any browser
  bool operator==(const LaunchArgs&) const = default;
};

/// Parses the arguments after the program name, in order, skipping empty ones.
LaunchArgs ParseLaunchArgs(const std::vector<std::string>& args);

}  // namespace corvida::shell
