#include "net/proxy.h"

#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>

#include <curl/curl.h>

#include "core/contextx.h"
#include "core/logging.h"
#include "core/urlx.h"
#include "net/pac.h"

namespace corvida::net::httpx {
namespace {

std::string Env(const char* lower, const char* upper) {
  for (const char* name : {lower, upper}) {
    const char* v = std::getenv(name);
    if (v && *v) return v;
  }
  return "";
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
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
        loader = loader_ ? loader_ : SystemProxyLoader(&LoadEnvironmentProxySettings);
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
  std::string scheme = colon == std::string_view::npos ? "" : Lower(url.substr(0, colon));
  auto host = urlx::FullDomain(url);
  return {std::move(scheme), host ? Lower(*host) : ""};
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
  s.http = Env("http_proxy", "HTTP_PROXY");
  s.https = Env("https_proxy", "HTTPS_PROXY");
  s.no_proxy = Env("no_proxy", "NO_PROXY");
  const std::string all = Env("all_proxy", "ALL_PROXY");
  if (Lower(all).starts_with("socks")) {
    s.socks = all;
  } else if (!all.empty()) {
    if (s.http.empty()) s.http = all;
    if (s.https.empty()) s.https = all;
  }
  return s;
}

void SetSystemProxyLoader(SystemProxyLoader loader) { Flight().SetLoader(std::move(loader)); }

Result<std::string> NormalizeProxyURL(std::string_view value) {
  std::string url(Trim(value));
  if (url.find("://") == std::string::npos) url = "http://" + url;
  const size_t colon = url.find("://");
  const std::string scheme = Lower(url.substr(0, colon));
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

bool MatchesNoProxy(std::string_view no_proxy, std::string_view host) {
  if (host.empty()) return false;
  const std::string h = Lower(host);
  size_t i = 0;
  while (i <= no_proxy.size()) {
    const size_t j = std::min(no_proxy.find(',', i), no_proxy.size());
    std::string entry = Lower(Trim(no_proxy.substr(i, j - i)));
    i = j + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    // Ports in entries are ignored; "[v6]" entries lose their brackets.
    if (entry.front() == '[') {
      entry = entry.substr(1, entry.find(']') == std::string::npos ? std::string::npos : entry.find(']') - 1);
    } else if (entry.find(':') == entry.rfind(':') && entry.find(':') != std::string::npos) {
      entry = entry.substr(0, entry.find(':'));
    }
    if (entry.front() == '.') entry.erase(0, 1);
    if (h == entry || (h.size() > entry.size() && h.ends_with("." + entry))) return true;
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
