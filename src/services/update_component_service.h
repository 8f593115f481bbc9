#pragma once
// Keeps the external tools current: decides which of ffmpeg, ffprobe,
// yt-dlp and deno must be installed or updated, runs the component update
// manager for them, records the installed versions in the preferences and
// tells the page on "on:component-update" (and "task:download:progress"
// while a forced install downloads).
//
// On this system a tool counts as present when its versioned folder under
// the tools folder holds it (the version the preferences record) or when a
// usable copy is on PATH (its version read from "--version"/"-version"). A
// missing tool is a forced install, except deno, which is optional (yt-dlp
// runs without it) and is installed silently. A present tool older than the
// list's version is updated silently; the tool lookups then prefer the
// installed copy.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "components/update_manager.h"
#include "core/context.h"
#include "core/error.h"
#include "net/api_types.h"
#include "net/client.h"
#include "shell/bindings.h"
#include "storage/config_storage.h"

namespace corvida::services {

/// One known tool: its name, its entry in the component list and the
/// preference key holding its installed version.
struct KnownComponent {
  std::string_view Name;
  std::string_view ConfigKey;
};
/// ffmpeg, ffprobe, yt-dlp, deno.
const std::vector<KnownComponent>& KnownComponents();

/// One tool during a check.
struct ComponentInfo {
  std::string ComponentName;
  std::string CurrentVersion;  ///< recorded in the preferences
  std::string LatestVersion;   ///< the list's version
  std::optional<net::ComponentInfo> ServerInfo;
  std::string ConfigKey;
  std::vector<std::string> DownloadURLs;  ///< the Linux artifact's addresses
  bool NeedUpdate = false;
  bool ForceUpdate = false;
  std::string Hash;  ///< the Linux artifact's MD5
};

/// What a system tool on PATH reports.
struct SystemTool {
  std::filesystem::path Path;
  std::string Version;  ///< empty: present but its version could not be read
};

/// "<tools>/<name>/<version>/<name>": the executable of an installed version.
std::filesystem::path ComponentPath(const std::filesystem::path& tools_dir, std::string_view name,
                                    std::string_view version);

/// The leading dotted number of the first word of `output` that starts with a
/// digit ("ffmpeg version 5.1.6-0+deb12u1 ..." → "5.1.6"); empty when none.
std::string ParseToolVersion(std::string_view output);

/// The tool `name` found on PATH and the version it reports (10 s limit);
/// nullopt when there is none or it does not run.
std::optional<SystemTool> FindSystemTool(const Context& ctx, std::string_view name);

struct UpdateComponentConfig {
  std::filesystem::path tools_dir;         ///< installs go here (the data folder's "tools")
  std::filesystem::path legacy_tools_dir;  ///< the older place ("tools" of the configuration folder)
  /// Looks for a system copy; null: FindSystemTool.
  std::function<std::optional<SystemTool>(const Context&, std::string_view name)> system_tool;
  /// Time limit of the component list request.
  std::chrono::milliseconds list_timeout{5000};
  int max_retries = 3;
};

/// The program's configuration: tools in the data folder, the old tools
/// folder of the configuration folder, system copies from PATH.
UpdateComponentConfig DefaultUpdateComponentConfig();

/// Thread-safe. Must outlive the checks it started.
class UpdateComponentService {
 public:
  static constexpr std::string_view kEvent = "on:component-update";
  static constexpr std::string_view kProgressEvent = "task:download:progress";

  UpdateComponentService(storage::ConfigStorage& config, UpdateComponentConfig cfg);

  /// The window-shell context (events to the page) and the API client.
  void Inject(const Context& ctx, std::shared_ptr<net::Client> api);

  /// Starts a check as a task and returns its identifier at once.
  std::string CheckComponentUpdate();
  /// The check itself (the task's work), on the calling thread. Ends at once
  /// with success when another check is running anywhere in the program.
  Status Check(const Context& ctx, const std::string& task_id);

  /// The tools for the page: [{"name","version","source"}] with source
  /// "corvida" (installed by the program), "system" (PATH) or "missing".
  nlohmann::json GetComponents(const Context& ctx);

  /// Runs a check after an extraction failed because yt-dlp's extractor
  /// looked outdated, so the next try uses a fresh yt-dlp (at most one such
  /// check every 10 minutes). Returns the note for the failure's message.
  std::string CheckForOutdatedExtractor(const Context& ctx);

  /// Whether the tool `name` at `version` is installed (either tools folder).
  std::optional<std::filesystem::path> InstalledPath(std::string_view name, std::string_view version) const;

 private:
  std::pair<bool, bool> CheckSingleComponent(const Context& ctx, const ComponentInfo& info) const;
  Status RunUpdate(const Context& ctx, const std::string& task_id, const std::vector<ComponentInfo>& list,
                   bool forced);
  void EmitUpdate(const std::string& task_id, std::string_view event, bool unclosable, const Error& err = {}) const;
  Status CleanupLegacyFiles(const std::vector<std::string>& names) const;

  storage::ConfigStorage& config_;
  const UpdateComponentConfig cfg_;
  mutable std::mutex mu_;
  Context ctx_ = Context::Background();  // guarded by mu_
  std::shared_ptr<net::Client> api_;     // guarded by mu_
  std::optional<std::chrono::steady_clock::time_point> last_outdated_check_;  // guarded by mu_
};

/// Maps an update failure to the client code the page shows.
std::string ComponentUpdateClientCode(const Error& err);

}  // namespace corvida::services
