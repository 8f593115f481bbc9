#include "services/update_component_service.h"

#include <cctype>
#include <ctime>
#include <map>
#include <thread>
#include <utility>

#include <fmt/chrono.h>

#include "core/contextx.h"
#include "core/errs.h"
#include "core/events.h"
#include "core/logging.h"
#include "core/records/types.h"
#include "core/telemetry.h"
#include "download/segment/diskerror.h"
#include "platform/paths.h"
#include "platform/subprocess.h"
#include "task/async_task.h"
#include "utils/version.h"

namespace corvida::services {
namespace fs = std::filesystem;
namespace {

// One check at a time in the whole program.
std::atomic<bool> g_check_running{false};

constexpr auto kVersionTimeout = std::chrono::seconds(10);
constexpr auto kOutdatedCheckLimit = std::chrono::minutes(2);

const net::ComponentInfo* ListEntry(const net::DesktopComponentsResp& list, std::string_view name) {
  const std::optional<net::ComponentInfo>* e = nullptr;
  if (name == "ffmpeg") e = &list.FFmpeg;
  else if (name == "ffprobe") e = &list.FFprobe;
  else if (name == "yt-dlp") e = &list.YtDlp;
  else if (name == "deno") e = &list.Deno;
  return e && *e ? &**e : nullptr;
}

std::string RecordedVersion(const storage::Preferences& p, std::string_view name) {
  if (name == "ffmpeg") return p.App.FFMpegVersion;
  if (name == "ffprobe") return p.App.FFProbeVersion;
  if (name == "yt-dlp") return p.App.YtDlpVersion;
  if (name == "deno") return p.App.DenoVersion;
  return {};
}

bool IsExecutableFile(const fs::path& p) {
  std::error_code ec;
  const fs::file_status st = fs::status(p, ec);
  return !ec && fs::is_regular_file(st) && (st.permissions() & fs::perms::owner_exec) != fs::perms::none;
}

// Local time as 14 digits: 20260102030405.
std::string Stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return fmt::format("{:%Y%m%d%H%M%S}", tm);
}

// Sums what each component reported over the number of components in the
// forced update, so the bar never jumps back when a second one starts.
class ProgressTracker {
 public:
  ProgressTracker(size_t count, std::function<void(int64_t done, int64_t total)> on_progress)
      : count_(count), on_progress_(std::move(on_progress)) {}
  void Update(const std::string& name, double percent) {
    std::lock_guard lk(mu_);
    progresses_[name] = percent;
    double sum = 0;
    for (const auto& [n, p] : progresses_) sum += p;
    const auto done = static_cast<int64_t>(count_ == 0 ? 0 : sum / static_cast<double>(count_));
    on_progress_(done, 100);
  }

 private:
  std::mutex mu_;
  const size_t count_;
  std::map<std::string, double> progresses_;  // guarded by mu_
  std::function<void(int64_t, int64_t)> on_progress_;
};

}  // namespace

const std::vector<KnownComponent>& KnownComponents() {
  static const std::vector<KnownComponent> k = {
      {"ffmpeg", "app.FFMpegVersion"},
      {"ffprobe", "app.FFProbeVersion"},
      {"yt-dlp", "app.YtDlpVersion"},
      {"deno", "app.DenoVersion"},
  };
  return k;
}

fs::path ComponentPath(const fs::path& tools_dir, std::string_view name, std::string_view version) {
  return tools_dir / std::string(name) / std::string(version) / std::string(name);
}

std::string ParseToolVersion(std::string_view output) {
  const std::string_view line = output.substr(0, output.find('\n'));
  std::vector<std::string_view> words;
  for (size_t i = 0; i < line.size();) {
    const size_t start = line.find_first_not_of(" \t\r", i);
    if (start == std::string_view::npos) break;
    const size_t end = std::min(line.find_first_of(" \t\r", start), line.size());
    words.push_back(line.substr(start, end - start));
    i = end;
  }
  auto number = [](std::string_view w) -> std::string {
    if (w.size() > 1 && (w[0] == 'v' || w[0] == 'n') && std::isdigit(static_cast<unsigned char>(w[1]))) {
      w.remove_prefix(1);
    }
    size_t n = 0;
    while (n < w.size() && (std::isdigit(static_cast<unsigned char>(w[n])) || w[n] == '.')) ++n;
    std::string v(w.substr(0, n));
    while (!v.empty() && v.back() == '.') v.pop_back();
    return v;
  };
  // "ffmpeg version 5.1.6-0+deb12u1 Copyright (c) 2000-2024": the word after "version".
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] == "version") return number(words[i + 1]);
  }
  for (std::string_view w : words) {
    if (std::string v = number(w); !v.empty()) return v;
  }
  return {};
}

std::optional<SystemTool> FindSystemTool(const Context& ctx, std::string_view name) {
  auto path = platform::LookPath(std::string(name));
  if (!path) return std::nullopt;
  const bool ffmpeg_style = name == "ffmpeg" || name == "ffprobe";
  auto [run_ctx, cancel] = Context::WithTimeout(ctx, kVersionTimeout);
  auto r = platform::Run(run_ctx, {.argv = {path->string(), ffmpeg_style ? "-version" : "--version"}, .pipe_stdin = false});
  cancel.Cancel();
  if (!r || !r->status.ok()) {
    logging::Warn("系统组件无法运行", {{"组件名", std::string(name)}, {"path", path->string()}});
    return std::nullopt;
  }
  return SystemTool{*path, ParseToolVersion(r->out)};
}

UpdateComponentConfig DefaultUpdateComponentConfig() {
  UpdateComponentConfig c;
  c.tools_dir = platform::DataDir() / "tools";
  c.legacy_tools_dir = platform::ConfigDir() / "tools";
  return c;
}

std::string ComponentUpdateClientCode(const Error& err) {
  if (download::segment::IsDiskFull(err)) return "diskFullError";
  if (download::segment::IsPermission(err)) return "diskPermissionError";
  if (components::IsKind(err, components::ErrNetwork())) return "networkError";
  if (components::IsKind(err, components::ErrDownload())) return "downloadError";
  if (components::IsKind(err, components::ErrComponentValidation())) return "corruptedFileError";
  return "installComponentError";
}

UpdateComponentService::UpdateComponentService(storage::ConfigStorage& config, UpdateComponentConfig cfg)
    : config_(config), cfg_(std::move(cfg)) {}

void UpdateComponentService::Inject(const Context& ctx, std::shared_ptr<net::Client> api) {
  std::lock_guard lk(mu_);
  ctx_ = ctx;
  api_ = std::move(api);
}

std::string UpdateComponentService::CheckComponentUpdate() {
  Context ctx;
  {
    std::lock_guard lk(mu_);
    ctx = ctx_;
  }
  return task::AsyncTask<nlohmann::json>(
             ctx,
             [this](const Context& tctx, const std::string& id, const task::OnSuccess<nlohmann::json>&,
                    const task::OnError&) -> Status {
               (void)Check(tctx, id);  // failures reach the page as events
               return {};
             })
      .OnFinally([](const Context&, const std::string&) {})
      .Start();
}

std::optional<fs::path> UpdateComponentService::InstalledPath(std::string_view name, std::string_view version) const {
  if (version.empty()) return std::nullopt;
  for (const fs::path& dir : {cfg_.tools_dir, cfg_.legacy_tools_dir}) {
    if (dir.empty()) continue;
    if (fs::path p = ComponentPath(dir, name, version); IsExecutableFile(p)) return p;
  }
  return std::nullopt;
}

std::pair<bool, bool> UpdateComponentService::CheckSingleComponent(const Context& ctx,
                                                                   const ComponentInfo& info) const {
  const std::string& name = info.ComponentName;
  if (info.DownloadURLs.empty() || info.Hash.empty()) {
    logging::Info("组件下载链接为空，不支持的系统", {{"组件名", name}, {"os", "linux"}, {"arch", "amd64"}});
    return {false, false};
  }
  std::string current;
  if (InstalledPath(name, info.CurrentVersion)) {
    current = info.CurrentVersion;
  } else if (auto sys = cfg_.system_tool ? cfg_.system_tool(ctx, name) : FindSystemTool(ctx, name)) {
    if (sys->Version.empty()) {
      // A copy whose version cannot be read is the user's choice: kept.
      logging::Debug("系统组件版本未知，不更新", {{"组件名", name}, {"路径", sys->Path.string()}});
      return {false, false};
    }
    current = sys->Version;
  } else if (name == "deno") {
    // Optional here: yt-dlp runs without a JavaScript runtime.
    logging::Info("可选组件不存在，静默安装", {{"组件名", name}});
    return {true, false};
  } else {
    logging::Info("组件不存在，需要强制安装",
                  {{"组件名", name}, {"路径", ComponentPath(cfg_.tools_dir, name, info.CurrentVersion).string()}});
    return {true, true};
  }
  if (utils::VersionCompare(current, info.LatestVersion) < 0) {
    logging::Info("组件版本较旧，需要静默更新", {{"组件名", name}, {"当前版本", current}, {"最新版本", info.LatestVersion}});
    return {true, false};
  }
  logging::Debug("组件不需要更新", {{"组件名", name}, {"当前版本", current}, {"最新版本", info.LatestVersion}});
  return {false, false};
}

void UpdateComponentService::EmitUpdate(const std::string& task_id, std::string_view event, bool unclosable,
                                        const Error& err) const {
  types::JSStreamResp r;
  r.TaskID = task_id;
  types::ComponentUpdateData data;
  data.DialogUnclosable = unclosable;
  data.Event = std::string(event);
  r.Data = data;
  if (err) r.Error = NewJSError(ComponentUpdateClientCode(err)).Error();
  const nlohmann::json j = r;
  logging::Debug("发送组件更新事件", {{"data", j}});
  Context ctx;
  {
    std::lock_guard lk(mu_);
    ctx = ctx_;
  }
  EmitEvent(ctx, kEvent, j);
}

Status UpdateComponentService::Check(const Context& task_ctx, const std::string& task_id) {
  const Context ctx = task_ctx.WithValue(contextx::kProxyKey, std::string("direct"));
  if (g_check_running.exchange(true)) {
    logging::Debug("组件检查已在进行中");
    return {};
  }
  struct Clear {
    ~Clear() { g_check_running.store(false); }
  } clear;

  std::shared_ptr<net::Client> api;
  {
    std::lock_guard lk(mu_);
    api = api_;
  }
  if (!api) return Failf("组件检查: 没有 API 客户端");
  auto [list_ctx, cancel_list] = Context::WithTimeout(ctx, cfg_.list_timeout);
  const net::DesktopComponentsResp list = api->GetDesktopComponents(list_ctx);
  cancel_list.Cancel();

  // collectComponentInfos
  const storage::Preferences prefs = config_.GetPreferences();
  std::vector<ComponentInfo> infos;
  for (const KnownComponent& k : KnownComponents()) {
    ComponentInfo info;
    info.ComponentName = std::string(k.Name);
    info.CurrentVersion = RecordedVersion(prefs, k.Name);
    info.ConfigKey = std::string(k.ConfigKey);
    if (const net::ComponentInfo* e = ListEntry(list, k.Name)) {
      info.ServerInfo = *e;
      info.LatestVersion = e->Version;
      if (const net::ComponentArtifact* a = e->ArtifactFor(net::kComponentOSKey)) {
        info.DownloadURLs = a->URLs;
        info.Hash = a->Hash;
      }
    }
    infos.push_back(std::move(info));
  }

  // checkWhichComponentsNeedUpdate: in parallel; the lists in completion order.
  std::mutex lists_mu;
  std::vector<ComponentInfo> force, silent;
  {
    std::vector<std::jthread> threads;
    for (ComponentInfo& info : infos) {
      threads.emplace_back([&, this] {
        auto [need, forced] = CheckSingleComponent(ctx, info);
        if (!need) return;
        std::lock_guard lk(lists_mu);
        info.NeedUpdate = true;
        info.ForceUpdate = forced;
        (forced ? force : silent).push_back(info);
      });
    }
  }
  if (force.empty() && silent.empty()) {
    logging::Debug("所有组件都是最新版本，无需更新");
    return {};
  }
  if (!force.empty()) {
    EmitUpdate(task_id, "downloadDialog", true);
    if (auto s = RunUpdate(ctx, task_id, force, true); !s) {
      EmitUpdate("", "contactDialog", true, s.error());
      telemetry::CaptureException(Error::Wrap("强制安装组件错误", s.error()));
      telemetry::TrackEvent("强制更新失败", {{"err", s.error().Text()}, {"errChan", errs::ErrorChain(s.error())}});
      return s;
    }
  }
  if (!silent.empty()) {
    EmitUpdate(task_id, "updating", false);
    if (auto s = RunUpdate(ctx, task_id, silent, false); !s) {
      EmitUpdate(task_id, "failed", false, s.error());
      telemetry::CaptureException(Error::Wrap("静默安装组件失败", s.error()));
      telemetry::TrackEvent("强制更新失败", {{"err", s.error().Text()}, {"errChan", errs::ErrorChain(s.error())}});
      return s;
    }
  }
  EmitUpdate(task_id, "success", false);
  return {};
}

Status UpdateComponentService::CleanupLegacyFiles(const std::vector<std::string>& names) const {
  for (const std::string& name : names) {
    const fs::path old = cfg_.tools_dir / name;
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(old, ec);
    if (ec || !fs::exists(st)) {
      if (ec && ec != std::errc::no_such_file_or_directory) {
        logging::Warn("检查旧版本文件失败", {{"path", old.string()}, {"error", ec.message()}});
      }
      continue;
    }
    if (fs::is_directory(st)) {
      logging::Debug("已经是版本化目录结构，跳过清理", {{"path", old.string()}});
      continue;
    }
    const fs::path backup = cfg_.tools_dir / fmt::format("{}.legacy.{}", name, Stamp());
    logging::Info("发现旧版本文件，重命名为备份", {{"旧路径", old.string()}, {"新路径", backup.string()}});
    fs::rename(old, backup, ec);
    if (ec) {
      logging::Error("重命名旧版本文件失败", {{"path", old.string()}, {"error", ec.message()}});
      return Fail(Error::Wrap(fmt::format("重命名旧版本文件失败 {}", old.string()),
                              download::segment::FileError("rename", old, ec)));
    }
    logging::Info("成功重命名旧版本文件", {{"组件", name}, {"备份路径", backup.string()}});
  }
  return {};
}

Status UpdateComponentService::RunUpdate(const Context& ctx, const std::string& task_id,
                                         const std::vector<ComponentInfo>& list, bool forced) {
  logging::Info(forced ? "开始强制更新组件" : "开始静默更新组件", {{"数量", list.size()}});
  std::vector<std::string> names;
  std::vector<components::Component> comps;
  std::map<std::string, std::string> keys;
  for (const ComponentInfo& i : list) {
    names.push_back(i.ComponentName);
    comps.push_back({i.ComponentName, i.LatestVersion, i.DownloadURLs, i.Hash});
    keys[i.ComponentName] = i.ConfigKey;
  }
  if (auto s = CleanupLegacyFiles(names); !s) logging::Warn("清理旧版本文件失败，但继续更新", {{"error", s.error()}});

  Context shell_ctx;
  {
    std::lock_guard lk(mu_);
    shell_ctx = ctx_;
  }
  auto tracker = std::make_shared<ProgressTracker>(list.size(), [shell_ctx, task_id](int64_t done, int64_t total) {
    types::JSStreamResp r;
    r.TaskID = task_id;
    types::DownloadProgress p;
    p.Total = total;
    p.Done = done;
    r.Data = p;
    EmitEvent(shell_ctx, kProgressEvent, r);
  });

  components::EventHandler handler;
  if (forced) {
    handler = [this, task_id, tracker](const components::Event& e) {
      using namespace components::events;
      if (e.Type == kError) {
        logging::Error("更新过程出错", {{"error", e.Err}, {"message", e.Message}});
      } else if (e.Type == kInstallStart) {
        EmitUpdate(task_id, "installingDialog", true);
        logging::Debug("开始安装所有组件");
      } else if (e.Type == kComponentDownloadProgress) {
        tracker->Update(e.ComponentName, e.Progress);
      } else if (e.Type == kDownloadStart) {
        logging::Debug("开始下载所有组件");
      } else if (e.Type == kDownloadComplete) {
        logging::Debug("所有组件下载完成");
      } else if (e.Type == kInstallComplete) {
        logging::Debug("所有组件安装完成");
      } else if (e.Type == kComponentDownloadStart) {
        logging::Debug("开始下载组件", {{"组件名", e.ComponentName}});
      } else if (e.Type == kComponentDownloadComplete) {
        logging::Debug("组件下载完成", {{"组件名", e.ComponentName}});
      } else if (e.Type == kComponentInstallStart) {
        logging::Debug("开始安装组件", {{"组件名", e.ComponentName}});
      } else if (e.Type == kComponentInstallComplete) {
        logging::Debug("组件安装完成", {{"组件名", e.ComponentName}});
      }
    };
  } else {
    handler = [](const components::Event& e) {
      using namespace components::events;
      if (e.Type == kError) logging::Error("静默更新过程出错", {{"error", e.Err}, {"message", e.Message}});
      else if (e.Type == kDownloadStart) logging::Debug("静默更新：开始下载所有组件");
      else if (e.Type == kInstallStart) logging::Debug("静默更新：开始安装所有组件");
      else if (e.Type == kInstallComplete) logging::Debug("静默更新：所有组件安装完成");
      else if (e.Type == kComponentDownloadComplete) logging::Debug("静默更新：组件下载完成", {{"组件名", e.ComponentName}});
      else if (e.Type == kComponentInstallComplete) logging::Debug("静默更新：组件安装完成", {{"组件名", e.ComponentName}});
    };
  }

  components::UpdateConfig uc;
  uc.Components = std::move(comps);
  uc.TargetDir = cfg_.tools_dir;
  uc.TempDir = cfg_.tools_dir / ".corvida";
  uc.MaxRetries = cfg_.max_retries;
  uc.OnEvent = std::move(handler);
  uc.Ctx = ctx;
  uc.OnComponentSuccess = [this, keys, shell_ctx](const std::string& name, const std::string& version) {
    config_.Transaction([&] {
      // The page hears "app:update:config"; a failed write is only logged
      // (the tool is installed and the next check records it again).
      if (auto s = config_.UpdatePreferences(shell_ctx, {{keys.at(name), version}}); !s) {
        logging::Warn("更新组件版本号失败", {{"组件名", name}, {"error", s.error()}});
      }
    });
    logging::Info("组件安装成功，已更新版本号", {{"组件名", name}, {"版本", version}});
  };
  components::UpdateManager manager(std::move(uc));
  if (auto s = manager.Update(); !s) {
    logging::Error(forced ? "强制更新失败" : "静默更新失败", {{"error", s.error()}});
    return s;
  }
  return {};
}

std::string UpdateComponentService::CheckForOutdatedExtractor(const Context& caller) {
  Context base;
  {
    std::lock_guard lk(mu_);
    base = ctx_;
    const auto now = std::chrono::steady_clock::now();
    if (last_outdated_check_ && now - *last_outdated_check_ < std::chrono::minutes(10)) return {};
    last_outdated_check_ = now;
  }
  const std::string before = config_.GetPreferences().App.YtDlpVersion;
  logging::Info("yt-dlp 提取器可能已过时，检查组件更新", {{"当前版本", before}});
  // Not the extraction's own context: its deadline is for yt-dlp, not for
  // downloading a new one. The caller still waits, so the check is bounded.
  auto [ctx, cancel] = Context::WithTimeout(base, kOutdatedCheckLimit);
  DoneRegistration follow = caller.OnDone([cancel] { cancel.Cancel(); });
  (void)Check(ctx, "");
  cancel.Cancel();
  const std::string after = config_.GetPreferences().App.YtDlpVersion;
  if (after != before) return fmt::format("yt-dlp was out of date and has been updated to {}: please try again.", after);
  return "Corvida looked for a newer yt-dlp and found none: the site may have changed.";
}

nlohmann::json UpdateComponentService::GetComponents(const Context& ctx) {
  const storage::Preferences prefs = config_.GetPreferences();
  nlohmann::json out = nlohmann::json::array();
  for (const KnownComponent& k : KnownComponents()) {
    const std::string name(k.Name);
    const std::string version = RecordedVersion(prefs, k.Name);
    if (InstalledPath(name, version)) {
      out.push_back({{"name", name}, {"version", version}, {"source", "corvida"}});
    } else if (auto sys = cfg_.system_tool ? cfg_.system_tool(ctx, name) : FindSystemTool(ctx, name)) {
      out.push_back({{"name", name}, {"version", sys->Version}, {"source", "system"}});
    } else {
      out.push_back({{"name", name}, {"version", ""}, {"source", "missing"}});
    }
  }
  return out;
}

}  // namespace corvida::services
