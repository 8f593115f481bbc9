#include "extract/extractor.h"

#include <filesystem>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "core/base64.h"
#include "core/contextx.h"
#include "core/errs.h"
#include "core/id.h"
#include "core/jsonx.h"
#include "core/logging.h"
#include "core/records/client_codes.h"
#include "core/telemetry.h"
#include "core/urlx.h"
#include "extract/defaults.h"
#include "extract/selector.h"
#include "extract/sites.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "utils/proxy.h"

namespace corvida::extract {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string Domain(std::string_view url) { return urlx::FullDomain(url).value_or(""); }

std::string ReadableDuration(Clock::duration d) {
  return fmt::format("{:.3f}s", std::chrono::duration<double>(d).count());
}

// The extraction report: a usage event and a log record per attempt.
void Report(std::string_view extractor, std::string_view url, Clock::time_point started, const Error& err,
            std::string_view failure_text = {}) {
  const auto elapsed = Clock::now() - started;
  const bool ok = !err && failure_text.empty();
  const char* event = ok ? "提取成功" : "提取失败";
  const std::string domain = Domain(url);
  nlohmann::json props = {{"extract", extractor},
                          {"domain", domain},
                          {"url", url},
                          {"duration", std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()}};
  if (!ok) props["error"] = err ? errs::ErrorChain(err) : std::string(failure_text);
  telemetry::TrackEvent(event, props);
  logging::Info("提取结果", {{"event", event},
                             {"extract", std::string(extractor)},
                             {"domain", domain},
                             {"duration", ReadableDuration(elapsed)}});
}

void CaptureFailure(std::string_view prefix, std::string_view extractor, const Error& err) {
  telemetry::CaptureException(Error::Wrap(fmt::format("{}-{}", prefix, extractor), err));
}

bool IsDeadHost(const Error& err) { return errs::Is(err, codes::kDeadHostError); }

JSError DeadHostError() { return NewJSError(codes::kExtractError).Wrap(NewJSError(codes::kDeadHostError)); }

// The API service gave no HTTP answer.
bool IsUnreachable(const Error& err) {
  const JSError* js = err.AsJS();
  if (!js || js->HttpCode != 0) return false;
  for (std::string_view code : {codes::kNetworkError, codes::kRequestTimeoutError, codes::kConnectTimeoutError,
                                codes::kProxyError, codes::kProxyTimeoutError, codes::kSslHandshakeError,
                                codes::kConnectionRefusedError, codes::kHostNotFoundError}) {
    if (js->ClientCode == code) return true;
  }
  return false;
}

// The API service refused the request itself (sign-in, plan, access).
bool IsRefusedByService(const Error& err) {
  const JSError* js = err.FindJS();
  return js && (js->HttpCode == 401 || js->HttpCode == 402 || js->HttpCode == 403);
}

// A local failure that says yt-dlp itself could not handle the site (an
// extractor that broke, hung or could not run). Only these suspend local
// extraction for a host: what the page or the network said (an HTTP error,
// no connection, nothing to download, a sign-in wall) says nothing about the
// extractor, and a bad link must not take a good site down with it.
bool SaysExtractorBroken(const Context& ctx, const Error& err) {
  if (ctx.Err() || IsDeadHost(err)) return false;
  const JSError* js = err.FindJS();
  if (!js) return true;
  return js->ClientCode == codes::kExtractError && !js->NeedCookie;
}

bool WantsCookie(const Error& err) {
  const JSError* js = err.FindJS();
  return js && js->NeedCookie;
}

// `err` with NeedCookie set on its JSError.
Error MarkNeedCookie(const Error& err) {
  if (const JSError* top = err.AsJS()) {
    JSError copy = *top;
    copy.NeedCookie = true;
    return copy;
  }
  if (const JSError* inner = err.FindJS()) {
    JSError copy = *inner;
    copy.NeedCookie = true;
    return copy;
  }
  return err;
}

LocalOptions LocalOptionsFrom(const storage::Preferences& p) {
  LocalOptions o;
  o.Proxy = utils::GetProxy(p.Network.Rule, p.Network.Host, p.Network.Port, p.Network.Username, p.Network.Password);
  o.LanguageTag = p.General.AudioTrackDefaultLanguage;
  return o;
}

// A private file holding the page's cookie text, removed when it goes away.
class CookieFile {
 public:
  explicit CookieFile(const std::string& cookie) {
    auto dir = platform::TempDir();
    if (!dir) {
      logging::Error("写入cookie临时文件失败", {{"err", dir.error()}});
      return;
    }
    fs::path p = *dir / (id::MustGenerateID(8) + "_cookie.txt");
    if (auto s = platform::WriteFileAtomic(p, cookie, 0600); !s) {
      logging::Error("写入cookie临时文件失败", {{"err", s.error()}});
      return;
    }
    path_ = p;
  }
  ~CookieFile() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove(path_, ec);
    if (ec) logging::Warn("删除cookie临时文件失败", {{"path", path_.string()}, {"err", ec.message()}});
  }
  CookieFile(const CookieFile&) = delete;
  CookieFile& operator=(const CookieFile&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Holds a bulk permit for one attempt.
class Permit {
 public:
  Permit() = default;
  explicit Permit(task::Semaphore* s) : sem_(s) {}
  Permit(Permit&& o) noexcept : sem_(std::exchange(o.sem_, nullptr)) {}
  Permit& operator=(Permit&& o) noexcept {
    Release();
    sem_ = std::exchange(o.sem_, nullptr);
    return *this;
  }
  ~Permit() { Release(); }
  void Release() {
    if (sem_) std::exchange(sem_, nullptr)->Release();
  }

 private:
  task::Semaphore* sem_ = nullptr;
};

// A playlist cursor made by the local extractor: Base64 of a Cursor record.
bool IsLocalCursor(std::string_view cursor) {
  auto text = base64::DecodeStd(cursor);
  if (!text || text->empty()) return false;
  auto j = jsonx::TryParseOutside(*text);
  return j && j->is_object() && garden::FromJSON<types::Cursor>(*j).has_value();
}

// The route rules' strategy, or local extraction alone when the user keeps
// links on this computer.
ExtractorStrategy StrategyFor(const storage::Preferences& p, std::string_view url, std::string_view target) {
  if (p.General.ExtractLocalOnly) return *StrategyByName(kStrategyClientOnly);
  return SelectStrategy(p.App.ExtractRule.RouteRules, url, target);
}

}  // namespace

Context ContextWithSessionID(const Context& ctx, std::string session_id) {
  return ctx.WithValue(kSessionIDKey, std::move(session_id));
}

std::string GetCookieKVKey(std::string_view url) {
  if (auto site = GetByURL(url)) return "cookie_" + site->ID;
  return "cookie_" + Domain(url);
}
std::string GetPostDeadKVKey(std::string_view domain) { return fmt::format("post_dead_{}", domain); }
std::string GetPostLocalExtractErrCountKVKey(std::string_view domain) {
  return fmt::format("post_local_extract_err_count_{}", domain);
}
std::string GetPlaylistDeadKVKey(std::string_view domain) { return fmt::format("playlist_dead_{}", domain); }
std::string GetPlaylistLocalExtractErrCountKVKey(std::string_view domain) {
  return fmt::format("playlist_local_extract_err_count_{}", domain);
}

Extractor::Extractor(storage::ConfigStorage& config, storage::KVStorage& kv, std::shared_ptr<LocalExtractor> local,
                     std::shared_ptr<task::Semaphore> bulk)
    : config_(config), kv_(kv), local_(std::move(local)), bulk_(bulk ? std::move(bulk) : task::NewFairSemaphore(3)) {}

void Extractor::SetAPI(std::shared_ptr<net::Client> api) {
  std::lock_guard lk(api_mu_);
  api_ = std::move(api);
}

std::shared_ptr<net::Client> Extractor::API() const {
  std::lock_guard lk(api_mu_);
  return api_;
}

void Extractor::CountLocalFailure(const std::string& count_key, const std::string& dead_key) {
  std::lock_guard lk(counter_mu_);
  if (kv_.Has(dead_key)) return;
  auto [count, err] = kv_.IncrementWithTTL(count_key, 1, kErrCountTTL);
  if (err) logging::Warn("提取错误计数保存失败", {{"key", count_key}, {"err", err}});
  if (count >= kDeadAfterFailures) {
    if (auto s = kv_.Set(dead_key, "1", kDeadTTL); !s) logging::Warn("提取错误计数保存失败", {{"key", dead_key}, {"err", s.error()}});
  }
}

Result<garden::Post> Extractor::Post(const Context& ctx, std::string_view url, std::string_view scene,
                                     std::string_view cookie) {
  const storage::Preferences prefs = config_.GetPreferences();
  // Pages of the sites in the table are pages: only other links may be
  // media files or playlists themselves, and only they are worth the probe.
  if (direct_probe_ && !GetByURL(url)) {
    const auto& n = prefs.Network;
    const Context probe_ctx = utils::GetProxyContext(ctx, n.Rule, n.Host, n.Port, n.Username, n.Password);
    if (auto direct = direct_probe_(probe_ctx, url)) return std::move(*direct);
  }
  ExtractorStrategy strategy = StrategyFor(prefs, url, kRoutePost);
  logging::Info("提取规则", {{"strategy", strategy.Name}, {"url", std::string(url)}});

  const std::string domain = Domain(url);
  const std::string* ctx_session = ctx.Value(kSessionIDKey);
  const std::string session_id = ctx_session ? *ctx_session : prefs.User.SessionID;
  const std::string language = contextx::GetLanguage(ctx);
  const std::string cookie_key = GetCookieKVKey(url);
  std::string try_target = strategy.Try;
  std::string catch_target = strategy.Catch;

  if (!cookie.empty()) {
    if (auto s = kv_.Set(cookie_key, std::string(cookie), kCookieTTL); !s) {
      logging::Warn("cookie 缓存失败", {{"domain", domain}, {"err", s.error()}});
    }
    logging::Info("使用前端传递的cookie，强制仅本地提取", {{"domain", domain}});
    try_target = kTargetLocal;
    catch_target.clear();
  }

  Context run_ctx = ctx;
  bool cookie_in_use = false;
  std::optional<CookieFile> cookie_file;
  if (auto stored = kv_.Get(cookie_key); stored && !stored->empty()) {
    cookie_in_use = true;
    cookie_file.emplace(*stored);
    if (!cookie_file->path().empty()) run_ctx = contextx::WithCookieFile(ctx, cookie_file->path().string());
  }

  const std::string dead_key = GetPostDeadKVKey(domain);
  const std::string count_key = GetPostLocalExtractErrCountKVKey(domain);
  bool need_cookie = false;
  Error last_err;

  auto finish = [&](Error err) -> Result<garden::Post> {
    if (need_cookie) err = MarkNeedCookie(err);
    if (cookie_in_use) {
      (void)kv_.Delete(cookie_key);
      logging::Info("cookie 无效，已删除缓存", {{"domain", domain}});
    }
    return Fail(std::move(err));
  };

  // The server may be tried only as the other extractor: a host marked
  // dead is skipped when the service is there to answer instead.
  const bool server_fallback = catch_target == kTargetServer || try_target == kTargetServer;
  bool local_ran = false;
  Error local_err;
  auto attempt_with = [&](const std::string& target, bool allow_dead_skip) -> Result<garden::Post> {
    const bool is_local = target == kTargetLocal;
    Permit permit;
    if (scene == kSceneBulk) {
      if (auto s = bulk_->Acquire(run_ctx); !s) return Fail(s.error());
      permit = Permit(bulk_.get());
    }
    const auto started = Clock::now();
    Result<garden::Post> res;
    if (is_local) {
      if (allow_dead_skip && server_fallback && kv_.Has(dead_key)) {
        res = Fail(DeadHostError());
      } else {
        local_ran = true;
        res = local_->Post(run_ctx, url, LocalOptionsFrom(prefs));
      }
    } else if (auto api = API()) {
      res = api->Post(run_ctx, url, scene, {net::WithSessionID(session_id), net::WithAcceptLanguage(language)});
    } else {
      res = Fail(NewJSError(codes::kNetworkError, "API client not configured"));
    }

    if (res && !res->IsEmpty()) {
      if (is_local) (void)kv_.Delete(count_key);
      SetMediaDefaultInfo(*res, prefs.General);
      Report(target, url, started, {});
      res->PostURL = std::string(url);
      return res;
    }
    Error err;
    if (res) {
      Report(target, url, started, {}, "媒体列表为空");
      err = NewJSError(codes::kExtractError);
    } else {
      err = res.error();
      const JSError* js = err.FindJS();
      if (!is_local && IsRefusedByService(err)) return Fail(std::move(err));
      if (!IsDeadHost(err)) {
        if (js && js->HttpCode != 0) CaptureFailure("单链接提取失败", target, err);
        Report(target, url, started, err);
      }
    }
    if (is_local && !IsDeadHost(err)) {
      local_err = err;
      if (WantsCookie(err)) need_cookie = true;
      if (!res && SaysExtractorBroken(run_ctx, err)) CountLocalFailure(count_key, dead_key);
    }
    return Fail(std::move(err));
  };

  for (int attempt = 0; attempt < 2; ++attempt) {
    const std::string& target = attempt == 0 ? try_target : catch_target;
    auto res = attempt_with(target, true);
    if (res) return res;
    last_err = res.error();
    if (run_ctx.Err() || (target == kTargetServer && IsRefusedByService(last_err))) return finish(last_err);
    if (attempt == 1 || catch_target.empty()) break;
  }
  // The service could not be reached: what this computer's extractor makes
  // of the page is the answer, even for a host it is not first choice for.
  if (IsUnreachable(last_err)) {
    if (!local_ran && server_fallback) {
      logging::Info("提取服务不可用，改用本地提取", {{"domain", domain}});
      auto res = attempt_with(std::string(kTargetLocal), false);
      if (res) return res;
    }
    // Whatever the local extractor said about the page explains more than
    // "the network failed" about the service.
    if (local_err) return finish(local_err);
  }
  return finish(last_err);
}

Result<garden::Playlist> Extractor::Playlist(const Context& parent, const types::ExtractReq& req) {
  if (req.URL.empty()) {
    JSError e = NewJSError(codes::kInvalidParameterError);
    e.Detail = "url";
    return Fail(e);
  }
  const std::string domain = Domain(req.URL);
  telemetry::TrackEvent("播放列表提取", {{"domain", domain}});
  auto [ctx, cancel] = Context::WithCancel(parent);
  struct CancelAtEnd {
    Canceler c;
    ~CancelAtEnd() { c.Cancel(); }
  } cancel_at_end{cancel};

  const storage::Preferences prefs = config_.GetPreferences();
  const std::string session_id = prefs.User.SessionID;
  bool need_cookie = false;
  auto with_cookie_flag = [&](Error err) -> Error { return need_cookie ? MarkNeedCookie(err) : err; };
  auto finish_ok = [&](garden::Playlist pl) {
    for (auto& post : pl.Posts) SetMediaDefaultInfo(post, prefs.General);
    return pl;
  };

  auto run = [&](const std::string& target, std::string_view cursor) -> Result<garden::Playlist> {
    if (target == kTargetLocal) return local_->PlayList(ctx, LinkParse(req.URL), cursor, LocalOptionsFrom(prefs));
    auto api = API();
    if (!api) return Fail(NewJSError(codes::kNetworkError, "API client not configured"));
    return api->PlayList(ctx, req.URL, cursor, {net::WithSessionID(session_id)});
  };

  if (!req.Cursor.empty()) {
    const std::string target(IsLocalCursor(req.Cursor) ? kTargetLocal : kTargetServer);
    if (target == kTargetServer && prefs.General.ExtractLocalOnly) {
      return Fail(NewJSError(codes::kExtractError, "the extraction service is turned off in the settings"));
    }
    const auto started = Clock::now();
    auto res = run(target, req.Cursor);
    if (!res) {
      if (target == kTargetLocal && WantsCookie(res.error())) need_cookie = true;
      CaptureFailure("主页批量非首次提取失败", target, res.error());
      Report(target, req.URL, started, res.error());
      return Fail(with_cookie_flag(res.error()));
    }
    Report(target, req.URL, started, {});
    return finish_ok(std::move(*res));
  }

  ExtractorStrategy strategy = StrategyFor(prefs, req.URL, kRoutePlaylist);
  logging::Debug("提取规则", {{"strategy", strategy.Name}, {"url", req.URL}});
  const std::string dead_key = GetPlaylistDeadKVKey(domain);
  const std::string count_key = GetPlaylistLocalExtractErrCountKVKey(domain);

  Result<garden::Playlist> result = Fail(NewJSError(codes::kExtractError));
  std::string last_target;
  Clock::time_point last_start = Clock::now();
  for (int attempt = 0; attempt < 2; ++attempt) {
    const std::string& target = attempt == 0 ? strategy.Try : strategy.Catch;
    const bool is_local = target == kTargetLocal;
    last_target = target;
    last_start = Clock::now();
    const bool server_fallback = strategy.Try == kTargetServer || strategy.Catch == kTargetServer;
    if (is_local && server_fallback && kv_.Has(dead_key)) {
      result = Fail(DeadHostError());
    } else {
      result = run(target, "");
    }
    if (!result) {
      const Error& err = result.error();
      if (is_local && WantsCookie(err)) need_cookie = true;
      if (is_local && SaysExtractorBroken(ctx, err)) CountLocalFailure(count_key, dead_key);
      CaptureFailure("主页批量首次提取失败", target, err);
      Report(target, req.URL, last_start, err);
      logging::Warn("提取失败", {{"target", target}, {"url", req.URL}, {"error", err}});
      continue;
    }
    if (result->Posts.empty()) {
      Report(target, req.URL, last_start, {}, "播放列表为空");
      logging::Warn("播放列表为空", {{"target", target}, {"url", req.URL}});
      continue;
    }
    if (is_local) (void)kv_.Delete(count_key);
    break;
  }
  Report(last_target, req.URL, last_start, result ? Error() : result.error());
  if (!result) return Fail(with_cookie_flag(result.error()));
  return finish_ok(std::move(*result));
}

}  // namespace corvida::extract
