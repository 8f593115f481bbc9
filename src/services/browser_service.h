#pragma once
// The browsers of this machine for the page: which are installed, whether
// the companion extension is in them, the host registered; installing the
// extension (its store page when it is published there, else the program's
// own copy written out for the browser's "Load unpacked"); opening links in
// a chosen browser; and keeping downloaded extension packages current in
// the background.
//
// Chromium-family browsers on Linux take external extensions only from
// system folders, which a desktop program must not write: where a Windows
// program writes the registry, this one writes nothing to the browser and
// shows the steps instead.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "browser/discovery.h"
#include "components/update_manager.h"
#include "core/context.h"
#include "core/error.h"
#include "core/records/types.h"
#include "net/api_types.h"
#include "net/client.h"
#include "shell/bindings.h"
#include "storage/config_storage.h"

namespace corvida::services {

/// What InstallExtensions did. JSON keys "browser", "method", "url",
/// "folder", "page", "opened".
struct InstallExtensionResult {
  std::string Browser;
  /// "installed" (already there: nothing done), "store" (its store page was
  /// opened) or "unpacked" (the copy is in Folder; the page shows the steps).
  std::string Method;
  std::string URL;     ///< the store page ("store")
  std::string Folder;  ///< the folder to pick in "Load unpacked" ("unpacked")
  std::string Page;    ///< the browser's extensions page ("unpacked")
  bool Opened = false; ///< the browser was started on URL or Page
};
void to_json(nlohmann::json& j, const InstallExtensionResult& r);

struct BrowserServiceConfig {
  browser::SystemView view;
  /// Where the companion extension is copied for "Load unpacked"
  /// (the data folder's "extensions").
  std::filesystem::path extensions_dir;
  /// Downloaded extension packages: <packages_dir>/<id>/<version>/corvida.crx
  /// (the data folder's "tools/extensions").
  std::filesystem::path packages_dir;
  /// The update manager's temporary folder for packages.
  std::filesystem::path temp_dir;
  /// Store pages of the extension; empty: not published there.
  std::string chrome_store_url;
  std::string edge_store_url;
  /// Opens a link with the desktop's default browser. Default: platform::OpenPath.
  std::function<Status(const std::string& url)> open_default;
  int max_retries = 3;
};

/// This user's folders, the build's store pages, the desktop opener.
BrowserServiceConfig DefaultBrowserServiceConfig();

/// Thread-safe.
class BrowserService {
 public:
  BrowserService(storage::ConfigStorage& config, BrowserServiceConfig cfg);

  /// The window-shell context and the API client (the extension record).
  void Inject(const Context& ctx, std::shared_ptr<net::Client> api);
  /// Tests: the extension record without an API client.
  void SetExtensionInfo(std::function<std::optional<net::ChromeExtensionsResp>()> info);
  /// Nothing to start.
  void Start() {}

  /// Every known browser, in display order.
  std::vector<types::BrowserInfo> GetInstalledBrowsers();
  /// Gets the extension into the browser `key`. Fails with a JSError:
  /// "extensionsRedirectError" (unknown, missing or unstartable browser),
  /// "extensionsInstalledError" (a Snap/Flatpak browser: its detail names
  /// the confinement; or the copy could not be written),
  /// "extensionsBrowserOpenError" (the browser must be closed first),
  /// "fileReadFileError"/"fileWriteFileError" (its Preferences).
  Result<InstallExtensionResult> InstallExtensions(const Context& ctx, const std::string& key);
  /// Opens an http(s) `url` in the browser `key` when it is installed, else
  /// with the desktop's default browser. "extensionsRedirectError" on failure.
  Status OpenUrlByTargetBrowser(const Context& ctx, const std::string& url, const std::string& key);
  /// Downloads newer extension packages named by the API service (MD5
  /// checked) into packages_dir; one download per API entry even when
  /// several browsers are fed by it. Failures are logged, never returned.
  void SilentDownloadAndUpdateExtension(const Context& ctx);

  /// Binds "BrowserService.GetInstalledBrowsers", ".InstallExtensions",
  /// ".OpenUrlByTargetBrowser", ".SilentDownloadAndUpdateExtension".
  void Register(shell::Bindings& b);

  /// The program's identifiers: the API record's (Chrome, Edge, earlier
  /// ones), the preferences' merged list and the compiled-in companion's.
  browser::ExtensionIDs IDs();
  browser::ChromeAgent Agent(const std::string& key);

 private:
  Status DownloadExtensions(const Context& ctx, std::vector<components::Component> comps);

  storage::ConfigStorage& config_;
  const BrowserServiceConfig cfg_;
  mutable std::mutex mu_;
  Context ctx_ = Context::Background();  // guarded by mu_
  std::function<std::optional<net::ChromeExtensionsResp>()> info_;  // guarded by mu_
};

}  // namespace corvida::services
