#pragma once
// Which proxy an outgoing request uses. The choice is made per request from
// the "proxy" value of its context (contextx::kProxyKey):
//   ""/"direct" → no proxy (proxy variables of the environment are ignored),
//   "system"    → the system's proxy settings: a PAC script when one is
//                 configured, else a SOCKS entry, else the per-scheme proxy,
//   anything else → that proxy URL.
// SOCKS5 proxies are returned as "socks5h://" so that the proxy resolves host
// names (names the user's network cannot resolve still work through it).

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace corvida::net::httpx {

/// The context's proxy value ("" when none is set).
std::string GetProxyFromContext(const Context& ctx);
/// True when the value is neither empty nor "direct".
bool IsProxy(const Context& ctx);

/// The system's proxy configuration as read from the desktop and environment.
struct SystemProxySettings {
  std::string source{};    ///< "environment", "gnome", or "" when no proxy is configured
  std::string pac_url{};   ///< PAC location (file path, file:// or http(s) URL); "" when none
  std::string socks{};     ///< "host:port" or URL of a SOCKS proxy for every scheme
  std::string http{};      ///< proxy for http:// requests
  std::string https{};     ///< proxy for https:// requests
  std::string no_proxy{};  ///< comma-separated hosts and domains that go direct ("*": all)
  bool operator==(const SystemProxySettings&) const = default;
};

/// Reads the settings; the default is LoadSystemProxySettings.
using SystemProxyLoader = std::function<Result<SystemProxySettings>()>;

/// The environment's settings: http_proxy, https_proxy, all_proxy and
/// no_proxy (lower case first, then upper case). Source "environment" when
/// it names a proxy.
Result<SystemProxySettings> LoadEnvironmentProxySettings();

/// The desktop's settings (GNOME, platform/desktop_proxy.h): a PAC location
/// in mode "auto", the per-scheme and SOCKS proxies and the ignored hosts in
/// mode "manual". Source "gnome" when they name a proxy or a PAC script.
Result<SystemProxySettings> LoadDesktopProxySettings(const Context& ctx);

/// The default loader: the environment when it names a proxy, else the
/// desktop's settings (kept for kDesktopProxyTtl, since reading them starts
/// child processes), else none.
Result<SystemProxySettings> LoadSystemProxySettings();

/// Drops the kept desktop settings: the next reading asks the desktop again.
void ForgetDesktopProxySettings();

/// How long the desktop's proxy settings are reused before they are read again.
inline constexpr std::chrono::seconds kDesktopProxyTtl{10};

/// Replaces the loader process-wide (tests, desktop integrations); null
/// restores the default. Thread-safe.
void SetSystemProxyLoader(SystemProxyLoader loader);

/// The proxy for a request to `url` under `ctx`: "" for a direct connection,
/// else a proxy URL for libcurl. Fails for a proxy value that is not a proxy
/// URL and for PAC failures (pac.h). A failure to read the system settings is
/// logged ("系统代理获取失败") and gives a direct connection. Concurrent
/// readings of the system settings are collapsed into one. Thread-safe.
Result<std::string> ProxyFor(const Context& ctx, std::string_view url);

/// Checks and normalises one proxy URL: http, https, socks5 (→ socks5h),
/// socks5h, socks4 and socks4a with a host; "host:port" without a scheme is
/// taken as http. Fails with `parse "<value>": <reason>`.
Result<std::string> NormalizeProxyURL(std::string_view value);

/// True when `host` is covered by a no_proxy list: "*" (all), a name (also
/// its subdomains; "." or "*." in front allowed), an address, or an address
/// range in CIDR form ("10.0.0.0/8", "fd00::/8"). Ports in entries are ignored.
bool MatchesNoProxy(std::string_view no_proxy, std::string_view host);

}  // namespace corvida::net::httpx
