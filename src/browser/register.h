#pragma once
// Registration of the native-messaging host "com.corvida.desktop" with the
// user's browsers. Each browser reads host manifests from a folder of its own
// configuration; a manifest names the host program and the extensions allowed
// to start it. Chromium-family browsers take "allowed_origins"
// ("chrome-extension://<id>/"), Firefox takes "allowed_extensions" (add-on ids).

#include <filesystem>
#include <string>
#include <vector>

#include "browser/discovery.h"
#include "core/error.h"

namespace corvida::browser {

inline constexpr const char* kHostName = "com.corvida.desktop";
inline constexpr const char* kHostDescription = "Corvida Native Messaging Host";
/// The manifest's file name in every browser's folder.
inline constexpr const char* kManifestFileName = "com.corvida.desktop.json";

/// One browser the host is registered with.
struct BrowserRow {
  std::string name;                 ///< for the log
  std::filesystem::path config;     ///< the browser's configuration folder: present = installed
  std::filesystem::path manifests;  ///< where its host manifests go
  bool force = false;               ///< written even when `config` is absent
  bool firefox = false;             ///< the Firefox manifest form
  std::vector<std::filesystem::path> sandboxes;  ///< Snap/Flatpak folders of a confined install
};

/// The browsers of a user whose home is `home` and configuration folder
/// `config_home`: Google Chrome and Chromium (forced), Microsoft Edge, Brave,
/// Vivaldi and Firefox.
std::vector<BrowserRow> BrowserRows(const std::filesystem::path& home, const std::filesystem::path& config_home);

struct RegisterOptions {
  std::vector<BrowserRow> browsers;
  std::filesystem::path host_path;             ///< absolute path of the host program
  std::vector<std::string> extension_ids;      ///< Chromium-family extension ids
  std::vector<std::string> firefox_ids;        ///< Firefox add-on ids
};

/// What one registration run did.
struct RegisterReport {
  std::vector<std::filesystem::path> written;    ///< manifests created or changed
  std::vector<std::filesystem::path> unchanged;  ///< manifests already up to date
  std::vector<std::string> confined;             ///< "<browser>: <folder>" for Snap/Flatpak installs
};

/// Writes each browser's manifest when its configuration folder exists (or
/// its row is forced): the old manifest's allowed entries are kept and the
/// new ones appended, and the file is replaced atomically (0644) only when
/// its content changes. Confined installs are logged, as they cannot start
/// the host. Failures of one browser are logged and the next one follows.
RegisterReport Register(const RegisterOptions& opts);

/// The options of this user and program: $HOME, $XDG_CONFIG_HOME (default
/// ~/.config), "hosts" beside the running executable (links resolved), the
/// given extension ids and the companion extension's Firefox add-on id.
Result<RegisterOptions> DefaultRegisterOptions(std::vector<std::string> extension_ids);

/// The companion extension's Firefox add-on id.
inline constexpr const char* kCompanionFirefoxID = "companion@corvida.app";

/// Registers with DefaultRegisterOptions; failures are logged.
void RegisterApplicationNativeMessageFile(std::vector<std::string> extension_ids);

}  // namespace corvida::browser
