#include "net/client.h"

#include <fstream>

#include "core/constants.h"
#include "core/contextx.h"
#include "core/errs.h"
#include "core/hash.h"
#include "core/jsonx.h"
#include "core/logging.h"
#include "core/records/client_codes.h"
#include "core/stringx.h"
#include "core/telemetry.h"
#include "corvida/build_config.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "storage/defaults.h"

namespace corvida::resources {
extern const std::string_view desktop_components_json;
extern const std::string_view desktop_extensions_json;
}  // namespace corvida::resources

namespace corvida::net {
namespace {

constexpr std::string_view kComponentsFile = "desktop.components.json";
constexpr std::string_view kExtensionsFile = "desktop.extensions.json";

// "scheme://authority" of a URL, lower-cased, without user information.
std::string Origin(std::string_view url) {
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return "";
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  return stringx::AsciiLower(url.substr(0, sep)) + "://" + stringx::AsciiLower(rest);
}

std::string NowMillis() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

template <class T>
Result<T> DecodeJSON(std::string_view text) {
  auto j = jsonx::TryParseOutside(text);
  if (!j) return Failf("invalid JSON: {:.200}", text);
  return garden::FromJSON<T>(*j);
}

constexpr std::string_view kBadCacheLog = "cached document does not decode; using the built-in one";
constexpr std::string_view kWriteCacheLog = "cannot write cached document";

// Reads a cache document; writes the built-in one first when the file is
// missing or empty, and replaces a document that does not decode.
template <class T>
T LoadCached(const std::filesystem::path& path, std::string_view builtin) {
  T builtin_record;
  jsonx::MustUnmarshal(builtin, builtin_record);
  if (auto text = platform::ReadFile(path); text && !text->empty()) {
    auto record = DecodeJSON<T>(*text);
    if (record) return *record;
    logging::Error(kBadCacheLog, {{"path", path.string()}, {"err", record.error()}});
  }
  if (auto st = platform::WriteFileAtomic(path, builtin, 0600); !st) {
    logging::Error(kWriteCacheLog, {{"path", path.string()}, {"err", st.error()}});
  }
  return builtin_record;
}

}  // namespace

Option WithSessionID(std::string id) {
  return [id = std::move(id)](CallOptions& o) { o.session_id = id; };
}

Option WithAcceptLanguage(std::string tag) {
  return [tag = std::move(tag)](CallOptions& o) { o.accept_language = tag; };
}

std::string LocalTimeZone() {
  if (const char* tz = std::getenv("TZ"); tz && *tz) {
    std::string_view v(tz);
    if (v.front() == ':') v.remove_prefix(1);
    if (const size_t at = v.find("zoneinfo/"); at != std::string_view::npos) v.remove_prefix(at + 9);
    if (!v.empty()) return std::string(v);
  }
  if (auto text = platform::ReadFile("/etc/timezone")) {
    std::string name = text->substr(0, text->find_first_of(" \t\r\n"));
    if (!name.empty()) return name;
  }
  std::error_code ec;
  const std::string target = std::filesystem::read_symlink("/etc/localtime", ec).string();
  if (const size_t at = target.find("zoneinfo/"); !ec && at != std::string::npos) return target.substr(at + 9);
  return "UTC";
}

std::string Footer(std::string_view link, std::string_view accept_language, std::string_view timestamp,
                   std::string_view secret) {
  std::string text;
  text.append(link).append(accept_language).append(timestamp).append(secret);
  return hash::MD5Hex(text);
}

ClientConfig DefaultClientConfig(std::string base_api) {
  ClientConfig c;
  c.base_api = std::move(base_api);
  c.wrenfetch_api = constant::CurrentServerConfig().WrenfetchAPI;
  c.config_dir = platform::ConfigDir();
  c.language = [] { return storage::DefaultConfig().GetPreferences().General.Language; };
  c.device_id = [] { return storage::DefaultMachine().GetDeviceID(); };
  c.time_zone = &LocalTimeZone;
  c.signing_secret = build::kSigningSecret;
  return c;
}

std::shared_ptr<Client> Client::New(std::string base_api) {
  return std::make_shared<Client>(DefaultClientConfig(std::move(base_api)));
}

Client::Client(ClientConfig config) : config_(std::move(config)) {
  components_ = LoadCached<DesktopComponentsResp>(config_.config_dir / kComponentsFile,
                                                  resources::desktop_components_json);
  extensions_ = LoadCached<ChromeExtensionsResp>(config_.config_dir / kExtensionsFile,
                                                 resources::desktop_extensions_json);
}

// How one endpoint reports its failures.
struct Client::Endpoint {
  std::string_view log_message;    // logged with a transport failure
  std::string_view fallback_code;  // non-200 whose body does not decode
  std::chrono::milliseconds timeout;
  bool extraction = false;         // a deadline is an extraction failure
};

Header Client::CommonHeaders(const CallOptions& o) const {
  Header h;
  h.Set("Accept-Language", o.accept_language.empty() && config_.language ? config_.language() : o.accept_language);
  h.Set("G-Timezone", config_.time_zone ? config_.time_zone() : LocalTimeZone());
  if (!o.session_id.empty()) h.Set("G-Session-ID", o.session_id);
  h.Set("G-Device-Type", "desktop");
  h.Set("G-Device-ID", config_.device_id ? config_.device_id() : "");
  h.Set("Origin", config_.base_api);
  return h;
}

Header Client::Headers(Options opts) const {
  CallOptions o;
  for (const Option& opt : opts) opt(o);
  return CommonHeaders(o);
}

Result<std::pair<httpx::Response, std::string>> Client::Do(const Context& ctx, httpx::Request req,
                                                           size_t max_body) const {
  if (Origin(req.url) == Origin(config_.base_api)) req.headers.Set("G-Api-Version", "2");
  req.decompress = true;
  const httpx::Client& http = config_.http ? *config_.http : httpx::Default();
  return http.Fetch(ctx, req, max_body);
}

Result<std::string> Client::Call(const Context& parent, httpx::Request req, const Endpoint& ep) const {
  auto [ctx, cancel] = Context::WithTimeout(parent, ep.timeout);
  auto got = Do(ctx, std::move(req));
  const bool timed_out = ctx.Done() && !parent.Done();
  cancel.Cancel();
  if (!got) {
    const Error& err = got.error();
    if (ep.extraction && timed_out) {
      logging::Error(ep.log_message, {{"err", err}});
      return Fail(NewJSError(codes::kExtractError).Wrap(ErrDeadlineExceeded()));
    }
    logging::Error(ep.log_message, {{"err", err}});
    return Fail(NewJSError(codes::kNetworkError).Wrap(err));
  }
  auto& [resp, body] = *got;
  if (resp.status != 200) {
    if (auto js = errs::ParseServerRespError(resp.status, body)) return Fail(*js);
    return Fail(NewJSError(ep.fallback_code));
  }
  return std::move(body);
}

template <class T>
Result<T> Client::Extract(const Context& ctx, std::string_view path, nlohmann::json body, std::string_view link,
                          Options opts, std::string_view log_message) {
  CallOptions o;
  for (const Option& opt : opts) opt(o);
  httpx::Request req;
  req.method = "POST";
  req.url = config_.base_api + std::string(path);
  req.headers = CommonHeaders(o);
  // The signature covers the language actually sent.
  const std::string ts = NowMillis();
  req.headers.Set("G-Timestamp", ts);
  req.headers.Set("G-Footer", Footer(link, req.headers.Get("Accept-Language"), ts, config_.signing_secret));
  req.body = body.dump();
  auto text = Call(ctx, std::move(req), {log_message, codes::kExtractError, config_.extract_timeout, true});
  if (!text) return Fail(text.error());
  auto record = DecodeJSON<T>(*text);
  if (!record) return Fail(NewJSError(codes::kExtractError).Wrap(record.error()));
  return record;
}

Result<garden::Post> Client::Post(const Context& ctx, std::string_view link, std::string_view scene, Options opts) {
  return Extract<garden::Post>(ctx, "/v1/extract/post", {{"link", link}, {"scene", scene}}, link, opts, "提取帖子");
}

Result<garden::Playlist> Client::PlayList(const Context& ctx, std::string_view link, std::string_view cursor,
                                          Options opts) {
  return Extract<garden::Playlist>(ctx, "/v1/extract/playlist", {{"link", link}, {"cursor", cursor}}, link, opts,
                                   "提取播放列表");
}

template <class T>
Result<T> Client::GetRecord(const Context& ctx, std::string_view path, const char* what, Options opts) {
  CallOptions o;
  for (const Option& opt : opts) opt(o);
  httpx::Request req;
  req.url = config_.base_api + std::string(path);
  req.headers = CommonHeaders(o);
  auto text = Call(ctx, std::move(req), {what, codes::kNetworkError, config_.call_timeout});
  if (!text) return Fail(text.error());
  auto record = DecodeJSON<T>(*text);
  if (!record) {
    Error err = NewJSError(codes::kJsonParseError).Wrap(record.error());
    logging::Error(std::string(what) + "失败", {{"err", record.error()}});
    telemetry::CaptureException(err);
    return Fail(err);
  }
  return record;
}

Result<DesktopConfigResp> Client::GetDesktopConfig(const Context& ctx, Options opts) {
  return GetRecord<DesktopConfigResp>(ctx, "/desktop/config", "获取桌面配置", opts);
}

Result<UserInfoResp> Client::GetUserInfo(const Context& ctx, Options opts) {
  return GetRecord<UserInfoResp>(ctx, "/user/info", "获取用户信息", opts);
}

DesktopComponentsResp Client::GetDesktopComponents(const Context& ctx, Options opts) {
  CallOptions o;
  for (const Option& opt : opts) opt(o);
  httpx::Request req;
  req.url = config_.wrenfetch_api + "/desktop/components/v1";
  req.headers = CommonHeaders(o);
  auto text = Call(ctx, std::move(req), {"获取桌面组件", codes::kNetworkError, config_.call_timeout});
  Result<DesktopComponentsResp> record = text ? DecodeJSON<DesktopComponentsResp>(*text) : Fail(text.error());
  std::lock_guard lk(mu_);
  if (!record) {
    if (text) logging::Error("获取桌面组件", {{"clientCode", codes::kJsonParseError}, {"err", record.error()}});
    return components_;
  }
  if (auto st = platform::WriteFileAtomic(config_.config_dir / kComponentsFile, jsonx::MustMarshal(*record), 0600);
      !st) {
    logging::Error(kWriteCacheLog, {{"path", (config_.config_dir / kComponentsFile).string()}, {"err", st.error()}});
  }
  components_ = std::move(*record);
  return components_;
}

Result<garden::Post> Client::ParseGotoURL(const Context& ctx, std::string_view url) {
  httpx::Request req;
  req.url = std::string(url);
  auto [call_ctx, cancel] = Context::WithTimeout(ctx, config_.call_timeout);
  auto got = Do(call_ctx, std::move(req));
  cancel.Cancel();
  if (!got) {
    logging::Error("请求服务端解析goto链接失败", {{"url", std::string(url)}, {"err", got.error()}});
    return Fail(NewJSError(codes::kNetworkError).Wrap(got.error()));
  }
  auto& [resp, body] = *got;
  if (resp.status != 200) {
    if (auto js = errs::ParseServerRespError(resp.status, body)) return Fail(*js);
    return Fail(NewJSError(codes::kNetworkError));
  }
  auto post = DecodeJSON<garden::Post>(body);
  if (!post) {
    logging::Error("解析goto返回body失败", {{"url", std::string(url)}, {"err", post.error()}});
    return Fail(NewJSError(codes::kExtractError).Wrap(post.error()));
  }
  return post;
}

ChromeExtensionsResp Client::GetDesktopExtensionsInfo() const {
  std::lock_guard lk(mu_);
  return extensions_;
}

}  // namespace corvida::net
