#pragma once
// Which proxy an outgoing request uses. The choice is made per request from
// the "proxy" value of its context (contextx::kProxyKey):
//   ""/"direct" → no proxy (proxy variables of the environment are ignored),
//   "system"    → the system's proxy settings: a PAC script when one is
//                 configured, else a SOCKS entry, else the per-scheme proxy,
//   anything else → that proxy URL.
// SOCKS5 proxies are returned as "socks5h://" so that the proxy resolves host
// names (names the user's network cannot resolve still work through it).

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
  std::string pac_url{};   ///< PAC location (file path, file:// or http(s) URL); "" when none
  std::string socks{};     ///< "host:port" or URL of a SOCKS proxy for every scheme
  std::string http{};      ///< proxy for http:// requests
  std::string https{};     ///< proxy for https:// requests
  std::string no_proxy{};  ///< comma-separated hosts and domains that go direct ("*": all)
  bool operator==(const SystemProxySettings&) const = default;
};

/// Reads the settings; the default reads http_proxy, https_proxy, all_proxy
/// and no_proxy (lower case first, then upper case) from the environment.
using SystemProxyLoader = std::function<Result<SystemProxySettings>()>;

/// The environment's settings (the default loader).
Result<SystemProxySettings> LoadEnvironmentProxySettings();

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

/// True when `host` is covered by a no_proxy list.
bool MatchesNoProxy(std::string_view no_proxy, std::string_view host);

}  // namespace corvida::net::httpx
