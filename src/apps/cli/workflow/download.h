#pragma once
// `corvida download`: extract the page, choose the media, start one download
// per file and follow the tasks' events until each has ended.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "apps/cli/ipc/connect.h"
#include "apps/cli/output/output.h"
#include "apps/cli/clierr/errors.h"
#include "apps/cli/workflow/common.h"
#include "apps/cli/workflow/types.h"
#include "core/records/garden.h"

namespace corvida::cli::workflow {

/// A media chosen for download, its variant (if any) and its label.
struct selectedMedia {
  garden::Media media;
  std::optional<garden::MediaVariant> format;
  std::string mediaType;
  /// The media's place in the post (the post's media count for a cover).
  size_t index = 0;
};

bool matchMediaType(const garden::Media& m, const std::string& type);
std::vector<garden::Media> collectMediasByType(const garden::Post& post, const std::string& type);
std::optional<garden::MediaVariant> pickDefaultFormat(const garden::Media& m);
std::optional<garden::MediaVariant> subtitleToFormat(const garden::Subtitle& s);
std::vector<selectedMedia> buildSubtitleSelections(const garden::Media& m);
/// The selections for `types` (all media when empty); ErrNoMediaFound when the post has none.
Result<std::vector<selectedMedia>> selectMedias(const garden::Post* post, const std::vector<std::string>& types);
std::vector<corvida::types::FileURL> buildFileURLs(const garden::Media& m, const std::optional<garden::MediaVariant>& v);
std::string outputTypeFromMedia(const std::string& label);
std::string pickFileExt(const std::optional<garden::MediaVariant>& v, const std::string& output_type);

/// The tasks of one download run and what their events say. Thread-safe:
/// events arrive on their own threads, in any order.
class downloadState {
 public:
  struct Task {
    std::string id, mediaType, status, outputPath, err;
    bool isLive = false, done = false;
  };

  explicit downloadState(output::MultiProgressReporter& reporter) : reporter_(&reporter) {}

  void Add(const std::string& id, const std::string& label);
  void OnStatus(const nlohmann::json& payload);
  void OnProgress(const nlohmann::json& payload);
  void OnOutputFile(const nlohmann::json& payload);
  void OnLive(const nlohmann::json& payload);
  /// Every unfinished task becomes "cancelled" with "Canceled by user".
  void MarkCancelled() { MarkEnded("cancelled", clierr::ErrCancelledByUser()); }
  /// Ends what has not finished with `status` and `why` (the connection to
  /// the desktop program was lost, say).
  void MarkEnded(const std::string& status, const Error& why);
  /// Unfinished tasks in order (what to stop or remove).
  std::vector<Task> Unfinished() const;
  /// Events that still arrive show nothing: the reporter is going.
  void Detach();
  /// Tasks in order and whether any failed.
  std::pair<std::vector<Task>, bool> Snapshot() const;
  const DoneSignal& Done() const { return done_; }

 private:
  void CheckAllDone();  // under mu_

  mutable std::mutex mu_;
  output::MultiProgressReporter* reporter_;  // guarded by mu_
  std::map<std::string, Task> tasks_;
  std::vector<std::string> order_;
  std::map<std::string, int> progress_percent_;
  DoneSignal done_;
};

/// The task identifier of one chosen file: the same page, media, variant and
/// folder give the same identifier, so that running the same download again
/// after an interruption picks up the parts the desktop program kept for it.
std::string downloadTaskID(const std::string& url, const selectedMedia& sel, const std::string& output_dir);

struct DownloadOptions {
  /// Download again even when the same download into the same folder finished before.
  bool force = false;
};

/// The whole download command. `interrupt` ends the wait (Ctrl+C); the
/// unfinished tasks are then stopped or removed in the desktop program.
std::pair<std::optional<types::DownloadResponse>, Error> Download(
    const Context& ctx, const Context& interrupt, const std::string& url, const std::vector<std::string>& media_types,
    const std::string& output_dir, output::MultiProgressReporter& reporter, const ipcconn::ConnectOptions& conn = {},
    const DownloadOptions& opts = {});

}  // namespace corvida::cli::workflow
