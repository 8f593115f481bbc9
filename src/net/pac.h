#pragma once
// Proxy auto-configuration: PAC scripts evaluated with duktape. The standard
// helper functions (isPlainHostName, dnsDomainIs, localHostOrDomainIs,
// isResolvable, isInNet, dnsResolve, myIpAddress, dnsDomainLevels, shExpMatch,
// weekdayRange, dateRange, timeRange) are provided to every script.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.h"


namespace corvida::net::pac {

/// How long one evaluation (loading the script or one FindProxyForURL call)
/// may run before it is interrupted and fails.
inline constexpr std::chrono::milliseconds kDefaultEvalLimit{3000};

/// One loaded PAC script. Evaluations are serialised by the script's own
/// lock, so one Script may be shared by any number of threads.
class Script {
 public:
  /// Loads `source` and checks that it defines FindProxyForURL. Fails with
  /// the engine's error text (a script that runs longer than `limit` while
  /// loading fails too).
  static Result<std::shared_ptr<Script>> Load(std::string_view source,
                                              std::chrono::milliseconds limit = kDefaultEvalLimit);
  ~Script();
  Script(const Script&) = delete;
  Script& operator=(const Script&) = delete;

  /// The script's answer for a request to `url` on `host` (the URL's host
  /// without port), such as "PROXY h:8080; DIRECT". Fails with the engine's
  /// error text, also when the call runs longer than the limit.
  Result<std::string> FindProxyForURL(std::string_view url, std::string_view host);

 private:
  struct Impl;
  explicit Script(std::unique_ptr<Impl> impl);
  std::mutex mu_;
  std::unique_ptr<Impl> impl_;
};

/// Turns a script's answer into a proxy URL: only the first entry (up to the
/// first ";") counts; "DIRECT…" gives "" (no proxy); otherwise the entry is
/// "KIND address" with KIND lower-cased, "socks" meaning "socks5" and "proxy"
/// meaning "http": "PROXY h:p" gives "http://h:p", "SOCKS h:p" "socks5://h:p",
/// "HTTPS h:p" "https://h:p".
/// Fails with "PAC 返回格式无法解析: <entry>" for an entry without an address
/// and "解析代理 URL 失败: <reason>" for an address that does not parse; both
/// are logged and reported.
Result<std::string> ParseAnswer(std::string_view answer);

/// The proxy for a request to `url` according to the PAC script at
/// `location` (a local path, a file:// URL, or an http(s) URL fetched without
/// a proxy): "" for a direct connection, else a proxy URL. Loaded scripts are
/// kept: a local file is reused while its content is unchanged, a fetched one
/// for kFetchedScriptTtl. Failures are logged and reported and fail the request.
Result<std::string> ProxyForURL(std::string_view location, std::string_view url);

/// How long a script fetched over HTTP is reused before it is fetched again.
inline constexpr std::chrono::seconds kFetchedScriptTtl{60};

/// Drops every kept script (tests).
void ClearScriptCache();

namespace detail {
/// The first IPv4 address of `host` ("" when it does not resolve).
std::string ResolveIPv4(std::string_view host);
/// An IPv4 address of this machine other than loopback, else "127.0.0.1".
std::string LocalIPv4();
}  // namespace detail

}  // namespace corvida::net::pac
