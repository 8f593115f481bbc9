#pragma once
// The application's own lifecycle operations: start-up steps, window
// placement, announcements, quitting and the close flow.

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/events.h"
#include "core/records/types.h"
#include "net/client.h"
#include "shell/bindings.h"
#include "shell/shell.h"
#include "storage/config_storage.h"
#include "storage/dir_storage.h"
#include "storage/kv_storage.h"
#include "task/manager.h"

namespace corvida::services {

struct PreferencesAnnouncement {
  std::map<std::string, std::string> Announcement;  ///< language code → text
  bool Read = false;
};
void to_json(nlohmann::json& j, const PreferencesAnnouncement& a);

class AppService {
 public:
  AppService(storage::DirStorage& dirs, task::Manager& manager, storage::ConfigStorage& config, storage::KVStorage& kv,
             EventBus& to_page, EventBus& from_page)
      : dirs_(dirs), manager_(manager), config_(config), kv_(kv), to_page_(to_page), from_page_(from_page) {}

  /// Receives the shell and the context that carries the page emitter.
  void Inject(const Context& ctx, shell::Shell* shell, std::shared_ptr<net::Client> api = nullptr) {
    ctx_ = ctx;
    shell_ = shell;
    api_ = std::move(api);
  }

  /// Start-up: window placement, default download folder, stale work folder
  /// removal, the background window-size loop, "app:start".
  void Start();
  /// Sets the download folder to the user's Downloads folder when none is
  /// set. Start does it too; the program calls it before the page can be
  /// reached, so that a folder the page sets is never replaced.
  void EnsureDownloadDir();
  /// The page is loaded: fixes an off-screen window and sends "app:domReady".
  void OnDomReady();
  /// Only the first call asks the shell to quit.
  void Quit();
  bool Quitting() const { return quit_.load(); }
  /// Brings the window forward and sends "app:open:url".
  void OpenAppURL(const std::string& url);
  PreferencesAnnouncement GetAnnouncement();
  void AnnouncementRead();
  /// Cancels the tasks and removes their work folders. Identifiers are path
  /// components, so anything but a plain name is refused.
  Status ClearTaskTempFiles(const std::vector<std::string>& task_ids);
  /// Both fail with "noDesktopError" when the shell has no desktop.
  Status OpenLogDirectory();
  Status OpenFileLocation(const std::string& path);
  /// False under --headless: file pickers and the file manager are not there.
  bool HasDesktop() const;
  std::string GetClipboardText();
  std::string GetSystemLanguage();
  std::string GetTempDir();
  void TrackEvent(const types::TrackEventData& e);
  /// Fetches the desktop configuration and applies its contacts, sites, route
  /// rules and announcement to the preferences. Failures keep the stored values.
  storage::PreferencesApp InitDesktopConfig(const std::string& session_id);
  /// Refreshes the signed-in user from the API; a 401 signs the user out.
  storage::PreferencesUser InitUserInfo();

  /// The window is about to close. Returns true to keep it open: without a
  /// prior Quit the page is asked first (and probed; a silent page means quit).
  bool BeforeClose();

  /// Binds the page-callable operations as "AppService.<Method>".
  void Register(shell::Bindings& b);

  /// How long the close flow waits for the page's heartbeat answer.
  std::chrono::milliseconds heartbeat_timeout{2000};

 private:
  void WindowSizeLoop();

  storage::DirStorage& dirs_;
  task::Manager& manager_;
  storage::ConfigStorage& config_;
  storage::KVStorage& kv_;
  EventBus& to_page_;
  EventBus& from_page_;
  Context ctx_;
  shell::Shell* shell_ = nullptr;
  std::shared_ptr<net::Client> api_;
  std::atomic<bool> quit_{false};
};

}  // namespace corvida::services
