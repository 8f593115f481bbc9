#include "net/proxy.h"

#include <utility>  // before Asio (C++23)

#include <boost/asio/ip/address.hpp>
#include <charconv>
#include <cstdlib>
#include <future>
#include <optional>
#include <vector>
#include <memory>
#include <mutex>

#include <curl/curl.h>

#include "core/contextx.h"
#include "core/logging.h"
#include "core/stringx.h"
#include "core/urlx.h"
#include "net/pac.h"
#include "platform/desktop_proxy.h"

namespace corvida::net::httpx {
namespace {

std::string Env(const char* lower, const char* upper) {
  for (const char* name : {lower, upper}) {
    const char* v = std::getenv(name);
    if (v && *v) return v;
  }
  return "";
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Reads the system settings once for all callers that arrive while a reading
// is in flight.
class SettingsFlight {
 public:
  Result<SystemProxySettings> Load() {
    std::shared_future<Result<SystemProxySettings>> pending;
    std::shared_ptr<std::promise<Result<SystemProxySettings>>> leader;
    SystemProxyLoader loader;
    {
      std::lock_guard lk(mu_);
      if (!inflight_.valid()) {
        leader = std::make_shared<std::promise<Result<SystemProxySettings>>>();
        inflight_ = leader->get_future().share();
        loader = loader_ ? loader_ : SystemProxyLoader(&LoadSystemProxySettings);
      }
      pending = inflight_;
    }
    if (leader) {
      leader->set_value(loader());
      std::lock_guard lk(mu_);
      inflight_ = {};
    }
    return pending.get();
  }

  void SetLoader(SystemProxyLoader loader) {
    std::lock_guard lk(mu_);
    loader_ = std::move(loader);
  }

 private:
  std::mutex mu_;
  SystemProxyLoader loader_;
  std::shared_future<Result<SystemProxySettings>> inflight_;
};

SettingsFlight& Flight() {
  static auto* flight = new SettingsFlight();
  return *flight;
}

// The scheme and host of `url` ("" for parts that are missing).
std::pair<std::string, std::string> SchemeHost(std::string_view url) {
  const size_t colon = url.find("://");
  std::string scheme = colon == std::string_view::npos ? "" : stringx::AsciiLower(url.substr(0, colon));
  auto host = urlx::FullDomain(url);
  return {std::move(scheme), host ? stringx::AsciiLower(*host) : ""};
}

Result<std::string> FromSystem(std::string_view url) {
  auto settings = Flight().Load();
  if (!settings) {
    logging::Warn("系统代理获取失败", {{"err", settings.error()}});
    return std::string();
  }
  if (!settings->pac_url.empty()) {
    auto proxy = pac::ProxyForURL(settings->pac_url, url);
    if (!proxy) return Fail(proxy.error());
    return proxy->empty() ? *proxy : NormalizeProxyURL(*proxy);
  }
  auto [scheme, host] = SchemeHost(url);
  if (MatchesNoProxy(settings->no_proxy, host)) return std::string();
  std::string chosen;
  if (!settings->socks.empty()) {
    chosen = settings->socks.find("://") == std::string::npos ? "socks5://" + settings->socks : settings->socks;
  } else {
    chosen = scheme == "https" ? settings->https : settings->http;
  }
  if (chosen.empty()) return std::string();
  return NormalizeProxyURL(chosen);
}

}  // namespace

std::string GetProxyFromContext(const Context& ctx) { return contextx::GetProxy(ctx); }

bool IsProxy(const Context& ctx) {
  const std::string v = GetProxyFromContext(ctx);
  return !v.empty() && v != "direct";
}

Result<SystemProxySettings> LoadEnvironmentProxySettings() {
  SystemProxySettings s;
  s.source = "environment";
  s.http = Env("http_proxy", "HTTP_PROXY");
  s.https = Env("https_proxy", "HTTPS_PROXY");
  s.no_proxy = Env("no_proxy", "NO_PROXY");
  const std::string all = Env("all_proxy", "ALL_PROXY");
  if (stringx::AsciiLower(all).starts_with("socks")) {
    s.socks = all;
  } else if (!all.empty()) {
    if (s.http.empty()) s.http = all;
    if (s.https.empty()) s.https = all;
  }
  if (s.http.empty() && s.https.empty() && s.socks.empty()) s.source.clear();
  return s;
}

Result<SystemProxySettings> LoadDesktopProxySettings(const Context& ctx) {
  auto desktop = platform::ReadDesktopProxy(ctx);
  if (!desktop) return Fail(desktop.error());
  SystemProxySettings s;
  if (!*desktop) return s;
  const auto& d = **desktop;
  if (d.mode == "auto") {
    s.pac_url = d.pac_url;
  } else if (d.mode == "manual") {
    s.http = d.http;
    s.https = d.https;
    s.socks = d.socks;
    for (const auto& h : d.ignore_hosts) s.no_proxy += (s.no_proxy.empty() ? "" : ",") + h;
  }
  if (!s.pac_url.empty() || !s.http.empty() || !s.https.empty() || !s.socks.empty()) s.source = "gnome";
  else s.no_proxy.clear();
  return s;
}

namespace {

// The desktop's settings (or the failure to read them) of the last reading, with its time.
std::pair<std::mutex, std::optional<std::pair<Clock::time_point, Result<SystemProxySettings>>>>& DesktopCache() {
  static auto* cache = new std::pair<std::mutex, std::optional<std::pair<Clock::time_point, Result<SystemProxySettings>>>>();
  return *cache;
}

}  // namespace

Result<SystemProxySettings> LoadSystemProxySettings() {
  // The environment wins over the desktop: proxy variables are set for this
  // program in particular (a terminal, a service unit, a wrapper script),
  // while the desktop's settings are the session-wide default. Command-line
  // tools (curl, wget, git) decide the same way.
  auto env = LoadEnvironmentProxySettings();
  if (!env || !env->source.empty()) return env;
  auto& [mu, cached] = DesktopCache();
  {
    std::lock_guard lk(mu);
    if (cached && Clock::now() - cached->first < kDesktopProxyTtl) return cached->second;
  }
  // A failure is kept too: a hanging gsettings must not cost every request its time-out.
  auto desktop = LoadDesktopProxySettings(Context::Background());
  // A no_proxy of the environment still counts beside the desktop's own list.
  if (desktop && !desktop->source.empty() && !env->no_proxy.empty()) {
    desktop->no_proxy += (desktop->no_proxy.empty() ? "" : ",") + env->no_proxy;
  }
  std::lock_guard lk(mu);
  cached.emplace(Clock::now(), desktop);
  return desktop;
}

void ForgetDesktopProxySettings() {
  auto& [mu, cached] = DesktopCache();
  std::lock_guard lk(mu);
  cached.reset();
}

void SetSystemProxyLoader(SystemProxyLoader loader) { Flight().SetLoader(std::move(loader)); }

Result<std::string> NormalizeProxyURL(std::string_view value) {
  std::string url(Trim(value));
  if (url.find("://") == std::string::npos) url = "http://" + url;
  const size_t colon = url.find("://");
  const std::string scheme = stringx::AsciiLower(url.substr(0, colon));
  std::string rest = url.substr(colon + 3);
  static constexpr std::string_view kSchemes[] = {"http", "https", "socks5", "socks5h", "socks4", "socks4a"};
  if (std::find(std::begin(kSchemes), std::end(kSchemes), scheme) == std::end(kSchemes)) {
    return Failf("parse \"{}\": unsupported proxy scheme \"{}\"", value, scheme);
  }
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  char* host = nullptr;
  const bool ok = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
                  curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK && host && *host;
  curl_free(host);
  if (!ok) return Failf("parse \"{}\": invalid proxy URL", value);
  // The proxy resolves names: hosts our resolver cannot see still work.
  return (scheme == "socks5" ? std::string("socks5h") : scheme) + "://" + rest;
}

namespace {

// An address in binary form (4 or 16 bytes), or nullopt for a name.
std::optional<std::vector<uint8_t>> ParseAddress(const std::string& text) {
  boost::system::error_code ec;
  const auto a = boost::asio::ip::make_address(text, ec);
  if (ec) return std::nullopt;
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    return std::vector<uint8_t>(b.begin(), b.end());
  }
  const auto b = a.to_v6().to_bytes();
  return std::vector<uint8_t>(b.begin(), b.end());
}

// True when `addr` lies in "network/bits" (or equals a plain address).
bool InRange(const std::vector<uint8_t>& addr, const std::string& entry) {
  const size_t slash = entry.find('/');
  auto net = ParseAddress(entry.substr(0, slash));
  if (!net || net->size() != addr.size()) return false;
  int bits = static_cast<int>(addr.size() * 8);
  if (slash != std::string::npos) {
    std::string_view b = std::string_view(entry).substr(slash + 1);
    auto [p, ec] = std::from_chars(b.data(), b.data() + b.size(), bits);
    if (ec != std::errc() || p != b.data() + b.size() || bits < 0 || bits > static_cast<int>(addr.size() * 8)) return false;
  }
  for (size_t i = 0; bits > 0; ++i, bits -= 8) {
    const uint8_t mask = bits >= 8 ? 0xFF : static_cast<uint8_t>(0xFF << (8 - bits));
    if ((addr[i] & mask) != ((*net)[i] & mask)) return false;
  }
  return true;
}

}  // namespace

bool MatchesNoProxy(std::string_view no_proxy, std::string_view host) {
  std::string h = stringx::AsciiLower(host);
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h.empty()) return false;
  const auto host_addr = ParseAddress(h);
  size_t i = 0;
  while (i <= no_proxy.size()) {
    const size_t j = std::min(no_proxy.find(',', i), no_proxy.size());
    std::string entry = stringx::AsciiLower(Trim(no_proxy.substr(i, j - i)));
    i = j + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    // Ports in entries are ignored; "[v6]" entries lose their brackets.
    if (entry.front() == '[') {
      entry = entry.substr(1, entry.find(']') == std::string::npos ? std::string::npos : entry.find(']') - 1);
    } else if (entry.find(':') == entry.rfind(':') && entry.find(':') != std::string::npos) {
      entry = entry.substr(0, entry.find(':'));
    }
    if (host_addr) {
      if (InRange(*host_addr, entry)) return true;
      continue;
    }
    // "*.d" covers the names below d; "d" and ".d" cover d and the names below it.
    const bool below_only = entry.starts_with("*.");
    if (below_only) entry.erase(0, 2);
    else if (entry.front() == '.') entry.erase(0, 1);
    if (entry.empty()) continue;
    if ((!below_only && h == entry) || (h.size() > entry.size() && h.ends_with("." + entry))) return true;
  }
  return false;
}

Result<std::string> ProxyFor(const Context& ctx, std::string_view url) {
  const std::string value = GetProxyFromContext(ctx);
  if (value.empty() || value == "direct") return std::string();
  if (value == "system") return FromSystem(url);
  return NormalizeProxyURL(value);
}

}  // namespace corvida::net::httpx
