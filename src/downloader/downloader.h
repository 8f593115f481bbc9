#pragma once
// The download pipeline: each request becomes a task that resolves what to
// fetch, downloads every stream in parallel, converts or moves the result and
// names it, reporting status and progress as events all the way.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/events.h"
#include "core/records/garden.h"
#include "core/records/types.h"
#include "downloader/relink.h"
#include "media/convert/convert.h"
#include "storage/config_storage.h"
#include "storage/kv_storage.h"
#include "task/history.h"
#include "task/manager.h"
#include "task/progress.h"

namespace corvida::downloader {

/// Resolves a "goto" relay link to its post.
using ParseGotoFunc = std::function<Result<garden::Post>(const Context&, const std::string&)>;

/// A download as the task list shows it: what the history knows, with the
/// live state of a running task.
struct TaskListItem {
  task::HistoryEntry Entry;  ///< its status is the live one while the task runs
  bool Running = false;      ///< "running": the task is at work in this program
  bool FileMissing = false;  ///< "fileMissing": completed, but its file is no longer there
  bool Retryable = false;    ///< "retryable": ended without its file and can start again
  std::optional<types::DownloadProgress> Progress;  ///< "progress": the last tick of a running download
};
/// The entry's fields (without its request) and the ones above.
void to_json(nlohmann::json& j, const TaskListItem& v);

/// Thread-safe; one instance for the program.
class Downloader {
 public:
  Downloader(storage::ConfigStorage& config, task::Manager& manager, media::Client convert = {});
  /// Cancels the tasks it started and waits until each has finished.
  ~Downloader();
  Downloader(const Downloader&) = delete;
  Downloader& operator=(const Downloader&) = delete;

  /// The application context (events go out on it) and the services the
  /// pipeline calls. Call before the first Submit.
  void Inject(const Context& ctx, ParseGotoFunc parse_goto = nullptr, ExtractPostFunc extract = nullptr);

  /// SubmitWithContext with the application context.
  Status Submit(std::vector<types::DownloadReq> reqs);
  /// Starts one task per request and returns at once. A request whose task
  /// identifier or file extension could not be a plain file name is refused
  /// with "invalidParameterError" before anything starts.
  Status SubmitWithContext(const Context& ctx, std::vector<types::DownloadReq> reqs);
  void Cancel(const std::vector<std::string>& task_ids);
  /// Cancels the tasks and removes what they downloaded so far: they are
  /// given up, not interrupted, so nothing is kept to resume from.
  void Discard(const std::vector<std::string>& task_ids);
  /// Where finished downloads are remembered (for a while), so that the same
  /// download into the same folder is refused while its file is there:
  /// "duplicateDownloadError" with the file's path as detail, unless the
  /// request allows a duplicate. Null: nothing is remembered.
  void RememberOutputs(storage::KVStorage* kv) { kv_ = kv; }
  /// Where every download's start and end is recorded, so that the task list
  /// survives a restart. Null: nothing is recorded. Call before the first Submit.
  void KeepHistory(task::History* history) { history_ = history; }
  /// The recorded downloads, newest first, with the live state of the running
  /// ones. Empty without a history.
  std::vector<TaskListItem> ListTasks() const;
  /// Forgets the listed downloads that are not running (their files stay).
  void RemoveFromList(const std::vector<std::string>& task_ids);
  /// Forgets every download that is not running (their files stay).
  void ClearFinished();
  /// Starts a recorded download again under its identifier, so that it goes
  /// on from the parts it left. A running task is left alone; an unknown one
  /// (or one whose request was not kept) fails with "invalidParameterError".
  Status Retry(const std::string& task_id, bool allow_duplicate = false);
  /// Ends the live recordings of a task; it then finishes as a success.
  void StopLive(const std::string& task_id);
  /// Tests each URL with a HEAD request (10 s) through `network`, else the
  /// saved connection settings; results arrive as "task:download:test:url".
  /// With an HTTP or SOCKS5 proxy, the proxy's address is tried first: when
  /// nothing answers there the result's failure is "proxy"; a failed request
  /// (or a 502/504 from an HTTP proxy for a plain http:// URL) is "site".
  std::string TestURL(std::vector<std::string> urls, std::optional<storage::PreferencesNetwork> network = std::nullopt);

  /// The concurrency limit M of a scene's groups for preference value `n`.
  static int64_t MaxTasks(int64_t n) { return n >= 1 && n <= 20 ? n : 20; }

 private:
  struct Job;
  Result<std::string> Run(const Context& ctx, types::DownloadReq req);
  Status Preprocess(const Context& ctx, Job& job);
  Status DownloadStage(const Context& ctx, Job& job);
  Status ConvertStage(const Context& ctx, Job& job);
  Result<std::string> OutputStage(const Context& ctx, Job& job);
  // The output an earlier run of the job placed before it was stopped, if
  // its work folder says so.
  std::optional<std::string> FinishedOutput(const Job& job) const;
  void UpdateStatus(const std::string& id, const std::string& status, const std::string& scene, const std::string& detail);
  void UpdateProgress(const std::string& id, const std::string& scene, const std::string& type, const task::ProgressState& s,
                      const std::string& date_type);

  // Held by every task this service starts, until the task's thread lets go
  // of it (after the task's last step): the service waits for them to go.
  class Running;
  std::shared_ptr<Running> Track(const std::string& task_id);
  /// True once for a task given up with Discard (the mark goes).
  bool TakeDiscarded(const std::string& task_id);
  Status RefuseDuplicate(const types::DownloadReq& req) const;
  void RememberOutput(const types::DownloadReq& req, const std::string& path) const;
  std::string OutputKey(const types::DownloadReq& req) const;
  void RecordEnd(const std::string& id, const Result<std::string>& out);
  std::set<std::string> RunningIDs() const;

  storage::ConfigStorage& config_;
  task::Manager& manager_;
  mutable std::mutex tasks_mu_;
  std::condition_variable tasks_cv_;
  std::multiset<std::string> tasks_;  // guarded by tasks_mu_: ids of tasks not yet let go
  std::set<std::string> discarded_;   // guarded by tasks_mu_: running tasks given up
  storage::KVStorage* kv_ = nullptr;
  task::History* history_ = nullptr;
  std::atomic<bool> closing_{false};  // set when the service goes: its tasks are interrupted, not cancelled
  mutable std::mutex live_state_mu_;
  std::map<std::string, types::DownloadProgress> live_progress_;  // guarded by live_state_mu_
  std::map<std::string, std::string> live_status_;                // guarded by live_state_mu_
  media::Client convert_;
  Context ctx_;
  // Debug log of this service's own status events; the bus is held so that it
  // outlives the subscription.
  std::shared_ptr<EventBus> status_bus_;
  Subscription status_log_;
  ParseGotoFunc parse_goto_;
  ExtractPostFunc extract_;
  std::mutex live_mu_;
  std::map<std::string, std::function<void()>> live_stop_;  // guarded by live_mu_
};

}  // namespace corvida::downloader
