#pragma once
// The desktop program's side of the browser extension: serves the envelope
// protocol on the extension socket (reached through the native-messaging
// host, which relays frames unchanged), pushes connection information and
// task progress to every connected extension, and at start merges the
// published extension identifiers and registers the host with the browsers.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/events.h"
#include "core/records/garden.h"
#include "core/records/types.h"
#include "ipc/server.h"
#include "net/api_types.h"
#include "platform/socket.h"
#include "storage/config_storage.h"
#include "task/manager.h"

namespace corvida::services {

/// What the extension's requests reach. Each is provided by the program's
/// wiring; a missing one answers "<name> service not initialized" (or, for
/// the start-up work, is skipped).
struct BrowserExtensionPorts {
  /// Extracts one post (scene "browser-extension") with the page's cookie.
  std::function<Result<garden::Post>(const Context&, const std::string& link, const std::string& cookie)> extract_post;
  /// Submits downloads together; the work runs as tasks reporting through events.
  std::function<Status(const Context&, std::vector<types::DownloadReq>)> submit_downloads;
  /// Stops recording the live stream of task `id`.
  std::function<void(const std::string& id)> stop_live;
  /// Shows the folder picker; "" when cancelled.
  std::function<Result<std::string>(const std::string& title, const std::string& start_dir)> pick_directory;
  /// Shows `dir` in the file manager.
  std::function<Status(const Context&, const std::string& dir)> open_folder;
  /// Opens a link inside the program's page.
  std::function<void(const std::string& url)> open_app_url;
  /// Brings the main window to the front; `restore` also unminimises and shows it.
  std::function<void(bool restore)> raise_window;
  /// Waits up to `limit` for the program's page to have started; true when it has.
  std::function<bool(std::chrono::milliseconds limit)> wait_page_started;
  /// The published extension record; nullopt when the API service gave none.
  std::function<std::optional<net::ChromeExtensionsResp>()> extension_info;
  /// Registers the native-messaging host with the browsers.
  std::function<void()> register_host;
};

/// Thread-safe. Lives as long as the program.
class BrowserExtensionDownloadService {
 public:
  BrowserExtensionDownloadService(storage::ConfigStorage& config, task::Manager& manager, EventBus& bus,
                                  BrowserExtensionPorts ports = {});
  ~BrowserExtensionDownloadService();

  /// Later-landing services plug in here (before Start).
  BrowserExtensionPorts& Ports() { return ports_; }

  using ListenFunc = std::function<Result<std::unique_ptr<platform::LocalListener>>()>;
  /// Subscribes the event forwarders, registers the handlers, then listens
  /// (by default on the extension socket of the runtime folder) and serves on
  /// a thread of its own; a socket that cannot be created is only logged. The
  /// identifier merge and host registration run on another thread.
  void Start(const Context& ctx, ListenFunc listen = {});
  /// Stops serving, disconnects every client and waits for the start-up work.
  void Stop();

  /// How long a download request waits for the page before it goes ahead
  /// without it (a program started without a window may never get one).
  static constexpr std::chrono::milliseconds kPageWait{2000};

 private:
  using HandlerResult = Result<std::optional<ipc::Response>>;

  // The server's connection threads are detached and may call back after
  // Stop: every callback runs under a shared lock and only while alive.
  struct Life {
    std::shared_mutex mu;
    bool alive = true;  // guarded by mu
  };

  void RegisterHandlers();
  void SubscribeForwarders();
  void OnClientConnect(const Context& ctx);
  void MergeIdsAndRegister();

  HandlerResult StartDownloads(const ipc::Request& req, bool batch);
  HandlerResult RemoveTask(const ipc::Request& req);
  HandlerResult StopLiveStream(const ipc::Request& req);
  HandlerResult UpdateDownloadDir(const ipc::Request& req);
  HandlerResult OpenDownloadFolder(const Context& ctx, const ipc::Request& req);
  HandlerResult OpenAppURL(const ipc::Request& req);
  HandlerResult ExtractPost(const Context& ctx, const ipc::Request& req);
  void WaitPage();

  storage::ConfigStorage& config_;
  task::Manager& manager_;
  EventBus& bus_;
  BrowserExtensionPorts ports_;
  Context ctx_;
  std::shared_ptr<ipc::Server> server_;
  std::atomic<bool> picking_{false};
  std::shared_ptr<Life> life_ = std::make_shared<Life>();
  std::vector<Subscription> subscriptions_;
  std::thread serve_;
  std::thread startup_;
};

}  // namespace corvida::services
