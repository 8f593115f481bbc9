#include "services/app_service.h"

#include <filesystem>
#include <thread>

#include "core/hash.h"
#include "core/errs.h"
#include "core/jsonx.h"
#include "core/logging.h"
#include "core/constants.h"
#include "net/oauthproof.h"
#include "core/telemetry.h"
#include "platform/locale.h"
#include "platform/open.h"
#include "platform/paths.h"
#include "shell/heartbeat.h"
#include "shell/placement.h"
#include "utils/open_location.h"

namespace corvida::services {
namespace {

namespace fs = std::filesystem;
constexpr const char kWorkDirName[] = ".corvida";

// A task identifier used as a folder name: one plain path component.
bool IsSafeComponent(const std::string& s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos &&
         s.find('\\') == std::string::npos && s.find('\0') == std::string::npos;
}

std::string UserLabel(const storage::Preferences& p) {
  return p.User.Username.empty() ? "未登录" : p.User.Username;
}

}  // namespace

void to_json(nlohmann::json& j, const PreferencesAnnouncement& a) {
  j = {{"announcement", a.Announcement}, {"read", a.Read}};
}

void AppService::Start() {
  quit_ = false;
  auto prefs = config_.GetPreferences();
  if (shell_ && (prefs.App.WindowPositionX || prefs.App.WindowPositionY)) {
    if (auto screens = shell_->Screens()) {
      shell::Size screen;
      for (const auto& s : *screens) {
        if (s.is_current) screen = s.size;
      }
      auto place = shell::PlaceAtStart(prefs.App.WindowPositionX, prefs.App.WindowPositionY,
                                       {prefs.App.WindowWidth, prefs.App.WindowHeight}, screen);
      if (place.kind == shell::Placement::kMove) shell_->SetPosition(place.to);
      else shell_->Center();
    }
  } else if (shell_) {
    shell_->Center();
  }
  if (prefs.General.DownloadDir.empty()) {
    EnsureDownloadDir();
    prefs = config_.GetPreferences();
  }
  std::thread([this] {
    auto user = InitUserInfo();
    InitDesktopConfig(user.SessionID);
    telemetry::TrackEvent("应用启动", {{"用户", user.Username.empty() ? "未登录" : user.Username}});
  }).detach();
  std::thread([this] { WindowSizeLoop(); }).detach();
  if (!prefs.General.DownloadDir.empty()) {
    std::error_code ec;
    fs::remove_all(fs::path(prefs.General.DownloadDir) / kWorkDirName, ec);
  }
  to_page_.Emit("app:start", nullptr);
}

void AppService::EnsureDownloadDir() {
  if (!config_.GetPreferences().General.DownloadDir.empty()) return;
  (void)config_.UpdatePreferences(ctx_, {{"general.downloadDir", platform::DefaultDownloads().string()}});
}

void AppService::WindowSizeLoop() {
  while (ctx_.SleepFor(std::chrono::milliseconds(300))) {
    if (!shell_) continue;
    auto size = shell_->GetSize();
    auto app = config_.GetPreferences().App;
    if (size.width != app.WindowWidth || size.height != app.WindowHeight) {
      // Without the page emitter: window resizing is no configuration change the page must see.
      (void)config_.UpdatePreferences(Context(), {{"app.windowWidth", std::max<int64_t>(size.width, 1080)},
                                                  {"app.windowHeight", std::max<int64_t>(size.height, 0)}});
    }
  }
}

void AppService::OnDomReady() {
  auto prefs = config_.GetPreferences();
  logging::Info("应用准备就绪", {{"应用版本", prefs.App.AppVersion}});
  if (shell_) {
    shell::Size screen;
    if (auto screens = shell_->Screens()) {
      for (const auto& s : *screens) {
        if (s.is_current) screen = s.physical_size;
      }
    }
    auto pos = shell_->GetPosition();
    logging::Info("应用窗口坐标", {{"应用窗口坐标x", pos.x}, {"应用窗口坐标y", pos.y}});
    if (shell::NeedsRecentre(pos, screen)) {
      logging::Info("检测到应用窗口位置异常,设置为居中", {{"x", pos.x}, {"y", pos.y}});
      shell_->Center();
    }
    auto w = prefs.App.WindowWidth, h = prefs.App.WindowHeight;
    if (w < 100 || h < 100) shell_->SetSize({w < 100 ? 1080 : w, h < 100 ? 800 : h});
  }
  to_page_.Emit("app:domReady", nullptr);
}

void AppService::Quit() {
  bool expected = false;
  if (quit_.compare_exchange_strong(expected, true) && shell_) shell_->Quit();
}

void AppService::OpenAppURL(const std::string& url) {
  if (shell_) {
    if (shell_->IsMinimised()) shell_->Unminimise();
    shell_->SetAlwaysOnTop(true);
    shell_->SetAlwaysOnTop(false);
    shell_->Show();
  }
  logging::Info("openurl", {{"url", url}});
  to_page_.Emit("app:open:url", url);
}

PreferencesAnnouncement AppService::GetAnnouncement() {
  PreferencesAnnouncement a;
  if (auto text = kv_.Get("announcement")) {
    const auto j = jsonx::TryParseOutside(*text);
    if (j && j->is_object()) {
      for (const auto& [k, v] : j->items()) {
        if (v.is_string()) a.Announcement[k] = v.get<std::string>();
      }
    }
  }
  a.Read = kv_.Has("announcement-read");
  return a;
}

void AppService::AnnouncementRead() {
  if (auto s = kv_.Set("announcement-read", "1"); !s) logging::Warn("store announcement-read failed", {{"err", s.error()}});
}

Status AppService::ClearTaskTempFiles(const std::vector<std::string>& task_ids) {
  for (const auto& id : task_ids) {
    if (!IsSafeComponent(id)) return Fail(NewJSError(codes::kInvalidParameterError, "invalid task id"));
  }
  manager_.Cancel(task_ids);
  auto dir = config_.GetPreferences().General.DownloadDir;
  if (dir.empty()) return {};
  for (const auto& id : task_ids) {
    std::error_code ec;
    fs::remove_all(fs::path(dir) / kWorkDirName / id, ec);
  }
  return {};
}

Status AppService::OpenLogDirectory() {
  if (!HasDesktop()) return Fail(shell::NoDesktopError());
  auto dir = platform::ConfigDir() / "logs";
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    logging::Warn("日志目录不存在", {{"path", dir.string()}});
    return {};
  }
  return platform::OpenPath(dir.string());
}

Status AppService::OpenFileLocation(const std::string& path) {
  // Without a desktop there is no file manager to show the file in.
  if (!HasDesktop()) return Fail(shell::NoDesktopError());
  return utils::OpenFileLocation(ctx_, path);
}

bool AppService::HasDesktop() const { return shell_ == nullptr || shell_->HasDesktop(); }

std::string AppService::GetClipboardText() { return shell_ ? shell_->ClipboardText() : std::string(); }

std::string AppService::GetSystemLanguage() { return platform::SystemLanguageTag(); }

std::string AppService::GetTempDir() {
  auto d = platform::TempDir();
  return d ? d->string() : std::string();
}

void AppService::TrackEvent(const types::TrackEventData& e) {
  nlohmann::json props = nlohmann::json::object();
  for (const auto& [k, v] : e.Props) props[k] = v;
  telemetry::TrackEvent(e.EventName, props);
}

storage::PreferencesUser AppService::InitUserInfo() {
  auto stored = config_.GetPreferences().User;
  if (stored.Username.empty() || !api_) return {};
  auto info = api_->GetUserInfo(ctx_, {net::WithSessionID(stored.SessionID)});
  if (!info) {
    if (errs::IsStatusUnauthorized(info.error())) {
      (void)config_.UpdatePreferences(ctx_, {{"user", nlohmann::json::object()}});
    }
    telemetry::CaptureException(Error::Wrap("获取用户信息错误", info.error()));
    logging::Error("获取用户信息错误", {{"err", info.error()}});
    return {};
  }
  storage::PreferencesUser u{info->UserID, info->Username, info->Email, stored.SessionID, info->PreferredLanguageTag,
                             info->ProfilePicture, false};
  (void)config_.UpdatePreferences(ctx_, {{"user", storage::fields::ToJson(u)}});
  return config_.GetPreferences().User;
}

storage::PreferencesApp AppService::InitDesktopConfig(const std::string& session_id) {
  storage::PreferencesApp result;
  config_.Transaction([&] {
    result = config_.GetPreferences().App;
    if (!api_) return;
    auto cfg = api_->GetDesktopConfig(ctx_, {net::WithSessionID(session_id)});
    if (!cfg) {
      logging::Error("获取桌面配置", {{"err", cfg.error()}});
      return;
    }
    if (shell_) shell_->SetTitle("Corvida");
    const std::string received = nlohmann::json(cfg->Announcement).dump();
    std::string stored = kv_.Get("announcement").value_or("{}");
    if (auto j = jsonx::TryParseOutside(stored)) stored = j->dump();
    if (hash::MD5Hex(received) != hash::MD5Hex(stored)) (void)kv_.Delete("announcement-read");
    const bool read = kv_.Has("announcement-read");
    if (!read) (void)kv_.Set("announcement", received);
    to_page_.Emit("app:update:announcement", nullptr);
    logging::Info("公告", {{"read", read}, {"announcement", received}});

    storage::PreferencesApp app = result;
    app.Name = "Corvida";
    app.CustomerService = {cfg->CustomerService.QQ, cfg->CustomerService.QQGroup, cfg->CustomerService.Telegram,
                           cfg->CustomerService.Discord, cfg->CustomerService.Email};
    app.SiteCustomerServiceUrl = cfg->SiteCustomerServiceUrl;
    app.SupportedSites = cfg->SupportedSites;
    app.ExtractRule.RouteRules = cfg->RouteRules;
    app.OfficialWebsite = constant::CurrentServerConfig().WebsiteURL;
    if (auto s = config_.UpdatePreferences(ctx_, {{"app", storage::fields::ToJson(app)}}); !s) {
      logging::Error("配置更新失败", {{"err", s.error()}});
    }
    result = config_.GetPreferences().App;
  });
  result.OfficialWebsite = constant::CurrentServerConfig().WebsiteURL;
  return result;
}

bool AppService::BeforeClose() {
  if (!quit_) {
    std::thread([this] {
      if (!shell::ProbePage(to_page_, from_page_, heartbeat_timeout)) Quit();
    }).detach();
    to_page_.Emit("app:beforeClose", nullptr);
    return true;
  }
  auto prefs = config_.GetPreferences();
  if (shell_) {
    auto pos = shell_->GetPosition();
    logging::Info("应用关闭前", {{"当前窗口坐标x", pos.x}, {"当前窗口坐标y", pos.y}});
    if (pos.x >= -9999 && pos.y >= -9999) {
      (void)config_.UpdatePreferences(Context(), {{"app.windowPositionX", pos.x}, {"app.windowPositionY", pos.y}});
    }
  }
  telemetry::TrackEvent("应用退出", {{"用户", UserLabel(prefs)}});
  std::error_code ec;
  if (!prefs.General.DownloadDir.empty()) fs::remove(fs::path(prefs.General.DownloadDir) / kWorkDirName, ec);
  for (const auto& d : dirs_.Get()) fs::remove(d, ec);  // only empty folders go
  return false;
}

void AppService::Register(shell::Bindings& b) {
  b.Bind("AppService.Quit", [this] { Quit(); });
  b.Bind("AppService.OpenAppURL", [this](std::string url) { OpenAppURL(url); });
  b.Bind("AppService.GetAnnouncement", [this] { return GetAnnouncement(); });
  b.Bind("AppService.AnnouncementRead", [this] { AnnouncementRead(); });
  b.Bind("AppService.ClearTaskTempFiles", [this](std::vector<std::string> ids) { return ClearTaskTempFiles(ids); });
  b.Bind("AppService.OpenLogDirectory", [this] { return OpenLogDirectory(); });
  b.Bind("AppService.OpenFileLocation", [this](std::string path) { return OpenFileLocation(path); });
  b.Bind("AppService.GetClipboardText", [this] { return GetClipboardText(); });
  b.Bind("AppService.GetSystemLanguage", [this] { return GetSystemLanguage(); });
  b.Bind("AppService.HasDesktop", [this] { return HasDesktop(); });
  b.Bind("AppService.GetTempDir", [this] { return GetTempDir(); });
  b.Bind("AppService.TrackEvent", [this](types::TrackEventData e) { TrackEvent(e); });
  b.Bind("AppService.InitDesktopConfig",
         [this](std::string session_id) { return storage::fields::ToJson(InitDesktopConfig(session_id)); });
  b.Bind("AppService.CreateGoogleAuthorizationProof", [] { return net::oauthproof::Generate(); });
  b.Bind("AppService.HashGoogleAuthorizationNonce", [](std::string nonce) { return net::oauthproof::HashNonce(nonce); });
}

}  // namespace corvida::services
