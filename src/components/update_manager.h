#pragma once
// The component update manager: installs the external tools the program runs
// (ffmpeg, ffprobe, yt-dlp, deno) from a list of components.
//
// One Update() downloads every component in parallel through the segment
// client, checks each file's MD5, parks the verified file in a pending-install
// folder, then installs the components one after the other into
// <target>/<name>/<version>/<name> (an archive is extracted whole and its
// executable renamed to <name>), reporting each step as an Event. A verified
// pending file left by an interrupted run is installed without downloading
// again. A file whose digest does not match is deleted: it is never installed
// or run.
//
// Disk layout under the temporary folder T:
//   T/component-update/downloading/<name>/<version>/        a download in progress
//   T/component-update/download-completed/<name>/<version>/ the verified file
//   T/component-update/unzip                                removed after each success

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/error.h"

namespace corvida::download::segment {
class Client;
}

namespace corvida::components {

/// One tool to install. JSON keys "name", "version", "urls", "hash".
struct Component {
  std::string Name;
  std::string Version;
  std::vector<std::string> URLs;  ///< tried in order
  std::string Hash;               ///< MD5 of the file, hexadecimal
  bool operator==(const Component&) const = default;
};
void to_json(nlohmann::json& j, const Component& c);

/// Event types, in the order of a run.
namespace events {
inline constexpr std::string_view kDownloadStart = "download_start";
inline constexpr std::string_view kComponentDownloadStart = "component_download_start";
inline constexpr std::string_view kComponentDownloadProgress = "component_download_progress";
inline constexpr std::string_view kComponentDownloadComplete = "component_download_complete";
inline constexpr std::string_view kDownloadComplete = "download_complete";
inline constexpr std::string_view kInstallStart = "install_start";
inline constexpr std::string_view kComponentInstallStart = "component_install_start";
inline constexpr std::string_view kComponentInstallComplete = "component_install_complete";
inline constexpr std::string_view kInstallComplete = "install_complete";
inline constexpr std::string_view kError = "error";
}  // namespace events

/// One step of a run. JSON keys "type", "component_name", "message",
/// "error", "progress", "timestamp", "data"; empty ones are left out.
struct Event {
  std::string Type;
  std::string ComponentName;
  std::string Message;
  Error Err;
  double Progress = 0;  ///< percent, 0-100
  std::chrono::system_clock::time_point Timestamp;
  nlohmann::json Data;  ///< null: absent
};
void to_json(nlohmann::json& j, const Event& e);

/// Receives every event; called from several threads at once (download
/// threads, progress tickers, the installing thread): must be thread-safe.
using EventHandler = std::function<void(const Event&)>;
/// Called once a component is installed (name, version), on the installing thread.
using SuccessCallback = std::function<void(const std::string& name, const std::string& version)>;

/// The kinds of failure. Every failure of Update carries exactly one of them,
/// joined with the detailed error (see JoinKind / IsKind).
const Error& ErrNetwork();              ///< "network error"
const Error& ErrDownload();             ///< "download error"
const Error& ErrInstall();              ///< "install error"
const Error& ErrComponentValidation();  ///< "component validation error"

/// `detail` marked with `kind` (one of the four above): the text is
/// "<kind>: <detail>" and every element of `detail` stays in the chain, so
/// Error::Is and the disk-error tests still find them.
Error JoinKind(const Error& kind, Error detail);
/// True when `err` is `kind` or was marked with it by JoinKind anywhere in its chain.
bool IsKind(const Error& err, const Error& kind);

struct UpdateConfig {
  std::vector<Component> Components;
  std::filesystem::path TargetDir;
  std::filesystem::path TempDir;  ///< empty: the system temporary folder
  int MaxRetries = 1;             ///< values below 1 become 1
  EventHandler OnEvent;           ///< may be null
  Context Ctx = Context::Background();
  SuccessCallback OnComponentSuccess;  ///< may be null
  /// The largest file accepted: a longer announced length is refused before
  /// the download, a longer download is deleted.
  int64_t MaxFileBytes = int64_t{1} << 30;
};

struct DownloadResult {
  Component Comp;
  std::filesystem::path DownloadPath;  ///< the verified pending-install file
  bool IsArchive = false;
  Error Err;
};

/// Serves one Update call; not reusable. Update runs on the calling thread.
class UpdateManager {
 public:
  /// `client` null: a segment client of its own.
  explicit UpdateManager(UpdateConfig config, std::shared_ptr<const download::segment::Client> client = nullptr);
  ~UpdateManager();
  UpdateManager(const UpdateManager&) = delete;
  UpdateManager& operator=(const UpdateManager&) = delete;

  /// The whole run: download all, then install all. Refused before anything
  /// is fetched (no event) when a component has no address, no digest, or a
  /// name or version that is not a plain file name. A download failure emits
  /// "error" ("下载组件失败") and cancels the other downloads; an install
  /// failure emits "error" ("安装组件失败") and leaves the components
  /// installed before it. Addresses must be https (http only to a loopback
  /// host); others are refused as failed addresses.
  Status Update();

  /// Checks the MD5 of `path` against `expected` (case-insensitive).
  /// Failures carry ErrComponentValidation. An empty `expected` is refused:
  /// an unverified file is never installed.
  static Status ValidateChecksum(const Context& ctx, const std::filesystem::path& path, std::string_view expected);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// NewUpdateManager: the configuration from its parts.
std::unique_ptr<UpdateManager> NewUpdateManager(std::vector<Component> components, std::filesystem::path target_dir,
                                                std::filesystem::path temp_dir, int max_retries, EventHandler handler,
                                                Context ctx, SuccessCallback on_success);

/// The lower-cased extension of the address path is ".zip", or the
/// lower-cased address ends with ".zip".
bool IsArchiveFile(std::string_view address);
/// The extension (with the dot) of the address path; empty when the address
/// does not parse or its last path element has no dot.
std::string GetFileExtFromURL(std::string_view address);
/// Whether the manager may download from `address`: https, or http to a
/// loopback host (127.0.0.0/8, ::1, localhost). The error says why not.
Status CheckDownloadAddress(std::string_view address);

}  // namespace corvida::components
