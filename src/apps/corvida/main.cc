// Corvida desktop program entry: builds the services, serves the page and
// runs until the user quits.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <mutex>
#include <string_view>
#include <thread>

#include "core/constants.h"
#include "corvida/page_assets.h"
#include "core/events.h"
#include "core/jsonx.h"
#include "core/log_file.h"
#include "core/logging.h"
#include "core/project_info.h"
#include "core/telemetry.h"
#include "core/records/enums.h"
#include "net/client.h"
#include "platform/fs.h"
#include "platform/instance_lock.h"
#include "platform/paths.h"
#include "platform/fatal_signals.h"
#include "platform/signals.h"
#include "browser/register.h"
#include "services/app_service.h"
#include "services/browser_extension_service.h"
#include "services/browser_service.h"
#include "services/cli_ipc_service.h"
#include "services/checksum_service.h"
#include "services/converter_service.h"
#include "services/export_service.h"
#include "services/media_merge_service.h"
#include "services/video_edit_service.h"
#include "services/downloader_service.h"
#include "services/extract_service.h"
#include "services/dialog_service.h"
#include "services/file_service.h"
#include "services/preferences_service.h"
#include "services/thumbnail_service.h"
#include "services/app_update_service.h"
#include "services/update_component_service.h"
#include "extract/ytdlp/client.h"
#include "shell/bindings.h"
#include "shell/bridge_server.h"
#include "shell/file_route.h"
#include "shell/headless_shell.h"
#ifdef CORVIDA_HAVE_GTK
#include "shell/gtk/gtk_shell.h"
#endif
#include "shell/launch_args.h"
#include "task/history.h"
#include "shell/page_signal.h"
#include "storage/defaults.h"
#include "task/async_task.h"
#include "task/manager.h"
#include "telemetry/crash_report.h"
#include "telemetry/service.h"
#include "utils/open_location.h"
#include "utils/proxy.h"

using namespace corvida;

namespace {

// Ends the run loop once the shell has been asked to quit.
struct QuitLatch {
  std::mutex mu;
  std::condition_variable cv;
  bool quit = false;
  void Set() {
    {
      std::lock_guard lk(mu);
      quit = true;
    }
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return quit; });
  }
  bool IsSet() {
    std::lock_guard lk(mu);
    return quit;
  }
};

// The installed reporter, for the flushes at exit and after a fatal fault.
std::atomic<telemetry::TelemetryService*> g_telemetry{nullptr};

// Objects that background threads may still use while the process exits
// live for the whole process: they are never destroyed.
template <typename T, typename... A>
T& Keep(A&&... a) {
  static auto* kept = new std::vector<std::shared_ptr<void>>();
  auto p = std::make_shared<T>(std::forward<A>(a)...);
  kept->push_back(p);
  return *p;
}

nlohmann::json ConstantSets() {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& set : enums::PublishedConstantSets()) {
    nlohmann::json values = nlohmann::json::object();
    for (const auto& [name, value] : set.values) values[name] = value;
    out[set.name] = values;
  }
  return out;
}

// The page address the running Corvida wrote to the runtime folder, when it
// reads as one (the file is small; anything else is not ours to print).
std::optional<std::string> RunningUIURL(const std::filesystem::path& runtime) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(runtime / "ui-url", ec);
  if (ec || size > 4096) return std::nullopt;
  auto text = platform::ReadFile(runtime / "ui-url");
  if (!text) return std::nullopt;
  std::string url = *text;
  while (!url.empty() && (url.back() == '\n' || url.back() == '\r' || url.back() == ' ')) url.pop_back();
  if (!url.starts_with("http://127.0.0.1:") || url.find_first_of(" \t\r\n") != std::string::npos) return std::nullopt;
  return url;
}

// A second start hands over its arguments and working folder.
std::string HandOverPayload(const std::vector<std::string>& args) {
  std::error_code ec;
  return nlohmann::json{{"args", args}, {"cwd", std::filesystem::current_path(ec).string()}}.dump();
}

std::string ContentType(std::string_view path) {
  auto ext = path.substr(path.rfind('.') == std::string_view::npos ? path.size() : path.rfind('.'));
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".js") return "text/javascript";
  if (ext == ".css") return "text/css";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".json") return "application/json";
  if (ext == ".png") return "image/png";
  if (ext == ".woff2") return "font/woff2";
  return "application/octet-stream";
}

// The embedded page bundle; its table is sorted by path.
std::optional<shell::StaticAsset> PageAsset(std::string_view path) {
  const auto* begin = resources::kPageAssets;
  const auto* end = begin + resources::kPageAssetCount;
  const auto* it = std::lower_bound(begin, end, path, [](const resources::Asset& a, std::string_view p) { return a.path < p; });
  if (it == end || it->path != path) return std::nullopt;
  return shell::StaticAsset{it->content, ContentType(path)};
}

}  // namespace

int main(int argc, char** argv) {
  auto& args = Keep<std::vector<std::string>>(argv + 1, argv + argc);
  for (const auto& a : args) {
    if (a == "--version") {
      std::printf("%s\n", GetProjectInfo().Info.ProductVersion.c_str());
      return 0;
    }
  }
  // A fault nobody caught: report it, log it, then end as the runtime would.
  std::set_terminate([] {
    std::string what = "unknown fault";
    if (auto fault = std::current_exception()) {
      try {
        std::rethrow_exception(fault);
      } catch (const Error& e) {
        what = e.Text();
        telemetry::CaptureException(e);
      } catch (const std::exception& e) {
        what = e.what();
        telemetry::CaptureMessage(nlohmann::json(what).dump());
      } catch (...) {
        telemetry::CaptureMessage(nlohmann::json(what).dump());
      }
    }
    logging::Error("应用异常退出", {{"err", what}});
    if (auto* t = g_telemetry.load()) (void)t->FlushCrashReports(std::chrono::seconds(2));
    std::abort();
  });
  const shell::LaunchArgs launch = shell::ParseLaunchArgs(args);
  auto& latch = Keep<QuitLatch>();
  // Until the app service exists a signal ends the run directly.
  static std::atomic<services::AppService*> app_ptr{nullptr};
  platform::OnTerminationSignal([&latch] {
    if (auto* a = app_ptr.load()) a->Quit();
    else latch.Set();
  });
  logging::SetLevel(constant::IsProduction() ? logging::Level::kInfo : logging::Level::kDebug);
  const auto log_dir = platform::ConfigDir() / "logs";
  logging::AddSink(std::make_shared<logging::FileSink>(log_dir, logging::FileSinkOptions{}));

  auto runtime = platform::RuntimeDir();
  if (!runtime) {
    logging::Error("runtime folder unavailable", {{"err", runtime.error()}});
    return 1;
  }
  auto lock = platform::InstanceLock::Acquire(*runtime);
  if (!lock) {
    logging::Error("instance lock failed", {{"err", lock.error()}});
    return 1;
  }
  if (!*lock) {
    auto s = platform::InstanceLock::SendToRunning(*runtime, HandOverPayload(args));
    if (!s) logging::Error("hand-over to the running Corvida failed", {{"err", s.error()}});
    // Without a window the address of the running page is the way in: say it.
    if (s && launch.headless) {
      if (auto url = RunningUIURL(*runtime)) {
        std::printf("Corvida UI: %s\n", url->c_str());
        std::fflush(stdout);
      }
    }
    return s ? 0 : 1;
  }

  // A window when a display is there and not --headless; GTK then owns the main thread.
  bool use_gtk = false;
#ifdef CORVIDA_HAVE_GTK
  if (!launch.headless) use_gtk = shell::GtkDisplayAvailable(&argc, &argv);
#endif

  auto& config = storage::DefaultConfig();
  auto& kv = storage::DefaultKVStorage();
  // Usage events and crash reports; the report of a crash of the last run goes first.
  auto reporter = telemetry::NewDesktopTelemetry(config, kv, storage::DefaultMachine());
  telemetry::Install(reporter);
  g_telemetry = reporter.get();
  telemetry::SendPendingCrashReport(telemetry::DefaultCrashFile(),
                                    [&reporter](const telemetry::SentryEvent& e) { reporter->CaptureEvent(e); });
  if (auto s = platform::InstallFatalSignalHandlers(telemetry::DefaultCrashFile()); !s) {
    logging::Error("fatal-fault reports unavailable", {{"err", s.error()}});
  }
  // Before any service can read it (the page and the extension ask early).
  if (config.GetPreferences().App.AppVersion != GetProjectInfo().Info.ProductVersion) {
    (void)config.UpdatePreferences(Context(), {{"app.appVersion", GetProjectInfo().Info.ProductVersion}});
  }
  task::SetProxyProvider([&config] {
    auto n = config.GetPreferences().Network;
    return utils::GetProxy(n.Rule, n.Host, n.Port, n.Username, n.Password);
  });

  // Services, in wiring order.
  auto& dirs = Keep<storage::DirStorage>();
  auto& prefs = Keep<services::PreferencesService>(config, kv, dirs);
  auto& manager = Keep<task::Manager>();
  auto to_page = std::make_shared<EventBus>();
  auto& from_page = Keep<EventBus>();
  auto& app = Keep<services::AppService>(dirs, manager, config, kv, *to_page, from_page);
  shell::Shell* window_ptr = nullptr;
#ifdef CORVIDA_HAVE_GTK
  shell::GtkShell* gtk = nullptr;
  if (use_gtk) {
    shell::GtkShellOptions go;
    go.title = "Corvida";
    go.icon_name = "corvida";  // installed in the hicolor theme
    go.before_close = [&app] { return app.BeforeClose(); };
    go.developer_tools = !constant::IsProduction();
    gtk = &Keep<shell::GtkShell>(std::move(go));
    window_ptr = gtk;
  }
#endif
  if (!window_ptr) window_ptr = &Keep<shell::HeadlessShell>([&latch] { latch.Set(); });
  shell::Shell& window = *window_ptr;
  auto& dialogs = Keep<services::DialogService>(window);
  auto& files = Keep<services::FileService>(manager);
  auto& extract = Keep<services::ExtractService>(config, kv, manager);
  auto& converter = Keep<services::ConverterService>(manager);
  auto& checksum = Keep<services::ChecksumService>();
  auto& merge = Keep<services::MediaMergeService>(config, manager);
  auto& video_edit = Keep<services::VideoEditService>();
  auto& exports = Keep<services::ExportService>();
  auto& tools = Keep<services::UpdateComponentService>(config, services::DefaultUpdateComponentConfig());
  services::AppUpdateConfig update_cfg = services::DefaultAppUpdateConfig();
  // After a forced update has installed the new version.
  update_cfg.exit = [&config, &reporter](int status) {
    reporter->Shutdown(std::chrono::seconds(1), std::chrono::milliseconds(300));
    config.Close();
    std::exit(status);
  };
  auto& updates = Keep<services::UpdateService>(tools, config, std::move(update_cfg));
  auto& browsers = Keep<services::BrowserService>(config, services::DefaultBrowserServiceConfig());
  auto& downloads = Keep<downloader::Downloader>(config, manager);
  downloads.RememberOutputs(&kv);
  downloads.KeepHistory(&Keep<task::History>(platform::DataDir() / "task_history.jsonl"));
  auto& page = Keep<shell::PageSignal>();

  auto& bindings = Keep<shell::Bindings>();
  app.Register(bindings);
  prefs.Register(bindings);
  dialogs.Register(bindings);
  files.Register(bindings);
  extract.Register(bindings);
  converter.Register(bindings);
  checksum.Register(bindings);
  merge.Register(bindings);
  video_edit.Register(bindings);
  exports.Register(bindings);
  updates.Register(bindings);
  browsers.Register(bindings);
  services::RegisterDownloader(downloads, bindings);
  auto& thumbnails = Keep<services::ThumbnailService>(Keep<net::ThumbnailCache>(platform::CacheDir() / "thumbnails"));
  thumbnails.Register(bindings);

  const Context ctx = WithEmitter(Context::Background(), to_page);
  shell::BridgeOptions bo;
  bo.token = shell::NewBridgeToken();
  bo.bindings = &bindings;
  bo.to_page = to_page.get();
  bo.from_page = &from_page;
  bo.constants = ConstantSets();
  bo.assets = PageAsset;
  bo.fallback = shell::RouteRequest;
  bo.ctx = ctx;
  auto& dom_ready = Keep<std::once_flag>();
  bo.on_page_connected = [&] {
    std::call_once(dom_ready, [&] {
      std::thread([&app, &args, &window, &page] {
        app.OnDomReady();
        logging::Info("启动参数", {{"args", args}});
        window.Show();
        page.DomStarted();
      }).detach();
    });
  };
  // Before the page can be reached: a folder it sets must not be replaced.
  app.EnsureDownloadDir();
  auto server = shell::BridgeServer::Start(std::move(bo));
  if (!server) {
    logging::Error("page bridge failed to start", {{"err", server.error()}});
    return 1;
  }
  const std::string url = (*server)->URL();
  std::printf("Corvida UI: %s\n", url.c_str());
  std::fflush(stdout);
  if (auto s = platform::WriteFileAtomic(*runtime / "ui-url", url + "\n", 0600); !s) {
    logging::Warn("write ui-url failed", {{"err", s.error()}});
  }
#ifdef CORVIDA_HAVE_GTK
  if (gtk) gtk->Load(url);
#endif

  // Start-up.
  auto api = net::Client::New(constant::CurrentServerConfig().BaseAPI);
  app.Inject(ctx, &window, api);
  extract.Inject(ctx, api);
  files.InjectTranscription(ctx, std::make_shared<transcribe::Uploader>(api),
                            [&config] { return config.GetPreferences().User.SessionID; });
  converter.Inject(ctx);
  checksum.Inject(ctx);
  merge.Start(ctx);
  video_edit.Start(ctx);
  tools.Inject(ctx, api);
  browsers.Inject(ctx, api);
  updates.Inject(ctx, api, &page);
  // A failed extraction whose yt-dlp says its extractor is outdated first
  // looks for a newer yt-dlp, so the next try uses it.
  extract::ytdlp::SetOutdatedExtractorHandler(
      [&tools](const Context& c, std::string_view) { return tools.CheckForOutdatedExtractor(c); });
  downloads.Inject(
      ctx, [api](const Context& c, const std::string& link) { return api->ParseGotoURL(c, link); },
      [&extract](const Context& c, const std::string& link, const std::string& scene, const std::string& cookie) {
        return extract.Post(c, link, scene, cookie);
      });
  prefs.Inject(ctx);
  thumbnails.Inject(ctx);
  app_ptr = &app;
  auto p = config.GetPreferences();
  window.SetTitle(p.App.Name.empty() ? "Corvida" : p.App.Name);
  window.SetSize({p.App.WindowWidth ? p.App.WindowWidth : 1080, p.App.WindowHeight ? p.App.WindowHeight : 800});
  logging::Info("当前环境", {{"env", constant::BuildEnvironment()}});
  app.Start();
  // The command-line client's socket; its handlers call the services above.
  auto& cli_ipc = Keep<services::CliIPCService>(config, kv, manager, *to_page);
  cli_ipc.Ports().extract_post = [&extract](const Context& c, const std::string& link) {
    return extract.Post(c, link, "cli", "");
  };
  cli_ipc.Ports().submit_downloads = [&downloads](const Context& c, std::vector<types::DownloadReq> reqs) {
    return downloads.SubmitWithContext(c, std::move(reqs));
  };
  cli_ipc.Ports().stop_live = [&downloads](const std::string& id) { downloads.StopLive(id); };
  cli_ipc.Ports().discard_download = [&downloads](const std::string& id) { downloads.Discard({id}); };
  cli_ipc.Ports().cancel_convert = [&converter](const std::string& id) { converter.Cancel({id}); };
  cli_ipc.Ports().submit_convert = [&converter](const Context& c, types::ConverterTask t) -> Status {
    if (auto id = converter.SubmitWithContext(c, t); !id) return Fail(id.error());
    return {};
  };
  cli_ipc.Ports().alter_md5 = [&checksum](const Context& c, std::vector<types::AlterMD5Request> reqs) -> Status {
    checksum.AlterMD5WithContext(c, reqs);
    return {};
  };
  cli_ipc.Start(ctx);
  // The browser extension's socket, reached through the native-messaging host.
  auto& extension = Keep<services::BrowserExtensionDownloadService>(config, manager, *to_page);
  auto& ext = extension.Ports();
  ext.extract_post = [&extract](const Context& c, const std::string& link, const std::string& cookie) {
    return extract.Post(c, link, enums::kSceneBrowserExtension, cookie);
  };
  ext.submit_downloads = [&downloads](const Context& c, std::vector<types::DownloadReq> reqs) {
    return downloads.SubmitWithContext(c, std::move(reqs));
  };
  ext.stop_live = [&downloads](const std::string& id) { downloads.StopLive(id); };
  ext.pick_directory = [&dialogs](const std::string& title, const std::string& dir) {
    return dialogs.PickDirectory(title, dir);
  };
  ext.open_folder = [](const Context& c, const std::string& dir) { return utils::OpenFileLocation(c, dir); };
  ext.open_app_url = [&app](const std::string& link) { app.OpenAppURL(link); };
  ext.raise_window = [&window](bool restore) {
    if (restore && window.IsMinimised()) window.Unminimise();
    window.SetAlwaysOnTop(true);
    window.SetAlwaysOnTop(false);
    if (restore) window.Show();
  };
  ext.wait_page_started = [&page](std::chrono::milliseconds limit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!page.Started()) {
      if (std::chrono::steady_clock::now() >= give_up) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  };
  ext.extension_info = [api] { return std::optional<net::ChromeExtensionsResp>(api->GetDesktopExtensionsInfo()); };
  ext.register_host = [&config] {
    browser::RegisterApplicationNativeMessageFile(config.GetPreferences().App.BrowserExtensionIds);
  };
  extension.Start(ctx);
  std::thread([log_dir] { logging::CleanOldLogs(log_dir); }).detach();
  if (launch.isMinimizedLaunch) {
    if (use_gtk) window.Show();  // a minimised launch is shown, then minimised at once
    window.Minimise();
  }
  if (launch.isExtensionStart) (void)config.UpdatePreferences(ctx, {{"general.lastSwitchTab", "/universal"}});

  auto open_when_ready = [&app, &page](std::string link) {
    std::thread([&app, &page, link] {
      page.WaitDomStarted();
      app.OpenAppURL(link);
    }).detach();
  };
  if (!launch.openURL.empty()) open_when_ready(launch.openURL);

  auto handed = (*lock)->Listen([&window, open_when_ready](std::string payload) {
    logging::Info("SingleInstanceLock", {{"data", payload}});
    const auto j = jsonx::TryParseOutside(payload);
    std::vector<std::string> second;
    if (j && j->is_object() && j->contains("args") && (*j)["args"].is_array()) {
      for (const auto& a : (*j)["args"]) {
        if (a.is_string()) second.push_back(a.get<std::string>());
      }
    }
    auto la = shell::ParseLaunchArgs(second);
    if (!la.openURL.empty()) open_when_ready(la.openURL);
    if (window.IsMinimised()) window.Unminimise();
    window.Show();
    window.SetAlwaysOnTop(true);
    window.SetAlwaysOnTop(false);
  });
  if (!handed) logging::Warn("second-instance hand-over unavailable", {{"err", handed.error()}});

  // Without a window, the page's close request stands in for the close button.
  // With a window it goes through the window's close flow.
  auto close_sub = from_page.Subscribe("app:requestClose", [&](std::string_view, const nlohmann::json&) {
    if (use_gtk) window.Quit();
    else if (app.Quitting()) latch.Set();
    else app.BeforeClose();
  });

#ifdef CORVIDA_HAVE_GTK
  if (gtk) {
    // A signal that came before the app service existed ends the run now.
    if (latch.IsSet() && !app.Quitting()) app.Quit();
    // Returns once the close flow (AppService::BeforeClose) allowed the close.
    gtk->Run();
  }
#endif
  while (!use_gtk) {
    latch.Wait();
    if (!app.Quitting()) app.Quit();
    if (!app.BeforeClose()) break;
  }
  to_page->Emit("app:shutdown", nullptr);
  app_ptr = nullptr;
  (*server)->Stop();
  // Detached threads (window-size loop, tasks) may still ask for the
  // preferences while exit() destroys the YAML parser's static tables: from
  // here on they get the last preferences read, and nothing is written.
  config.Close();
  std::error_code ec;
  std::filesystem::remove(*runtime / "ui-url", ec);
  reporter->Shutdown(std::chrono::seconds(1), std::chrono::milliseconds(300));
  logging::Info("Corvida stopped");
  return 0;
}
