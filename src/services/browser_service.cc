#include "services/browser_service.h"

#include <algorithm>
#include <map>

#include "browser/companion.h"
#include "core/contextx.h"
#include "core/logging.h"
#include "core/records/client_codes.h"
#include "core/telemetry.h"
#include "corvida/build_config.h"
#include "platform/open.h"
#include "platform/paths.h"
#include "utils/version.h"

namespace corvida::services {
namespace {

namespace fs = std::filesystem;

// The package file of a downloaded extension version.
constexpr const char* kPackageName = "corvida.crx";

bool IsWebAddress(const std::string& url) { return url.starts_with("https://") || url.starts_with("http://"); }

}  // namespace

void to_json(nlohmann::json& j, const InstallExtensionResult& r) {
  j = {{"browser", r.Browser}, {"method", r.Method}, {"url", r.URL},
       {"folder", r.Folder},   {"page", r.Page},     {"opened", r.Opened}};
}

BrowserServiceConfig DefaultBrowserServiceConfig() {
  BrowserServiceConfig c;
  c.view = browser::DefaultSystemView();
  const fs::path data = platform::DataDir();
  c.extensions_dir = data / "extensions";
  c.packages_dir = data / "tools" / "extensions";
  if (auto tmp = platform::TempDir()) c.temp_dir = *tmp / "extensions";
  else c.temp_dir = c.packages_dir / ".corvida";
  c.chrome_store_url = build::kChromeStoreURL;
  c.edge_store_url = build::kEdgeStoreURL;
  c.open_default = platform::OpenPath;
  return c;
}

BrowserService::BrowserService(storage::ConfigStorage& config, BrowserServiceConfig cfg)
    : config_(config), cfg_(std::move(cfg)) {}

void BrowserService::Inject(const Context& ctx, std::shared_ptr<net::Client> api) {
  std::lock_guard lk(mu_);
  ctx_ = ctx;
  if (api) info_ = [api] { return std::optional<net::ChromeExtensionsResp>(api->GetDesktopExtensionsInfo()); };
}

void BrowserService::SetExtensionInfo(std::function<std::optional<net::ChromeExtensionsResp>()> info) {
  std::lock_guard lk(mu_);
  info_ = std::move(info);
}

browser::ExtensionIDs BrowserService::IDs() {
  std::function<std::optional<net::ChromeExtensionsResp>()> info_fn;
  {
    std::lock_guard lk(mu_);
    info_fn = info_;
  }
  browser::ExtensionIDs ids;
  if (auto info = info_fn ? info_fn() : std::nullopt) {
    if (info->Chrome) {
      ids.chrome = info->Chrome->ID;
      ids.others.insert(ids.others.end(), info->Chrome->HistoryIDs.begin(), info->Chrome->HistoryIDs.end());
    }
    if (info->Edge) {
      ids.edge = info->Edge->ID;
      ids.others.insert(ids.others.end(), info->Edge->HistoryIDs.begin(), info->Edge->HistoryIDs.end());
    }
  }
  for (const auto& id : config_.GetPreferences().App.BrowserExtensionIds) ids.others.push_back(id);
  if (auto companion = browser::BundledCompanion()) ids.others.push_back(companion->id);
  // A browser fed by an entry the record lacks still knows the companion.
  if (ids.chrome.empty() && !ids.others.empty()) ids.chrome = ids.others.back();
  if (ids.edge.empty()) ids.edge = ids.chrome;
  return ids;
}

browser::ChromeAgent BrowserService::Agent(const std::string& key) {
  auto a = browser::NewChromeAgent(key, cfg_.view, IDs());
  if (!a.Key.empty()) a.URL = a.Key == "Edge" ? cfg_.edge_store_url : cfg_.chrome_store_url;
  return a;
}

std::vector<types::BrowserInfo> BrowserService::GetInstalledBrowsers() {
  return browser::GetInstalledBrowsers(cfg_.view, IDs());
}

Result<InstallExtensionResult> BrowserService::InstallExtensions(const Context& ctx, const std::string& key) {
  const auto agent = Agent(key);
  logging::Info("开始安装插件", {{"agent", key}});
  if (agent.Key.empty()) return Fail(NewJSError(codes::kExtensionsRedirectError, "unknown browser: " + key));
  if (!agent.GetExecutablePath()) {
    logging::Error("未获取到浏览器可执行文件路径", {{"browser", key}});
    return Fail(NewJSError(codes::kExtensionsRedirectError, "未获取到浏览器可执行文件路径"));
  }
  if (auto c = agent.GetConfinement(); c != browser::Confinement::kNone) {
    // The sandbox cannot start the messaging host: an extension there could never reach the program.
    return Fail(NewJSError(codes::kExtensionsInstalledError, "the browser runs confined and cannot start the host")
                    .WithDetail({{"confined", browser::ConfinementName(c)}}));
  }
  InstallExtensionResult r;
  r.Browser = agent.Key;
  if (auto installed = agent.IsWrenFetchExtensionsInstalled(); installed && *installed) {
    r.Method = "installed";
    return r;
  }

  // A user who removed the extension gets it back: the browser keeps a list
  // of removed external extensions and would skip it.
  auto unlisted = agent.RemoveWrenFetchExtensionsFromBlacklist();
  const bool browser_open = !unlisted && unlisted.error().FindJS() &&
                            unlisted.error().FindJS()->ClientCode == codes::kExtensionsBrowserOpenError;
  if (!unlisted && !browser_open) {
    telemetry::CaptureException(Error::Wrap("浏览器插件安装失败", unlisted.error()));
    logging::Error("浏览器插件安装失败", {{"extensionInfo", agent.Key}, {"err", unlisted.error()}});
    return Fail(unlisted.error());
  }

  if (!agent.URL.empty()) {
    if (browser_open) logging::Warn("浏览器已打开，跳转到插件商店", {{"browser", agent.Key}});
    if (auto s = agent.Execute(ctx, agent.URL); !s) return Fail(s.error());
    r.Method = "store";
    r.URL = agent.URL;
    r.Opened = true;
    return r;
  }

  // Not in a store: the program's own copy, loaded by the user. The removed
  // list does not apply to extensions loaded that way, so a running browser
  // is no reason to stop here.
  if (browser_open) logging::Warn("浏览器运行中，未能从已移除列表中删除插件", {{"browser", agent.Key}});
  auto folder = browser::InstallCompanion(cfg_.extensions_dir);
  if (!folder) {
    telemetry::CaptureException(Error::Wrap("浏览器插件安装失败", folder.error()));
    logging::Error("浏览器插件安装失败", {{"extensionInfo", agent.Key}, {"err", folder.error()}});
    return Fail(NewJSError(codes::kExtensionsInstalledError).Wrap(folder.error()));
  }
  r.Method = "unpacked";
  r.Folder = folder->string();
  r.Page = agent.ExtensionsPage;
  // The steps stand on their own: a browser that does not start is only logged.
  r.Opened = static_cast<bool>(agent.Execute(ctx, agent.ExtensionsPage));
  return r;
}

Status BrowserService::OpenUrlByTargetBrowser(const Context& ctx, const std::string& url, const std::string& key) {
  if (!IsWebAddress(url)) return Fail(NewJSError(codes::kExtensionsRedirectError, "not a web address"));
  const auto agent = Agent(key);
  if (!agent.Key.empty() && agent.GetExecutablePath()) return agent.Execute(ctx, url);
  auto open = cfg_.open_default ? cfg_.open_default : platform::OpenPath;
  if (auto s = open(url); !s) {
    logging::Error("跳转目标页面失败", {{"url", url}, {"err", s.error()}});
    return Fail(NewJSError(codes::kExtensionsRedirectError).Wrap(s.error()));
  }
  return {};
}

void BrowserService::SilentDownloadAndUpdateExtension(const Context& ctx) {
  std::function<std::optional<net::ChromeExtensionsResp>()> info_fn;
  {
    std::lock_guard lk(mu_);
    info_fn = info_;
  }
  const auto info = info_fn ? info_fn() : std::nullopt;
  if (!info || (!info->Chrome && !info->Edge)) {
    logging::Warn("获取插件信息内容为空");
    return;
  }
  const auto ids = IDs();
  std::map<std::string, components::Component> scheduled;  // by ServerComponentKey
  for (const auto& key : browser::BrowserKeys()) {
    const auto agent = browser::NewChromeAgent(key, cfg_.view, ids);
    const auto& entry = agent.ServerComponentKey == "Edge" ? info->Edge : info->Chrome;
    if (!entry || scheduled.contains(agent.ServerComponentKey)) continue;
    // An entry without an address is not published: there is nothing to fetch.
    if (entry->URLs.empty()) continue;
    const components::Component comp{entry->ID, entry->Version, entry->URLs, entry->Hash};
    std::error_code ec;
    if (fs::is_directory(agent.ExtensionDirPath / agent.ExtensionID, ec)) {
      auto versions = agent.GetWrenFetchExtensionVersions();
      if (!versions) {
        logging::Warn("获取浏览器已安装插件版本信息失败", {{"key", key}, {"err", versions.error()}});
        continue;
      }
      if (!versions->empty()) {
        // The last in text order, as the browser lists them.
        if (utils::VersionCompare(versions->back(), entry->Version) == -1) {
          scheduled[agent.ServerComponentKey] = comp;
          logging::Info("当前浏览器插件的版本更低，需要下载", {{"key", key}});
        }
        continue;
      }
    }
    scheduled[agent.ServerComponentKey] = comp;
    logging::Info("当前浏览器未安装过插件，需要下载", {{"key", key}});
  }
  if (scheduled.empty()) {
    logging::Info("无需下载最新插件安装包");
    return;
  }
  std::vector<components::Component> comps;
  for (auto& [k, c] : scheduled) comps.push_back(std::move(c));
  if (auto s = DownloadExtensions(ctx, std::move(comps)); !s) {
    logging::Error("下载插件失败", {{"err", s.error()}});
    telemetry::CaptureException(Error::Wrap("下载插件失败", s.error()));
  }
}

Status BrowserService::DownloadExtensions(const Context& ctx, std::vector<components::Component> comps) {
  std::erase_if(comps, [this](const components::Component& c) {
    const fs::path package = cfg_.packages_dir / c.Name / c.Version / kPackageName;
    std::error_code ec;
    if (!fs::exists(package, ec)) return false;
    logging::Info("安装包已存在，跳过下载", {{"path", package.string()}});
    return true;
  });
  // Two entries naming the same package download it once.
  std::sort(comps.begin(), comps.end(), [](const auto& a, const auto& b) {
    return std::tie(a.Name, a.Version) < std::tie(b.Name, b.Version);
  });
  comps.erase(std::unique(comps.begin(), comps.end(),
                          [](const auto& a, const auto& b) { return a.Name == b.Name && a.Version == b.Version; }),
              comps.end());
  if (comps.empty()) return {};

  components::UpdateConfig uc;
  uc.Components = std::move(comps);
  uc.TargetDir = cfg_.packages_dir;
  uc.TempDir = cfg_.temp_dir;
  uc.MaxRetries = cfg_.max_retries;
  uc.Ctx = ctx.WithValue(contextx::kProxyKey, std::string("direct"));
  Error rename_failure;
  uc.OnComponentSuccess = [this, &rename_failure](const std::string& name, const std::string& version) {
    logging::Info("插件安装包下载成功", {{"componentName", name}, {"version", version}});
    const fs::path dir = cfg_.packages_dir / name / version;
    std::error_code ec;
    fs::rename(dir / name, dir / kPackageName, ec);
    if (ec) {
      rename_failure = Error::Format("重命名插件失败: {}", ec.message());
      logging::Error("重命名插件失败",
                     {{"oldPath", (dir / name).string()}, {"newPath", (dir / kPackageName).string()}, {"err", ec.message()}});
      telemetry::CaptureException(rename_failure);
      return;
    }
    logging::Info("重命名插件成功", {{"path", (dir / kPackageName).string()}});
  };
  components::UpdateManager manager(std::move(uc));
  if (auto s = manager.Update(); !s) return s;
  if (rename_failure) return Fail(rename_failure);
  return {};
}

void BrowserService::Register(shell::Bindings& b) {
  b.Bind("BrowserService.GetInstalledBrowsers", [this] { return GetInstalledBrowsers(); });
  b.Bind("BrowserService.InstallExtensions",
         [this](const Context& ctx, std::string key) { return InstallExtensions(ctx, key); });
  b.Bind("BrowserService.OpenUrlByTargetBrowser", [this](const Context& ctx, std::string url, std::string key) {
    return OpenUrlByTargetBrowser(ctx, url, key);
  });
  b.Bind("BrowserService.SilentDownloadAndUpdateExtension",
         [this](const Context& ctx) { SilentDownloadAndUpdateExtension(ctx); });
}

}  // namespace corvida::services
