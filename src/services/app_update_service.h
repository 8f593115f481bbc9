#pragma once
// Keeps the desktop program itself current. Once the page has loaded it asks
// the API service for the desktop configuration and compares the running
// version with "latestVersion" and "forcedUpgradeVersion":
//   - older than the forced version: the package is downloaded at once under
//     an unclosable progress dialog, installed, and the program exits;
//   - older than the latest only: the component check starts, the package
//     downloads in the background and the page shows an install button;
//   - otherwise (or when the configuration cannot be read): the component
//     check of UpdateComponentService runs.
// The page hears every step on "on:app-update" (AppUpdateData).
//
// On this system the package is "Corvida_<version>_amd64.deb" in the
// program's temporary folder, fetched from "downloadUrls"."linux" (https
// only; plain http only from a loopback address). It is handed to the
// installer only when it starts with the Debian package magic and, when the
// configuration carries digests under "downloadDigests"."linux", when its
// MD5 ("hash") and SHA-256 ("sha256") match; otherwise it is deleted. A ZIP
// holding the package is replaced by the first file inside.
// Installing runs the build's installer command (pkexec apt-get install -y)
// with the package's path and waits for it; without that program the
// package is opened with the desktop's package installer instead.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "net/api_types.h"
#include "net/client.h"
#include "services/update_component_service.h"
#include "shell/bindings.h"
#include "shell/page_signal.h"
#include "storage/config_storage.h"
#include "task/progress.h"

namespace corvida::services {

/// The dotted comparison of versions: <0 when `a` is older, 0 when equal,
/// >0 when newer.
int CompareAppVersion(std::string_view a, std::string_view b);

/// True when `path` starts with the Debian package magic ("!<arch>\ndebian-binary").
bool IsDebianPackage(const std::filesystem::path& path);

/// True for https addresses, and for http ones whose host is a loopback address.
bool IsAllowedInstallerURL(std::string_view url);

/// Checks `path` against the digests that are set (lower or upper case hex).
/// A mismatch is "corruptedFileError"; a read failure is returned as it is.
Status VerifyInstallerDigest(const Context& ctx, const std::filesystem::path& path, const net::InstallerDigest& digest);

struct AppUpdateConfig {
  /// The program's temporary folder; null: platform::TempDir.
  std::function<Result<std::filesystem::path>()> temp_dir;
  /// The installer program and its leading arguments; the package's path is
  /// appended. The build's CORVIDA_INSTALLER_COMMAND by default.
  std::vector<std::string> installer_command;
  /// Opens the package with the desktop's package installer when the
  /// installer program is missing; null: platform::OpenPath.
  std::function<Status(const std::string& path)> open_file;
  /// Ends the program after a successful mandatory install; null: std::exit.
  std::function<void(int status)> exit;
  /// Starts the component check; null: UpdateComponentService::CheckComponentUpdate.
  std::function<void()> component_check;
  /// Progress ticks of a mandatory download (tests shorten them).
  task::ProgressOptions progress_options;
};

/// The program's settings: the build's installer command.
AppUpdateConfig DefaultAppUpdateConfig();

/// The application update service. Thread-safe; the destructor waits for the
/// checks it started.
class UpdateService {
 public:
  static constexpr std::string_view kEvent = "on:app-update";
  static constexpr std::string_view kProgressEvent = "task:download:progress";

  UpdateService(UpdateComponentService& components, storage::ConfigStorage& config,
                AppUpdateConfig cfg = DefaultAppUpdateConfig());
  ~UpdateService();
  UpdateService(const UpdateService&) = delete;
  UpdateService& operator=(const UpdateService&) = delete;

  /// The window-shell context (events to the page), the API client and the
  /// page-started signal (may be null).
  void Inject(const Context& ctx, std::shared_ptr<net::Client> api, shell::PageSignal* page = nullptr);

  /// The page has loaded: sets the page-started signal and runs Check on a
  /// new thread with a new task identifier. Returns at once.
  void CheckUpdate();
  /// The update check itself, on the calling thread. Ends at once when
  /// another check runs. The failure of an update road is returned after it
  /// has reached the page.
  Status Check(const Context& ctx, const std::string& task_id);
  /// Starts a component check; the task identifier.
  std::string CheckComponentUpdate() { return components_.CheckComponentUpdate(); }
  /// Installs the package at `path` and waits for the installer.
  Status InstallSoftware(const std::string& path);

  /// "Corvida_<version>_amd64.deb" in the temporary folder.
  Result<std::filesystem::path> InstallerPath(std::string_view version) const;

  /// Binds "UpdateService.CheckUpdate", "UpdateService.InstallSoftware",
  /// "UpdateService.CheckComponentUpdate" and "UpdateService.GetComponents".
  void Register(shell::Bindings& b);

 private:
  /// InstallerPath(version); fails when no address is offered for this system.
  Result<std::filesystem::path> Target(std::string_view version, const std::vector<std::string>& urls) const;
  Status Mandatory(const Context& ctx, const std::string& task_id, const std::string& version,
                   const std::vector<std::string>& urls, const net::InstallerDigest& digest);
  Status Optional(const Context& ctx, const std::string& task_id, const std::string& version,
                  const std::vector<std::string>& urls, const net::InstallerDigest& digest);
  /// Downloads the addresses in order into `path`; then checks the digest,
  /// unpacks a ZIP and checks the package magic (deleting a bad file).
  Status Fetch(const Context& ctx, const std::vector<std::string>& urls, const std::filesystem::path& path,
               const net::InstallerDigest& digest, std::shared_ptr<task::Monitor> monitor);
  /// An installer left by an earlier check that is still a package; one that
  /// is not is deleted.
  bool Usable(const std::filesystem::path& path) const;
  void StartComponentCheck();
  void Emit(const std::string& task_id, bool done, std::string_view event, bool no_close,
            nlohmann::json optional = nullptr) const;
  Context ShellContext() const;

  UpdateComponentService& components_;
  storage::ConfigStorage& config_;
  const AppUpdateConfig cfg_;
  std::atomic<bool> running_{false};
  mutable std::mutex mu_;
  Context ctx_ = Context::Background();  // guarded by mu_
  std::shared_ptr<net::Client> api_;     // guarded by mu_
  shell::PageSignal* page_ = nullptr;    // guarded by mu_
  // One per check asked for; finished ones are joined at the next ask.
  struct Worker {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::vector<Worker> threads_;  // guarded by mu_
};

}  // namespace corvida::services
