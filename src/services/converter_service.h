#pragma once
// The page's (and the command-line client's) file conversion: one task per
// request, one conversion at a time, progress and the final result as
// "task:converter:progress" events.

#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/records/types.h"
#include "media/convert/convert.h"
#include "shell/bindings.h"
#include "task/manager.h"
#include "task/semaphore.h"

namespace corvida::services {

/// Thread-safe: every method may be called from any thread.
class ConverterService {
 public:
  /// The event of every conversion task.
  static constexpr const char* kProgressEvent = "task:converter:progress";
  /// Announces every submitted task, whoever submitted it (the page lists
  /// conversions the command-line client started too): a JSStreamResp whose
  /// data is {"taskID", "inputPath", "outputDir", "outputName", "to"}.
  static constexpr const char* kAddedEvent = "task:converter:added";

  /// `semaphore` limits the conversions running at once (one by default,
  /// granted in arrival order); `client` runs the conversions.
  explicit ConverterService(task::Manager& manager,
                            std::shared_ptr<task::Semaphore> semaphore = task::NewFairSemaphore(1),
                            media::Client client = {})
      : manager_(manager), sem_(std::move(semaphore)), client_(std::move(client)) {}

  /// Receives the window-shell context (events to the page; the parent of
  /// tasks submitted without their own context).
  void Inject(Context ctx);

  /// SubmitWithContext with the service's own context.
  Result<std::string> Submit(const types::ConverterTask& task);
  /// Checks the request and starts its task; returns the task identifier at
  /// once (a new UUID when the request has none). Fails with
  /// "invalidParameterError" whose detail names the field: "inputFilePath",
  /// "outputDir" or "outputName" when empty, "outputName" when it is not a
  /// plain file name with an extension of 1-10 letters or digits, "task_id"
  /// when it is not 1-64 of [A-Za-z0-9_-]. Relative input and output paths
  /// are taken from the current folder. The task's events go through the
  /// emitter of `ctx`; its cancellation ends the task.
  ///
  /// The task waits for the semaphore (cancelled there: no event), converts
  /// into outputDir under the hidden name "." + outputName (unique), then
  /// renames the result to outputName made unique and emits {taskID, done,
  /// data: final path}; on failure it emits {taskID, done, error: text}, a
  /// cancellation with the text of a "convertCancelError". The hidden file
  /// never stays behind.
  Result<std::string> SubmitWithContext(const Context& ctx, const types::ConverterTask& task);

  /// Summaries of the existing paths, probed in parallel, in the order the
  /// probes finished; missing paths are left out. Fails with
  /// "invalidParameterError" (detail "filePaths is empty") or the first
  /// probe failure ("getMediaInfoError"), which stops the other probes.
  Result<std::vector<types::FileMediaInfo>> GetMediaInfo(const std::vector<std::string>& paths);

  /// Cancels the tasks; unknown identifiers are ignored.
  void Cancel(const std::vector<std::string>& task_ids);

  /// Binds "ConverterService.Submit", "ConverterService.GetMediaInfo" and
  /// "ConverterService.Cancel".
  void Register(shell::Bindings& b);

 private:
  static Status Work(const Context& ctx, const std::string& task_id, const types::ConverterTask& req,
                     task::Semaphore& sem, const media::Client& client);
  static Result<std::string> Convert(const Context& ctx, const std::string& task_id, const types::ConverterTask& req,
                                     const media::Client& client);
  Context ServiceContext() const;

  task::Manager& manager_;
  const std::shared_ptr<task::Semaphore> sem_;
  const media::Client client_;
  mutable std::mutex mu_;
  Context ctx_ = Context::Background();  // guarded by mu_
};

}  // namespace corvida::services
