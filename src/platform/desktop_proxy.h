#pragma once
// The desktop's own proxy settings. On Linux: GNOME's
// org.gnome.system.proxy schema, read with `gsettings` (which also covers
// desktops that keep their settings in dconf through GSettings).

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace corvida::platform {

struct DesktopProxy {
  std::string mode{};     ///< "none", "manual" or "auto"
  std::string pac_url{};  ///< mode "auto": the PAC location ("" when unset)
  std::string http{};     ///< mode "manual": "host:port" of each proxy ("" when unset)
  std::string https{};
  std::string socks{};
  std::vector<std::string> ignore_hosts{};  ///< hosts, "*.domain", addresses and CIDR ranges that go direct
  bool operator==(const DesktopProxy&) const = default;
};

/// Reads the desktop's proxy settings; each gsettings call is bounded by
/// `per_call` and by `ctx`. nullopt when there are none to read (no
/// gsettings in PATH, or no such schema). Fails when gsettings hangs or
/// answers what cannot be parsed.
Result<std::optional<DesktopProxy>> ReadDesktopProxy(const Context& ctx,
                                                     std::chrono::milliseconds per_call = std::chrono::seconds(2));

/// GVariant text of a string ('a b', "it's", with backslash escapes) →
/// the string; nullopt when `text` is no string literal.
std::optional<std::string> ParseGVariantString(std::string_view text);
/// GVariant text of a string array (['a', 'b'], @as []) → the strings.
std::optional<std::vector<std::string>> ParseGVariantStringArray(std::string_view text);

}  // namespace corvida::platform
