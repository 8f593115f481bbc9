#include "net/pac.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <vector>

#include <duktape.h>

#include "core/contextx.h"
#include "core/logging.h"
#include "core/stringx.h"
#include "core/telemetry.h"
#include "core/urlx.h"
#include "net/http_client.h"
#include "platform/fs.h"
#include "utils/proxy.h"

namespace corvida::net::pac {
namespace {

// The standard PAC helpers that need no system access, in JavaScript.
// dnsResolve and myIpAddress are native (see Register below).
constexpr std::string_view kHelpers = R"JS(
function alert() {}
function isPlainHostName(host) { return String(host).indexOf('.') < 0; }
function dnsDomainIs(host, domain) {
  host = String(host); domain = String(domain);
  return host.length >= domain.length && host.substring(host.length - domain.length) === domain;
}
function localHostOrDomainIs(host, hostdom) {
  host = String(host); hostdom = String(hostdom);
  if (host === hostdom) return true;
  return host.indexOf('.') < 0 && hostdom.indexOf(host + '.') === 0;
}
function isResolvable(host) { return dnsResolve(host) !== null; }
function dnsDomainLevels(host) { var m = String(host).match(/\./g); return m ? m.length : 0; }
function __pacIPv4(s) {
  var p = String(s).split('.');
  if (p.length !== 4) return null;
  var n = 0;
  for (var i = 0; i < 4; i++) {
    if (!/^[0-9]{1,3}$/.test(p[i])) return null;
    var v = parseInt(p[i], 10);
    if (v > 255) return null;
    n = n * 256 + v;
  }
  return n;
}
function isInNet(ipaddr, pattern, maskstr) {
  var ip = __pacIPv4(ipaddr);
  if (ip === null) {
    var resolved = dnsResolve(ipaddr);
    if (resolved === null) return false;
    ip = __pacIPv4(resolved);
  }
  var pat = __pacIPv4(pattern), mask = __pacIPv4(maskstr);
  if (ip === null || pat === null || mask === null) return false;
  return ((ip & mask) >>> 0) === ((pat & mask) >>> 0);
}
function shExpMatch(str, shexp) {
  var re = String(shexp).replace(/[.+^${}()|[\]\\\/]/g, '\\$&').replace(/\*/g, '.*').replace(/\?/g, '.');
  return new RegExp('^' + re + '$').test(String(str));
}
var __pacDays = ['SUN', 'MON', 'TUE', 'WED', 'THU', 'FRI', 'SAT'];
var __pacMonths = ['JAN', 'FEB', 'MAR', 'APR', 'MAY', 'JUN', 'JUL', 'AUG', 'SEP', 'OCT', 'NOV', 'DEC'];
// Splits off a trailing "GMT" argument.
function __pacArgs(args) {
  var a = Array.prototype.slice.call(args);
  var gmt = a.length > 0 && a[a.length - 1] === 'GMT';
  if (gmt) a.pop();
  return { a: a, gmt: gmt, now: new Date() };
}
// Inclusive range that may wrap around (FRI..MON, NOV..FEB).
function __pacIn(v, lo, hi) { return lo <= hi ? (v >= lo && v <= hi) : (v >= lo || v <= hi); }
// Half-open range [lo, hi) that may wrap around midnight.
function __pacInHalfOpen(v, lo, hi) { return lo <= hi ? (v >= lo && v < hi) : (v >= lo || v < hi); }
function weekdayRange() {
  var x = __pacArgs(arguments);
  var today = x.gmt ? x.now.getUTCDay() : x.now.getDay();
  var w1 = __pacDays.indexOf(String(x.a[0]));
  if (w1 < 0) return false;
  if (x.a.length < 2) return today === w1;
  var w2 = __pacDays.indexOf(String(x.a[1]));
  if (w2 < 0) return false;
  return __pacIn(today, w1, w2);
}
function dateRange() {
  var x = __pacArgs(arguments), a = x.a, d = x.now;
  var now = {
    day: x.gmt ? d.getUTCDate() : d.getDate(),
    month: x.gmt ? d.getUTCMonth() : d.getMonth(),
    year: x.gmt ? d.getUTCFullYear() : d.getFullYear()
  };
  function kind(v) {
    if (typeof v === 'string' && __pacMonths.indexOf(v) >= 0) return 'month';
    var n = Number(v);
    if (isNaN(n)) return null;
    return n > 31 ? 'year' : 'day';
  }
  function value(v, k) { return k === 'month' ? __pacMonths.indexOf(v) : Number(v); }
  if (a.length === 1) {
    var k = kind(a[0]);
    return k !== null && now[k] === value(a[0], k);
  }
  if (a.length === 0 || a.length > 6 || a.length % 2 !== 0) return false;
  // Both ends are compared as one number: year, then month, then day.
  var weight = { year: 10000, month: 100, day: 1 };
  var half = a.length / 2, lo = 0, hi = 0, cur = 0;
  for (var i = 0; i < half; i++) {
    var k1 = kind(a[i]), k2 = kind(a[half + i]);
    if (k1 === null || k1 !== k2) return false;
    lo += value(a[i], k1) * weight[k1];
    hi += value(a[half + i], k2) * weight[k2];
    cur += now[k1] * weight[k1];
  }
  return __pacIn(cur, lo, hi);
}
function timeRange() {
  var x = __pacArgs(arguments), a = x.a, d = x.now;
  var h = x.gmt ? d.getUTCHours() : d.getHours();
  var m = x.gmt ? d.getUTCMinutes() : d.getMinutes();
  var s = x.gmt ? d.getUTCSeconds() : d.getSeconds();
  var n = [];
  for (var i = 0; i < a.length; i++) {
    n.push(Number(a[i]));
    if (isNaN(n[i])) return false;
  }
  switch (n.length) {
    case 1: return h === n[0];
    case 2: return __pacInHalfOpen(h, n[0], n[1]);
    case 4: return __pacInHalfOpen(h * 60 + m, n[0] * 60 + n[1], n[2] * 60 + n[3]);
    case 6: return __pacInHalfOpen(h * 3600 + m * 60 + s, n[0] * 3600 + n[1] * 60 + n[2], n[3] * 3600 + n[4] * 60 + n[5]);
    default: return false;
  }
}
)JS";

// Per-heap state the engine hands back to the timeout hook.
struct HeapState {
  Clock::time_point deadline = Clock::time_point::max();
};

void Fatal(void* /*udata*/, const char* msg) {
  logging::Error("PAC engine fatal error", {{"err", msg ? msg : ""}});
  std::abort();
}

duk_ret_t DnsResolve(duk_context* ctx) {
  std::string ip = detail::ResolveIPv4(duk_safe_to_string(ctx, 0));
  if (ip.empty()) {
    duk_push_null(ctx);
  } else {
    duk_push_lstring(ctx, ip.data(), ip.size());
  }
  return 1;
}

duk_ret_t MyIpAddress(duk_context* ctx) {
  std::string ip = detail::LocalIPv4();
  duk_push_lstring(ctx, ip.data(), ip.size());
  return 1;
}

// The error on top of the stack as text; pops it.
Error PopError(duk_context* ctx) {
  Error e = Error::New(duk_safe_to_string(ctx, -1));
  duk_pop(ctx);
  return e;
}

}  // namespace
}  // namespace corvida::net::pac

// Called by the engine every few thousand instructions; true interrupts the
// running script with a RangeError.
extern "C" int corvida_duk_exec_timeout_check(void* udata) {
  auto* state = static_cast<corvida::net::pac::HeapState*>(udata);
  return state && corvida::Clock::now() > state->deadline ? 1 : 0;
}

namespace corvida::net::pac {

struct Script::Impl {
  HeapState state;
  duk_context* ctx = nullptr;
  std::chrono::milliseconds limit{};

  ~Impl() {
    if (ctx) duk_destroy_heap(ctx);
  }
  void Arm() { state.deadline = Clock::now() + limit; }
  void Disarm() { state.deadline = Clock::time_point::max(); }
};

Script::Script(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Script::~Script() = default;

Result<std::shared_ptr<Script>> Script::Load(std::string_view source, std::chrono::milliseconds limit) {
  auto impl = std::make_unique<Impl>();
  impl->limit = limit;
  impl->ctx = duk_create_heap(nullptr, nullptr, nullptr, &impl->state, Fatal);
  if (!impl->ctx) return Failf("PAC engine: cannot create heap");
  duk_context* ctx = impl->ctx;

  duk_push_c_function(ctx, DnsResolve, 1);
  duk_put_global_string(ctx, "dnsResolve");
  duk_push_c_function(ctx, MyIpAddress, 0);
  duk_put_global_string(ctx, "myIpAddress");
  if (duk_peval_lstring_noresult(ctx, kHelpers.data(), kHelpers.size()) != 0) {
    return Failf("PAC helpers: {}", duk_safe_to_string(ctx, -1));
  }

  impl->Arm();
  const bool failed = duk_peval_lstring(ctx, source.data(), source.size()) != 0;
  impl->Disarm();
  if (failed) return Fail(PopError(ctx));
  duk_pop(ctx);

  duk_get_global_string(ctx, "FindProxyForURL");
  const bool ok = duk_is_function(ctx, -1);
  duk_pop(ctx);
  if (!ok) return Failf("FindProxyForURL is not defined");
  return std::shared_ptr<Script>(new Script(std::move(impl)));
}

Result<std::string> Script::FindProxyForURL(std::string_view url, std::string_view host) {
  std::lock_guard lk(mu_);
  duk_context* ctx = impl_->ctx;
  duk_get_global_string(ctx, "FindProxyForURL");
  duk_push_lstring(ctx, url.data(), url.size());
  duk_push_lstring(ctx, host.data(), host.size());
  impl_->Arm();
  const bool failed = duk_pcall(ctx, 2) != DUK_EXEC_SUCCESS;
  impl_->Disarm();
  if (failed) return Fail(PopError(ctx));
  if (duk_is_null_or_undefined(ctx, -1)) {
    duk_pop(ctx);
    return Failf("FindProxyForURL returned no value");
  }
  std::string answer = duk_safe_to_string(ctx, -1);
  duk_pop(ctx);
  return answer;
}

namespace {

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  const size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

}  // namespace

Result<std::string> ParseAnswer(std::string_view answer) {
  const std::string_view entry = Trim(answer.substr(0, answer.find(';')));
  if (entry.starts_with("DIRECT")) return std::string();

  std::vector<std::string_view> parts;
  for (size_t i = 0; i < entry.size();) {
    const size_t j = std::min(entry.find(' ', i), entry.size());
    if (j > i) parts.push_back(entry.substr(i, j - i));
    i = j + 1;
  }
  if (parts.size() < 2) {
    Error err = Error::Format("PAC 返回格式无法解析: {}", entry);
    telemetry::CaptureException(Error::Wrap("PAC 解析代理错误", err));
    logging::Error("PAC 解析代理错误", {{"entry", std::string(entry)}, {"err", err}});
    return Fail(err);
  }
  std::string kind = stringx::AsciiLower(parts[0]);
  if (kind == "socks") kind = "socks5";
  if (kind == "proxy") kind = "http";
  std::string proxy = kind + "://" + std::string(parts[1]);
  if (auto host = urlx::FullDomain(proxy); !host || host->empty()) {
    Error cause = host ? Error::Format("parse \"{}\": missing host", proxy) : host.error();
    telemetry::CaptureException(Error::Wrap("解析URL失败", cause));
    logging::Error("解析URL失败", {{"url", proxy}, {"err", cause}});
    return Fail(Error::Wrap("解析代理 URL 失败", cause));
  }
  return proxy;
}

namespace {

struct CachedScript {
  std::string source;
  std::shared_ptr<Script> script;
  Clock::time_point loaded;
};

std::mutex g_cache_mu;
std::map<std::string, CachedScript, std::less<>>& Cache() {
  static auto* cache = new std::map<std::string, CachedScript, std::less<>>();
  return *cache;
}

// The kept script for `location` when its source is `source` (or, when
// `source` is null, when it is still fresh); else loads and keeps `source`.
Result<std::shared_ptr<Script>> Cached(const std::string& location, const std::string* source) {
  std::lock_guard lk(g_cache_mu);
  auto it = Cache().find(location);
  if (it != Cache().end()) {
    if (source ? it->second.source == *source : Clock::now() - it->second.loaded < kFetchedScriptTtl) {
      return it->second.script;
    }
  }
  if (!source) return std::shared_ptr<Script>();
  auto script = Script::Load(*source);
  if (!script) return Fail(script.error());
  Cache()[location] = CachedScript{*source, *script, Clock::now()};
  return *script;
}

Result<std::shared_ptr<Script>> LocalScript(std::string_view location) {
  auto path = utils::NormalizePacPath(location);
  if (!path) {
    logging::Error("解析本地Pac文件失败", {{"pacUrl", std::string(location)}, {"err", path.error()}});
    return Fail(path.error());
  }
  auto source = platform::ReadFile(*path);
  Result<std::shared_ptr<Script>> script = source ? Cached(*path, &*source) : Fail(source.error());
  if (!script) {
    logging::Error("读取本地Pac文件失败", {{"pacPath", *path}, {"err", script.error()}});
    return Fail(script.error());
  }
  return script;
}

// PAC files are small; anything larger is not a PAC file.
constexpr size_t kMaxScriptBytes = 4 << 20;
constexpr auto kFetchTimeout = std::chrono::seconds(10);

Result<std::shared_ptr<Script>> RemoteScript(std::string_view location) {
  const std::string url(Trim(location));
  auto kept = Cached(url, nullptr);
  if (kept && *kept) return kept;

  auto [ctx, cancel] = Context::WithTimeout(Context::Background().WithValue(contextx::kProxyKey, std::string("direct")),
                                            kFetchTimeout);
  httpx::Request req;
  req.url = url;
  auto fetched = httpx::Default().Fetch(ctx, req, kMaxScriptBytes);
  cancel.Cancel();
  Result<std::shared_ptr<Script>> script = [&]() -> Result<std::shared_ptr<Script>> {
    if (!fetched) return Fail(fetched.error());
    if (fetched->first.status != 200) return Failf("GET \"{}\": status {}", url, fetched->first.status);
    return Cached(url, &fetched->second);
  }();
  if (!script) {
    logging::Error("PAC 加载或解析文件失败", {{"pacUrl", url}, {"err", script.error()}});
    return Fail(script.error());
  }
  return script;
}

}  // namespace

Result<std::string> ProxyForURL(std::string_view location, std::string_view url) {
  auto script = location.find("http") == std::string_view::npos ? LocalScript(location) : RemoteScript(location);
  if (!script) return Fail(script.error());

  auto host = urlx::FullDomain(url);
  Result<std::string> answer = host ? (*script)->FindProxyForURL(url, *host) : Fail(host.error());
  if (!answer) {
    Error err = Error::Wrap("PAC 查找代理失败", answer.error());
    telemetry::CaptureException(err);
    logging::Error("PAC 查找代理失败", {{"url", std::string(url)}, {"err", answer.error()}});
    return Fail(err);
  }
  return ParseAnswer(*answer);
}

void ClearScriptCache() {
  std::lock_guard lk(g_cache_mu);
  Cache().clear();
}

}  // namespace corvida::net::pac
