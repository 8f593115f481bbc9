#pragma once
// MD5-altered copies for the page and the command-line client: one job per
// file on a queue of its own, progress and status as
// "task:alter:md5:progress" and "task:alter:md5:status" events.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/records/types.h"
#include "shell/bindings.h"
#include "task/job_queue.h"
#include "task/progress.h"

namespace corvida::services {

/// Thread-safe: every method may be called from any thread.
class ChecksumService {
 public:
  static constexpr const char* kProgressEvent = "task:alter:md5:progress";
  static constexpr const char* kStatusEvent = "task:alter:md5:status";
  static constexpr size_t kWorkers = 50;
  static constexpr size_t kWaiting = 500;

  /// Starts the job queue (kWorkers workers, kWaiting waiting jobs).
  /// `progress` options reach every job's aggregator (tests pass a ticker).
  explicit ChecksumService(std::vector<task::ProgressOption> progress = {});
  /// Lets the queued jobs finish, then ends the workers.
  ~ChecksumService();
  ChecksumService(const ChecksumService&) = delete;
  ChecksumService& operator=(const ChecksumService&) = delete;

  /// Receives the window-shell context (events to the page; the parent of
  /// jobs added without their own context).
  void Inject(Context ctx);

  /// AlterMD5WithContext with the service's own context.
  std::vector<std::string> AlterMD5(const std::vector<types::AlterMD5Request>& requests);
  /// Queues one job per request and returns the requests' task identifiers in
  /// order. A job that finds the queue full is dropped without a word (its
  /// identifier is still returned). Each job's events go through the emitter
  /// of `ctx`; the end of `ctx` cancels the jobs.
  ///
  /// A job emits a progress event ({total, done, speed, remainingTime} in
  /// bytes, once a second and once at its end), the status {oldMD5} once the
  /// source is hashed, the status {oldMD5, newMD5, newMD5FilePath} once the
  /// copy is in place, and a final {taskID, done} — with "error" = the text of
  /// an "alterMD5Error" when it failed. A cancelled job ends with the plain
  /// final {taskID, done} and leaves no copy behind.
  std::vector<std::string> AlterMD5WithContext(const Context& ctx, const std::vector<types::AlterMD5Request>& requests);

  /// Cancels each queued or running job; unknown identifiers are ignored.
  void Cancel(const std::vector<std::string>& task_ids);

  /// The file's MD5 in lower-case hexadecimal. Fails with "fileNotFoundError"
  /// (detail: the path), "diskFullError", "diskPermissionError" or
  /// "getMD5Error", each wrapping the cause.
  Result<std::string> GetMD5(const std::string& path);

  /// Binds "ChecksumService.AlterMD5", "ChecksumService.Cancel" and
  /// "ChecksumService.GetMD5".
  void Register(shell::Bindings& b);

 private:
  Context ServiceContext() const;

  const std::vector<task::ProgressOption> progress_;
  task::JobQueue queue_{kWaiting, kWorkers};
  mutable std::mutex mu_;
  Context ctx_ = Context::Background();  // guarded by mu_
};

}  // namespace corvida::services
