#pragma once
// Merging streams of several local files into one: the stream listing the
// page shows, and one merge task per request, one merge at a time, reported
// as "task:media:merge:progress" events.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/records/types.h"
#include "shell/bindings.h"
#include "storage/config_storage.h"
#include "task/manager.h"
#include "task/semaphore.h"

namespace corvida::services {

/// Thread-safe: every method may be called from any thread.
class MediaMergeService {
 public:
  static constexpr const char* kProgressEvent = "task:media:merge:progress";

  /// `semaphore` limits the merges running at once (one, granted in arrival
  /// order, by default).
  MediaMergeService(storage::ConfigStorage& config, task::Manager& manager,
                    std::shared_ptr<task::Semaphore> semaphore = task::NewFairSemaphore(1))
      : config_(config), manager_(manager), sem_(std::move(semaphore)) {}

  /// Receives the window-shell context (events to the page; the parent of tasks).
  void Start(Context ctx);

  /// The streams of each path in order, images left out. Fails with
  /// "fileReadFileError" wrapping the first probe failure.
  Result<std::vector<types::VideoMediaInfo>> GetMediaStreamInfo(const std::vector<std::string>& paths);

  /// Checks the request and starts its task; returns the task identifier.
  /// Fails with "invalidParameterError" whose detail names the field:
  /// "taskID" (not 1-64 of [A-Za-z0-9_-]), "steamInput.input" (empty, or no
  /// stream chosen), "steamInput.name" (not a plain file name with an
  /// extension of 1-10 letters or digits, or beginning with "." or "-"),
  /// "steamInput.input[i].ids" (an id that is not a stream of that file);
  /// with "fileNotFoundError" (detail: the path) for a missing input and
  /// "fileReadFileError" when an input cannot be probed. Nothing has run then.
  ///
  /// The task waits for the semaphore (cancelled there: no event), merges
  /// (media::Merge) into outputDir (the preferences' download folder when
  /// empty) under "[Merged]"/"[合并]" + name made unique, reports progress
  /// {total, done, speed, remainingTime} and ends with {taskID, done, data:
  /// path} or {taskID, done, error: text of a "mergeError"}.
  Result<std::string> MergeMedia(const types::MediaMergeTask& task);

  /// Cancels the task (its FFmpeg is stopped, nothing is left behind).
  void Cancel(const std::string& task_id);

  /// Binds "MediaMergeService.GetMediaStreamInfo", ".MergeMedia" and ".Cancel".
  void Register(shell::Bindings& b);

 private:
  Context ServiceContext() const;

  storage::ConfigStorage& config_;
  task::Manager& manager_;
  const std::shared_ptr<task::Semaphore> sem_;
  mutable std::mutex mu_;
  Context ctx_ = Context::Background();  // guarded by mu_
};

}  // namespace corvida::services
