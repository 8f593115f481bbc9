/*
 * Runs download tasks from submission to the finished file. Submit checks every request, then
 * starts one asynchronous task each, whose Run passes a Job through preprocess, download, convert
 * and output. Each stage leaves its result in a sub-folder of the task's work folder, and a later
 * run with the same id picks its starting stage from the folders it finds. Progress and status go
 * out as events and into in-memory maps that ListTasks merges with the stored history. tasks_mu_
 * guards the running and discarded ids, live_state_mu_ the maps and live_mu_ the stop functions of
 * live recordings.
 */
#include "downloader/downloader.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "core/contextx.h"
#include "core/errs.h"
#include "core/events.h"
#include "core/hash.h"
#include "core/id.h"
#include "core/logging.h"
#include "core/media.h"
#include "core/records/client_codes.h"
#include "core/telemetry.h"
#include "download/grab/grab.h"
#include "download/manifest/http.h"
#include "download/manifest/manifest.h"
#include "download/segment/client.h"
#include "downloader/naming.h"
#include "media/image/webp.h"
#include "net/http_client.h"
#include "platform/fs.h"
#include "task/async_task.h"
#include "task/progress.h"
#include "task/semaphore.h"
#include "utils/filename.h"
#include "utils/files.h"
#include "utils/headers.h"
#include "utils/proxy.h"

namespace corvida::downloader {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Builds the error for a client code and, when a cause is given, wraps it so that FindJS and
// errs::Is see the code while the chain still shows the underlying failure.
Error JS(std::string_view code, Error cause = {}) {
  JSError e = NewJSError(code);
  if (cause) e.Wrap(std::move(cause));
  return e;
}

Error Canceled(const Context& ctx) { return JS(codes::kDownloadCanceledError, ctx.Err()); }

// A failed wait for a group slot: its JSError as is, otherwise a cancellation.
Error AcquireError(const Error& err) {
  // An error that already carries a client code is passed on untouched, since wrapping it as a
  // cancellation would hide the real reason from errs::Is checks further up.
  if (err.FindJS()) return err;
  return JS(codes::kDownloadCanceledError, err);
}

// Parses RFC 3339 ("2024-05-01T10:00:00Z", "...+08:00", fractions ignored).
// Nothing for empty text or Go's zero time, which mean "not set".
std::optional<int64_t> ParseRFC3339(const std::string& text) {
  // Both cases give nothing rather than a time, so OutputStage leaves the file's own modification
  // time alone.
  if (text.empty() || text.starts_with("0001-01-01")) return std::nullopt;
  std::tm tm{};
  int y, mo, d, h, mi, s;
  char sep;
  int consumed = 0;
  // All seven fields must match, and %n is not counted in the result. It stores how many
  // characters were read, which is where the fraction and the offset begin. The separator may be
  // any single character, so a blank in place of the T works too.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d%n", &y, &mo, &d, &sep, &h, &mi, &s, &consumed) != 7) {
    return std::nullopt;
  }
  // struct tm counts years from 1900 and months from 0, so 2024-05 becomes tm_year 124 and tm_mon
  // 4.
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // timegm reads the fields as UTC whatever the machine's time zone is; mktime would shift the
  // result by the local offset.
  int64_t t = ::timegm(&tm);
  std::string_view rest = std::string_view(text).substr(static_cast<size_t>(consumed));
  // For ".123Z" the first non-digit after the point is at 4, which leaves "Z". When digits run to
  // the end the search gives npos, and the min turns that into the whole length.
  if (!rest.empty() && rest[0] == '.') rest.remove_prefix(std::min(rest.find_first_not_of("0123456789", 1), rest.size()));
  // Only the six-character form "+08:00" is taken as an offset; a "Z" or nothing leaves the time
  // as UTC.
  if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-')) {
    int oh = (rest[1] - '0') * 10 + (rest[2] - '0'), om = (rest[4] - '0') * 10 + (rest[5] - '0');
    int64_t off = (oh * 60 + om) * 60;
    // A zone ahead of UTC reaches a given clock time earlier, so its offset is subtracted:
    // 10:00:00+08:00 gives off = 28800 and a result of 02:00:00 UTC.
    t += rest[0] == '+' ? -off : off;
  }
  return t;
}

// Files of a folder (no sub-folders) by name, "master_" ones first.
std::vector<std::string> FilesOf(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.is_regular_file(ec)) names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  // The partition must be stable to keep the name order within both groups. Preprocess gives the
  // first URL's file the "master_" prefix, so a resumed run finds that file at index 0, where
  // ConvertStage expects the main input.
  std::stable_partition(names.begin(), names.end(), [](const std::string& n) { return n.starts_with("master_"); });
  std::vector<std::string> out;
  for (const auto& n : names) out.push_back((dir / n).string());
  return out;
}

bool Exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The file in a task's work folder that names the output while it is being
// placed.
constexpr const char* kOutputRecord = "output";

// Removes a finished task's work folder, the output record last: a run
// stopped part-way still finds it and knows the task is done.
void RemoveTaskHome(const fs::path& home) {
  // The errors of single removals are overwritten as the loop goes on; the final remove_all over
  // the whole folder decides whether a warning is logged.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(home, ec)) {
    if (e.path().filename() != kOutputRecord) fs::remove_all(e.path(), ec);
  }
  fs::remove_all(home, ec);
  if (ec) logging::Warn("清理任务目录失败", {{"err", ec.message()}});
}

// Whether a failure goes to the crash reporter: unclassified errors and
// the classes that point at our own faults.
bool downloadIsSentryCapture(const Error& err) {
  // An error without a client code was not foreseen by any stage, so it is reported.
  if (!err.FindJS()) return true;
  for (std::string_view code : {"serverError", "gotoURLParseError", "convertError", "fileWriteFileError",
                                "fileReadFileError", "networkError"}) {
    if (errs::Is(err, code)) return true;
  }
  return false;
}

}  // namespace

// The state of one task's run through the stages.
struct Downloader::Job {
  // Starts as the submitted request and is changed on the way: Preprocess replaces FileURLs with
  // the expanded list, and FileExt is corrected whenever a stage learns the real format.
  types::DownloadReq req;
  fs::path home;  // S/.corvida/T
  fs::path Dir(const char* name) const { return home / name; }

  // preprocess result
  bool preprocessed = false;
  // The grabs to download, in output order: the first gives the main input of the conversion and
  // the second, if there is one, the audio track. Empty when a run resumes after the download
  // stage.
  std::vector<std::shared_ptr<download::grab::Grab>> grabs;
  std::vector<std::shared_ptr<download::grab::Grab>> owners;  // every main grab
  // Sum of the chosen grabs' FileSize, or 0 when at least one of them is live or has no known
  // size.
  int64_t total = 0;
  bool is_live = false, has_m3u8 = false, is_duration = false;
  // download result
  std::optional<std::vector<std::string>> files;
  // Taken from the grabs after a download in this run; a run resumed at the convert stage has no
  // grabs and judges by the first URL instead.
  bool is_m3u8 = false;
  // convert result
  std::optional<std::string> converted;
};

Downloader::Downloader(storage::ConfigStorage& config, task::Manager& manager, media::Client convert)
    : config_(config), manager_(manager), convert_(std::move(convert)) {}

// Keeps a task id listed in tasks_ for as long as the object lives. The task's callback holds it
// through a shared_ptr, so the id goes away when the callback is destroyed, whichever way the task
// ended.
class Downloader::Running {
 public:
  Running(Downloader& d, std::string id) : d_(d), id_(std::move(id)) {}
  ~Running() {
    std::lock_guard lk(d_.tasks_mu_);
    // Erasing through the iterator removes one entry, not every equal one. If the same id was
    // submitted twice, the id stays listed until both holders are gone.
    d_.tasks_.erase(d_.tasks_.find(id_));
    // A discard mark that the run did not consume is dropped with the last holder, so that it
    // cannot hit a later task that reuses the id.
    if (!d_.tasks_.contains(id_)) d_.discarded_.erase(id_);
    d_.tasks_cv_.notify_all();  // under the lock: the service cannot go before this returns
  }

 private:
  Downloader& d_;
  std::string id_;
};

// The id is inserted here and erased by ~Running, so each insertion has exactly one matching
// removal. Submission calls this before the task starts, which means that a Cancel or Discard
// arriving at once already finds the id.
std::shared_ptr<Downloader::Running> Downloader::Track(const std::string& task_id) {
  std::lock_guard lk(tasks_mu_);
  tasks_.insert(task_id);
  return std::make_shared<Running>(*this, task_id);
}

// Cancels what is still running and waits until every Running object is gone, because the task
// callbacks use this object through `this`.
Downloader::~Downloader() {
  // Set before the cancellation, so that RecordEnd files these tasks as interrupted and not as
  // cancelled by the user.
  closing_ = true;
  std::unique_lock lk(tasks_mu_);
  const std::vector<std::string> ids(tasks_.begin(), tasks_.end());
  // The lock is let go around Cancel: a task that ends meanwhile needs tasks_mu_ in ~Running.
  lk.unlock();
  manager_.Cancel(ids);
  lk.lock();
  tasks_cv_.wait(lk, [&] { return tasks_.empty(); });
}

// Has to run before Submit, TestURL or an event that relies on ctx_. It may be called again: the
// old subscription is dropped before the bus it belongs to is replaced.
void Downloader::Inject(const Context& ctx, ParseGotoFunc parse_goto, ExtractPostFunc extract) {
  ctx_ = ctx;
  parse_goto_ = std::move(parse_goto);
  extract_ = std::move(extract);
  status_log_.Reset();
  status_bus_.reset();
  if (auto* emitter = ctx.Value(kEmitterKey)) status_bus_ = std::dynamic_pointer_cast<EventBus>(*emitter);
  if (status_bus_) {
    status_log_ = status_bus_->Subscribe("task:download:status", [](std::string_view, const nlohmann::json& data) {
      std::string status;
      // The payload is a JSStreamResp whose "data" holds the status; a payload of another shape
      // logs an empty status instead of throwing.
      if (auto it = data.find("data"); it != data.end() && it->is_object()) status = it->value("status", "");
      logging::Debug("下载任务状态更新", {{"status", status}});
    });
  }
}

Status Downloader::Submit(std::vector<types::DownloadReq> reqs) { return SubmitWithContext(ctx_, std::move(reqs)); }

// Works in two passes. The first fills in ids, normalises extensions and refuses bad or repeated
// requests; the second starts the tasks. One refused request therefore means that none of the
// batch starts.
Status Downloader::SubmitWithContext(const Context& ctx, std::vector<types::DownloadReq> reqs) {
  // Identifiers and extensions become folder and file names: refuse anything
  // that is not a plain name before any task starts.
  for (auto& r : reqs) {
    if (r.TaskID.empty()) r.TaskID = id::NewUUID();
    if (!id::IsValidTaskID(r.TaskID)) {
      JSError e = NewJSError(codes::kInvalidParameterError);
      e.Detail = "invalid task id";
      return Fail(e);
    }
    // The rest of the code appends FileExt directly to base names, so "mp4" is turned into ".mp4"
    // here. An empty extension is allowed and is worked out in Preprocess.
    if (!r.FileExt.empty() && r.FileExt[0] != '.') r.FileExt.insert(r.FileExt.begin(), '.');
    if (!r.FileExt.empty() && !id::IsValidFileExt(r.FileExt)) {
      JSError e = NewJSError(codes::kInvalidParameterError);
      e.Detail = "invalid file extension";
      return Fail(e);
    }
    // Comes after the dot is added, because OutputKey hashes FileExt: "mp4" and ".mp4" would
    // otherwise count as different downloads.
    if (auto s = RefuseDuplicate(r); !s) return s;
  }
  for (auto& r : reqs) {
    // Written before the start, since a short task can reach RecordEnd before Start has returned
    // and needs its entry to be there.
    if (history_) history_->Started(r, NowMillis());
    // The executor holds `running` until the task's thread lets it go, or
    // drops it at once when a task with this id is already running.
    task::AsyncTask<types::DownloadProgress>(
        ctx, [this, req = r, running = Track(r.TaskID)](const Context& c, const std::string& id,
                                                        const task::OnSuccess<types::DownloadProgress>&,
                                                        const task::OnError&) -> Status {
          auto out = Run(c, req);
          // Goes before the final UpdateStatus, so a listener that asks for the task list on that
          // event already sees the final state. UpdateStatus in turn does not put "completed" or
          // "failed" back into the live map.
          RecordEnd(id, out);
          std::string source = contextx::GetSource(c);
          if (source.empty()) source = "desktop";
          if (!out) {
            const Error& err = out.error();
            UpdateStatus(id, "failed", req.Scene, err.Text());
            // A cancellation is an expected end: it is shown as a failed status but sent neither
            // to telemetry nor to the crash reporter.
            if (!errs::Is(err, codes::kDownloadCanceledError)) {
              telemetry::TrackEvent("下载失败", {{"error", errs::ErrorChain(err)}, {"source", source}});
              if (downloadIsSentryCapture(err)) {
                telemetry::CaptureException(Error::Wrap(fmt::format("下载失败-{}", req.Scene), errs::GetOriginalError(err)));
              }
            }
            return Fail(err);
          }
          // Run received a copy, so `req` still has the fields as submitted. That makes the key
          // stored here equal to the one RefuseDuplicate computes for the same request next time.
          RememberOutput(req, *out);
          UpdateStatus(id, "completed", req.Scene, *out);
          telemetry::TrackEvent("下载成功", {{"source", source}});
          EmitEvent(c, "task:download:outputFile", types::JSStreamResp{id, "", false, "", *out});
          return {};
        })
        .WithManager(&manager_)
        .WithTaskID(r.TaskID)
        .WithEvent("task:download:progress")
        .Start();
  }
  return {};
}

void Downloader::Cancel(const std::vector<std::string>& task_ids) { manager_.Cancel(task_ids); }

// Cancels tasks and marks them so that their work folders are deleted instead of kept for
// resuming.
void Downloader::Discard(const std::vector<std::string>& task_ids) {
  {
    std::lock_guard lk(tasks_mu_);
    for (const auto& id : task_ids) {
      // Only a listed task is marked, since nobody would consume the mark of one that is not
      // running. The mark is set before Cancel, so the run finds it however fast it stops.
      if (tasks_.contains(id)) discarded_.insert(id);
    }
  }
  manager_.Cancel(task_ids);
}

bool Downloader::TakeDiscarded(const std::string& task_id) {
  std::lock_guard lk(tasks_mu_);
  // Tests and clears the mark in one step under the lock.
  return discarded_.erase(task_id) > 0;
}

// Gives the store key under which a finished output is remembered. The parts are joined with line
// breaks and hashed, so the key has a fixed length however many URLs there are. The folder is part
// of it: the same video saved to another folder is not a duplicate.
std::string Downloader::OutputKey(const types::DownloadReq& req) const {
  std::string dir = req.SaveDir.empty() ? config_.GetPreferences().General.DownloadDir : req.SaveDir;
  // The command-line client names its tasks after the page, the variant and
  // the folder; other callers' identifiers are new each time, so their
  // downloads are known by what they fetch.
  std::string what;
  if (req.Scene == "cli") {
    what = "task\n" + req.TaskID;
  } else {
    what = "files\n" + req.OutputType + "\n" + req.FileExt;
    // The URLs are hashed in their given order, so the same set in another order gives another
    // key.
    for (const auto& u : req.FileURLs) what += "\n" + u.URL;
  }
  return "download:output:" + hash::MD5Hex(what + "\n" + dir);
}

// Refuses a request whose earlier output is still on disk and puts that file's path into the
// error's Detail. Without a store, with AllowDuplicate or without URLs it lets the request pass; a
// request without URLs is refused later, in Run.
Status Downloader::RefuseDuplicate(const types::DownloadReq& req) const {
  if (!kv_ || req.AllowDuplicate || req.FileURLs.empty()) return {};
  auto path = kv_->Get(OutputKey(req));
  if (!path) return {};
  std::error_code ec;
  // A file that was deleted or moved since no longer blocks a new download.
  if (!fs::is_regular_file(*path, ec)) return {};
  JSError e = NewJSError(codes::kDuplicateDownloadError);
  e.Detail = *path;
  return Fail(e);
}

void Downloader::RememberOutput(const types::DownloadReq& req, const std::string& path) const {
  // Long enough to catch a repeated command, short enough to keep the store small.
  constexpr auto kRemembered = std::chrono::hours(24 * 14);
  if (!kv_) return;
  // A failed write only costs the duplicate check for this file, so it is logged and the task
  // still counts as successful.
  if (auto s = kv_->Set(OutputKey(req), path, kRemembered); !s) {
    logging::Warn("记录下载结果失败", {{"err", s.error().Text()}});
  }
}

// Clears the task's live state and writes its final history entry. The live maps are cleared even
// without a history.
void Downloader::RecordEnd(const std::string& id, const Result<std::string>& out) {
  {
    std::lock_guard lk(live_state_mu_);
    live_progress_.erase(id);
    live_status_.erase(id);
  }
  if (!history_) return;
  if (out) {
    std::error_code ec;
    const auto size = fs::file_size(*out, ec);
    // A size that cannot be read is stored as 0; it does not turn a finished download into a
    // failure.
    history_->Finished(id, task::kHistoryCompleted, *out, ec ? 0 : static_cast<int64_t>(size), "", "", NowMillis());
    return;
  }
  const Error& err = out.error();
  const JSError* js = err.FindJS();
  std::string status = task::kHistoryFailed;
  // A cancellation while the service shuts down counts as interrupted, any other as cancelled.
  // ListTasks offers a retry for both.
  if (errs::Is(err, codes::kDownloadCanceledError)) status = closing_ ? task::kHistoryInterrupted : task::kHistoryCancelled;
  history_->Finished(id, status, "", 0, js ? js->ClientCode : "", err.Text(), NowMillis());
}

// Returns a copy, so that callers can go through history entries or take live_state_mu_ without
// holding tasks_mu_.
std::set<std::string> Downloader::RunningIDs() const {
  std::lock_guard lk(tasks_mu_);
  return {tasks_.begin(), tasks_.end()};
}

// Merges three sources: stored entries, the ids at work, and the live status and progress. The
// status in the returned items can therefore be a stage such as "downloading", which the history
// itself does not hold.
std::vector<TaskListItem> Downloader::ListTasks() const {
  std::vector<TaskListItem> out;
  if (!history_) return out;
  auto entries = history_->Entries();
  const auto running = RunningIDs();
  std::lock_guard lk(live_state_mu_);
  for (auto& e : entries) {
    TaskListItem item;
    // Both conditions are needed: a task's id stays listed for a moment after RecordEnd has
    // written its final status, and such an entry must not look as if it were still running.
    item.Running = running.contains(e.TaskID) && e.Status == task::kHistoryRunning;
    if (item.Running) {
      // No live status means that Run has not reported its first stage yet, which is shown as
      // pending.
      if (auto it = live_status_.find(e.TaskID); it != live_status_.end()) e.Status = it->second;
      else e.Status = "pending";
      if (auto it = live_progress_.find(e.TaskID); it != live_progress_.end()) item.Progress = it->second;
    } else if (e.Status == task::kHistoryRunning) {
      // Started by this program but no longer at work: it ended without a word.
      e.Status = task::kHistoryInterrupted;
    }
    if (e.Status == task::kHistoryCompleted && !e.Path.empty()) {
      std::error_code ec;
      // Checked against the disk on each call, so a file deleted after its download shows as
      // missing.
      item.FileMissing = !fs::is_regular_file(e.Path, ec);
    }
    item.Retryable = !item.Running && e.Request &&
                     (e.Status == task::kHistoryFailed || e.Status == task::kHistoryCancelled ||
                      e.Status == task::kHistoryInterrupted);
    // The entry is moved from last, after all the checks above have read it.
    item.Entry = std::move(e);
    out.push_back(std::move(item));
  }
  return out;
}

void Downloader::RemoveFromList(const std::vector<std::string>& task_ids) {
  if (!history_) return;
  const std::set<std::string> ids(task_ids.begin(), task_ids.end());
  // Running tasks are kept even when they are named, because RecordEnd still has to write their
  // end. The set is copied first, so the predicate needs no lock of this class.
  const auto running = RunningIDs();
  history_->RemoveIf([&](const task::HistoryEntry& e) { return ids.contains(e.TaskID) && !running.contains(e.TaskID); });
}

void Downloader::ClearFinished() {
  if (!history_) return;
  const auto running = RunningIDs();
  history_->RemoveIf([&](const task::HistoryEntry& e) { return !running.contains(e.TaskID); });
}

// Submits the stored request again under its old id, so Run finds the same work folder and goes on
// from the last finished stage.
Status Downloader::Retry(const std::string& task_id, bool allow_duplicate) {
  std::optional<task::HistoryEntry> e;
  if (history_) e = history_->Get(task_id);
  if (!e || !e->Request) {
    JSError err = NewJSError(codes::kInvalidParameterError);
    err.Detail = "unknown task";
    return Fail(err);
  }
  // A task still at work is left alone and reported as success, so pressing retry twice does no
  // harm.
  if (RunningIDs().contains(task_id)) return {};
  types::DownloadReq req = *e->Request;
  // The caller can only widen the permission: a request that already allowed duplicates keeps
  // doing so.
  req.AllowDuplicate = req.AllowDuplicate || allow_duplicate;
  return Submit({std::move(req)});
}

void to_json(nlohmann::json& j, const TaskListItem& v) {
  task::HistoryEntry e = v.Entry;
  // The request, with its URLs and headers, is removed from a copy before conversion and so does
  // not reach the listener; "retryable" tells it whether one is stored.
  e.Request.reset();
  j = e;
  j["running"] = v.Running;
  j["fileMissing"] = v.FileMissing;
  j["retryable"] = v.Retryable;
  if (v.Progress) j["progress"] = *v.Progress;
  else j["progress"] = nullptr;
}

// Ends a live recording so that what was recorded goes on to conversion, unlike Cancel, which ends
// the task. An id without a registered stop function is ignored.
void Downloader::StopLive(const std::string& task_id) {
  std::function<void()> stop;
  {
    std::lock_guard lock(live_mu_);
    if (auto it = live_stop_.find(task_id); it != live_stop_.end()) stop = it->second;
  }
  // Called on a copy after the lock is released, so the controls' Complete never runs under
  // live_mu_.
  if (stop) stop();
}

// Publishes a stage change. `detail` is read according to the status: an error text for "failed",
// the output path for "completed", and unused otherwise.
void Downloader::UpdateStatus(const std::string& id, const std::string& status, const std::string& scene,
                              const std::string& detail) {
  if (id.empty()) {
    logging::Warn("updateTaskStatus 调用时 taskID 为空", {{"scene", scene}, {"status", status}});
    return;
  }
  if (scene == "browser-extension") {
    nlohmann::json m = {{"id", id}, {"status", status}};
    if (status == "failed") m["error"] = detail;
    if (status == "completed") m["downloadFilePath"] = detail;
    EmitEvent(ctx_, "task:download:browser:extension:status", m);
  }
  // The two final states are left out because RecordEnd has already cleared this map; adding them
  // would leave an entry behind for good.
  if (history_ && status != "completed" && status != "failed") {
    std::lock_guard lk(live_state_mu_);
    live_status_[id] = status;
  }
  types::JSStreamResp resp{id, scene, false, status == "failed" ? detail : "", nlohmann::json(types::DownloadStatusResp{status})};
  EmitEvent(ctx_, "task:download:status", resp);
}

// Publishes progress, with conversion on its own event. Only download progress is kept for
// ListTasks, since a conversion counts in time and its numbers would not fit the download's.
void Downloader::UpdateProgress(const std::string& id, const std::string& scene, const std::string& type,
                                const task::ProgressState& s, const std::string& date_type) {
  if (id.empty()) {
    logging::Warn("updateTaskProgress 调用时 taskID 为空", {{"scene", scene}, {"progressType", type}});
    return;
  }
  int64_t done_bytes = s.DoneBytes;
  // When progress is counted in bytes, Done itself is the byte count, so it stands in for a
  // DoneBytes that was not filled. With "time" Done is no byte count, and 0 stays.
  if (date_type == "byte" && done_bytes == 0) done_bytes = s.Done;
  if (scene == "browser-extension") {
    EmitEvent(ctx_, "task:download:browser:extension:progress",
              {{"id", id}, {"type", type}, {"done", s.Done}, {"doneBytes", type == "converting" ? 0 : done_bytes},
               {"total", s.Total}, {"speed", s.Speed}, {"remainingTime", s.RemainingTime}, {"status", type},
               {"progressDataType", type == "converting" ? "time" : date_type}});
  }
  if (type == "converting") {
    EmitEvent(ctx_, "task:converter:progress",
              types::JSStreamResp{id, "", false, "", types::ConverterProgress{s.Total, s.Done, s.Speed, s.RemainingTime}});
  } else {
    const types::DownloadProgress p{s.Total, s.Done, s.Speed, s.RemainingTime, done_bytes, date_type};
    if (history_) {
      std::lock_guard lk(live_state_mu_);
      live_progress_[id] = p;
    }
    EmitEvent(ctx_, "task:download:progress", types::JSStreamResp{id, "", false, "", p});
  }
}

namespace {

// The extension a URL stands for, with the type hint for the manifest parser
// and the probe's header put into the task cache.
Result<std::string> determineURLTypeAndFileExtension(const Context& task_ctx, const types::DownloadReq& req,
                                                     const std::string& url, const Header& headers) {
  // The time limit covers the probe alone. Cache entries are written to task_ctx, as the grabs
  // created later work on that context and this one ends with the function.
  auto [ctx, cancel] = Context::WithTimeout(task_ctx, 10s);
  struct Release {
    Canceler c;
    ~Release() { c.Cancel(); }
  } release{cancel};
  const std::string type_key = download::manifest::GetURLTypeCacheKey(url);
  // A manifest known by its URL needs no request at all; other URLs are probed, and the response
  // header is cached for later use.
  if (download::manifest::IsHLS(url) || download::manifest::IsDASH(url)) {
    contextx::WithCacheValueFromContext(task_ctx, type_key,
                                        std::string(download::manifest::IsHLS(url) ? download::manifest::kTypeHLS
                                                                                   : download::manifest::kTypeDASH));
    return ManifestExtForOutput(req.OutputType);
  }
  auto probe = download::manifest::GetHTTPResponseHeader(ctx, url, headers);
  if (!probe) {
    logging::Warn("获取文件类型失败", {{"url", url}, {"err", probe.error().Text()}});
    return Fail(probe.error());
  }
  contextx::WithCacheValueFromContext(task_ctx, download::manifest::GetURLRangeRespCacheKey(url), *probe);
  std::string content_type = probe->Header.Get("Content-Type");
  if (content_type.find("application/vnd.apple.mpegurl") != std::string::npos) {
    contextx::WithCacheValueFromContext(task_ctx, type_key, std::string(download::manifest::kTypeHLS));
    return ManifestExtForOutput(req.OutputType);
  }
  if (content_type.find("application/dash+xml") != std::string::npos ||
      content_type.find("vnd.mpeg.dash.mpd") != std::string::npos) {
    contextx::WithCacheValueFromContext(task_ctx, type_key, std::string(download::manifest::kTypeDASH));
    return ManifestExtForOutput(req.OutputType);
  }
  contextx::WithCacheValueFromContext(task_ctx, type_key, std::string(download::manifest::kTypeHTTP));
  // octet-stream says nothing about the format. The order then is MIME type, requested extension,
  // URL path, default: a ".mp4" path served as octet-stream without a requested extension gives
  // the path's extension.
  if (content_type.find("application/octet-stream") == std::string::npos) {
    if (std::string ext = media::ExtensionByMimeType(content_type); !ext.empty()) return ext;
  }
  if (!req.FileExt.empty()) return req.FileExt[0] == '.' ? req.FileExt : "." + req.FileExt;
  if (std::string ext = ExtFromURLPath(url); !ext.empty()) return ext;
  return DefaultExtForOutput(req.OutputType);
}

// The grabs whose files make the output.
std::vector<std::shared_ptr<download::grab::Grab>> selectGrabsByOutputType(
    const std::vector<std::shared_ptr<download::grab::Grab>>& grabs, const std::string& output_type) {
  using GrabPtr = std::shared_ptr<download::grab::Grab>;
  // One main playlist with renditions: audio output takes the audio renditions alone, video takes
  // the main grab plus its audio. If audio is wanted but there is no rendition, the main grab is
  // used and the conversion has to extract the sound.
  if (grabs.size() == 1 && !grabs[0]->SubGrabs.empty()) {
    if (output_type == "audio") {
      auto audio = grabs[0]->GetAudioGrabs();
      if (!audio.empty()) return audio;
    } else if (output_type == "video") {
      // The second file is remuxed as the audio track: subtitle renditions
      // (WebVTT) never go there.
      std::vector<GrabPtr> out{grabs[0]};
      for (const auto& s : grabs[0]->SubGrabs) {
        if (s->MediaType == download::manifest::kMediaAudio) out.push_back(s);
      }
      return out;
    }
    return {grabs[0]};
  }
  // Several URLs for one video: the first is the picture and the others add sound only. URLs
  // [video, plain audio] give both grabs, while a second URL with renditions adds just its audio
  // ones.
  if (grabs.size() > 1 && output_type == "video") {
    std::vector<GrabPtr> out{grabs[0]};
    for (size_t i = 1; i < grabs.size(); ++i) {
      auto audio = grabs[i]->GetAudioGrabs();
      // A plain media playlist or file says nothing about its kind; the
      // caller put the video's audio companion after it, so it is kept.
      if (audio.empty() && grabs[i]->SubGrabs.empty()) audio.push_back(grabs[i]);
      out.insert(out.end(), audio.begin(), audio.end());
    }
    return out;
  }
  return grabs;
}

}  // namespace

// Drives one task through its stages and returns the output path. All early returns are failures
// except the one for a run that had already finished.
Result<std::string> Downloader::Run(const Context& ctx, types::DownloadReq req) {
  // Copies: the request moves into the job below.
  const std::string id = req.TaskID;
  const std::string scene = req.Scene;
  // A task given up (Discard) leaves nothing behind; any other end that is
  // not a success keeps its work folder to resume from.
  fs::path home;
  // Declared before the slot guard and the job, so its destructor runs after theirs: the grabs are
  // released before the folder is removed.
  struct DropDiscarded {
    Downloader& d;
    const std::string& id;
    const fs::path& home;
    ~DropDiscarded() {
      if (!d.TakeDiscarded(id) || home.empty()) return;
      std::error_code ec;
      fs::remove_all(home, ec);
      if (ec) logging::Warn("清理任务目录失败", {{"err", ec.message()}});
    }
  } drop_discarded{*this, id, home};
  UpdateStatus(id, "pending", scene, "");
  const int64_t max_tasks = MaxTasks(config_.GetPreferences().General.MaxDownloadTaskNumber);
  auto pending = task::MustGetGroup(scene + "-pending", max_tasks);
  // This slot is held until Run returns, so it limits how many tasks of a scene are in any stage,
  // not just how many wait. The wait ends with an error when the task is cancelled.
  if (auto s = pending->Acquire(ctx); !s) return Fail(AcquireError(s.error()));
  struct SlotGuard {
    std::shared_ptr<task::DynamicExpansionSemaphore> sem;
    ~SlotGuard() { sem->Release(); }
  } pending_slot{pending};

  // Read after the wait, so that a folder changed while the task was queued is the one used.
  const auto prefs = config_.GetPreferences();
  if (prefs.General.DownloadDir.empty()) return Fail(JS(codes::kDownloadDirNotSetError));
  if (req.FileURLs.empty()) {
    JSError e = NewJSError(codes::kInvalidParameterError);
    e.Detail = "download urls == 0";
    return Fail(e);
  }
  if (req.SaveDir.empty()) req.SaveDir = prefs.General.DownloadDir;
  // "live" is only a way to ask: from here on it is handled as video, and whether a source is live
  // is learnt from the grabs.
  if (req.OutputType == "live") req.OutputType = "video";
  if (req.OutputType.empty()) req.OutputType = "file";

  Job job;
  const fs::path work = fs::path(req.SaveDir) / ".corvida";
  std::error_code ec;
  if (!fs::exists(work, ec)) {
    if (ec) {
      logging::Error("检测工作目录是否存在失败", {{"err", ec.message()}});
      return Fail(JS(codes::kDiskPermissionError, Error::New(ec.message())));
    }
    if (auto s = platform::EnsureDir(work, 0755); !s) return Fail(JS(codes::kDiskPermissionError, s.error()));
  }
  job.home = work / id;  // the identifier was checked at submission: a plain name
  // From here on drop_discarded has a folder to delete.
  home = job.home;
  job.req = std::move(req);

  // A run killed after it placed the output but before it removed its work
  // folder left the record of where the output went: that run finished.
  if (auto done = FinishedOutput(job)) {
    logging::Info("任务已完成，清理任务目录", {{"taskID", id}, {"path", *done}});
    RemoveTaskHome(job.home);
    return *done;
  }

  enum class Stage { kPreprocess, kDownload, kConvert, kOutput };
  // A stage's folder appears when its work is complete, so the most advanced folder wins:
  // "converted" leads to output, "download" to conversion. Otherwise the task starts at
  // preprocess, where a partial "downloading" folder can still be continued.
  Stage stage = Exists(job.Dir("converted")) ? Stage::kOutput
                : Exists(job.Dir("download")) ? Stage::kConvert
                                              : Stage::kPreprocess;
  Status s;
  switch (stage) {
    case Stage::kPreprocess:
      UpdateStatus(id, "preparing", scene, "");
      if (s = Preprocess(ctx, job); !s) return Fail(s.error());
      [[fallthrough]];
    case Stage::kDownload:
      if (s = DownloadStage(ctx, job); !s) return Fail(s.error());
      [[fallthrough]];
    case Stage::kConvert:
      UpdateStatus(id, "waitingConvert", scene, "");
      // Set by DownloadStage in this run; missing means the run was resumed here and the list is
      // rebuilt from the folder.
      if (!job.files) {
        job.files = FilesOf(job.Dir("download"));
        job.is_m3u8 = download::manifest::IsHLS(job.req.FileURLs[0].URL);
        if (job.files->empty()) return Fail(JS(codes::kDownloadError, Error::New("no downloaded files")));
      }
      if (s = ConvertStage(ctx, job); !s) return Fail(s.error());
      [[fallthrough]];
    case Stage::kOutput: {
      UpdateStatus(id, "moving", scene, "");
      if (!job.converted) {
        auto files = FilesOf(job.Dir("converted"));
        if (files.empty()) return Fail(JS(codes::kDownloadError, Error::New("no converted file")));
        job.converted = files[0];
        // A restarted task learns the extension from the file it made.
        if (std::string ext = fs::path(*job.converted).extension().string(); id::IsValidFileExt(ext)) job.req.FileExt = ext;
      }
      auto out = OutputStage(ctx, job);
      if (!out) return Fail(out.error());
      // Only after the output is in place; a failure in OutputStage keeps the converted file for
      // the next try.
      RemoveTaskHome(job.home);
      return out;
    }
  }
  return Fail(JS(codes::kDownloadError));
}

// Turns the request into grabs ready to download: extracts a post if asked, expands goto links,
// removes repeats, finds the extension, then preprocesses one grab per URL. Works on task_ctx so
// that the types and headers found are in the task's cache for the grabs.
Status Downloader::Preprocess(const Context& task_ctx, Job& job) {
  if (task_ctx.Done()) return Fail(Canceled(task_ctx));
  types::DownloadReq& req = job.req;
  std::vector<types::FileURL> urls = req.FileURLs;
  if (req.ResourceURLType == "post") {
    telemetry::TrackEvent("单链接提取", {{"source", "desktop"}});
    if (!extract_) return Fail(Error::New("extract service not initialized"));
    auto post = extract_(task_ctx, urls[0].URL, "playlist", "");
    if (!post) return Fail(post.error());
    if (post->Medias.empty()) return Fail(JS(codes::kNoMediaFound));
    req.PostText = post->Title.empty() ? post->Text : post->Title;
    if (auto media = FirstMediaForEvent(*post)) {
      EmitEvent(task_ctx, "task:extract:media", types::JSStreamResp{req.TaskID, "", false, "", *media});
    }
    urls = getFileURLs(*post);
    if (urls.empty()) {
      logging::Debug("没有找到可下载的文件");
      return Fail(JS(codes::kDownloadError, Error::New("no downloadable file in the post")));
    }
  }
  std::vector<types::FileURL> expanded;
  for (auto& u : urls) {
    if (!IsGotoURL(u.URL)) {
      expanded.push_back(std::move(u));
      continue;
    }
    if (!parse_goto_) return Fail(Error::New("server client not initialized"));
    auto post = parse_goto_(task_ctx, u.URL);
    if (!post) return Fail(post.error());
    auto more = getFileURLs(*post);
    expanded.insert(expanded.end(), more.begin(), more.end());
  }
  std::set<std::string> seen;
  urls.clear();
  // Keeps the first of equal URLs and the order of the rest, which matters because the first URL
  // is the main file.
  for (auto& u : expanded) {
    if (seen.insert(u.URL).second) urls.push_back(std::move(u));
  }
  if (urls.empty()) return Fail(JS(codes::kDownloadError, Error::New("no URL to download")));
  for (auto& u : urls) u.Header = WithDefaultUserAgent(std::move(u.Header));
  // The expanded list replaces the submitted one, since the stages after this read FileURLs from
  // the job.
  req.FileURLs = urls;

  // A task resumed later may find its links expired: they are looked up
  // again on the page they came from (the grabs keep the first URLs' names).
  std::shared_ptr<Relinker> relinker;
  // Not for "post" requests: those are extracted afresh at the start of each preprocess, so their
  // links are new anyway.
  if (!req.PageURL.empty() && req.ResourceURLType != "post" && extract_) {
    relinker = std::make_shared<Relinker>(extract_, req.PageURL);
  }
  const fs::path downloading = job.Dir("downloading");
  const Header first_headers = utils::Map2Headers(urls[0].Header);
  // Runs from the last URL to the first, because each round overwrites req.FileExt and the main
  // file's extension has to be the one that stays. With a video and an audio URL, the video's
  // result is written last.
  for (size_t i = urls.size(); i-- > 0;) {
    auto ext = determineURLTypeAndFileExtension(task_ctx, req, urls[i].URL, first_headers);
    // The metadata file is looked up by the original URL; it exists only if an earlier run got as
    // far as working on this link.
    const bool resumed = Exists(download::grab::MetaFilePath(downloading, urls[i].URL));
    if (!ext && relinker && resumed && download::grab::IsExpiredLink(ext.error())) {
      if (auto fresh = relinker->FreshURL(task_ctx, urls[i])) {
        if (auto again = determineURLTypeAndFileExtension(task_ctx, req, *fresh, first_headers)) ext = again;
      } else {
        logging::Warn("重新提取链接失败", {{"url", urls[i].URL}, {"err", fresh.error().Text()}});
      }
    }
    // The fallback address is tried only when access was refused. If it fails as well, the first
    // error is the one returned.
    if (!ext && errs::IsForbidden(ext.error()) && !urls[i].FallbackURL.empty()) {
      logging::Warn("获取文件类型失败, 使用备用地址", {{"err", ext.error().Text()}, {"url", urls[i].URL}});
      auto fb = determineURLTypeAndFileExtension(task_ctx, req, urls[i].FallbackURL, first_headers);
      if (fb) ext = fb;
      else logging::Warn("获取文件类型直链&备用地址皆失败", {{"err", fb.error().Text()}, {"url", urls[i].FallbackURL}});
    } else if (!ext) {
      logging::Warn("获取文件类型失败", {{"err", ext.error().Text()}, {"url", urls[i].URL}});
    }
    if (!ext) return Fail(ext.error());
    // The extension becomes part of file names: anything odd from a URL or a
    // content type falls back to the output type's usual one.
    req.FileExt = id::IsValidFileExt(*ext) ? *ext : DefaultExtForOutput(req.OutputType);
  }
  // m4s is the name of a media segment; an audio result is stored under the usual .m4a.
  if (req.OutputType == "audio" && req.FileExt.find("m4s") != std::string::npos) req.FileExt = ".m4a";

  const Context ctx = task_ctx.WithValue(contextx::kProxyKey, task::CurrentProxy());
  if (auto s = platform::EnsureDir(downloading, 0755); !s) return Fail(JS(codes::kDiskPermissionError, s.error()));
  const int64_t max_connections = config_.GetPreferences().General.MaxConnectionsPerDownload;
  std::vector<std::shared_ptr<download::grab::Grab>> grabs;
  for (size_t i = 0; i < urls.size(); ++i) {
    download::grab::Request gr;
    gr.MaxConnections = max_connections;
    gr.URL = urls[i].URL;
    gr.FallbackURL = urls[i].FallbackURL;
    gr.Header = utils::Map2Headers(urls[i].Header);
    gr.Proxy = contextx::GetProxy(ctx);
    // Asked again by the grab when needed, so a proxy changed during a long download can take
    // effect; gr.Proxy is the value at the start.
    gr.ProxySource = [] { return task::CurrentProxy(); };
    gr.DefaultLength = urls[i].Size;
    if (relinker) {
      gr.Relink = [relinker, old = urls[i]](const Context& c) { return relinker->FreshURL(c, old); };
    }
    // The name depends on the URL, the task id and the position alone, so a resumed run gets the
    // same names and finds its partial files.
    std::string name = hash::MD5Hex(urls[i].URL + req.TaskID + std::to_string(i)) + ".tmp";
    gr.Filename = (downloading / ((i == 0 ? "master_" : "") + name)).string();
    auto grab = download::grab::Grab::NewGrab(ctx, std::move(gr));
    if (auto s = grab->PreProcess(); !s) {
      std::string chain = errs::ErrorChain(s.error());
      logging::Error("下载链接预处理失败", {{"err", chain}});
      telemetry::SentryEvent ev;
      ev.Message = "预处理失败";
      ev.Extra["err"] = chain;
      telemetry::CaptureEvent(ev);
      return Fail(s.error());
    }
    grabs.push_back(std::move(grab));
  }
  job.grabs = selectGrabsByOutputType(grabs, req.OutputType);
  // A sub-grab chosen without its main grab still writes the main grab's
  // metadata file: the main grab lives as long as the job.
  job.owners = std::move(grabs);
  bool any_unsized = false;
  for (const auto& g : job.grabs) {
    job.total += g->FileSize;
    any_unsized = any_unsized || g->IsLive() || g->FileSize == 0;
    // With output type "file" a live source is not treated as live: no live event is sent and no
    // stop function is registered.
    job.is_live = job.is_live || (g->IsLive() && req.OutputType != "file");
    job.has_m3u8 = job.has_m3u8 || g->IsM3u8();
    job.is_duration = job.is_duration || g->IsDuration();
  }
  // One unknown size makes the sum meaningless, and 0 tells the progress monitor that the total is
  // unknown.
  if (any_unsized) job.total = 0;
  job.preprocessed = true;
  if (job.is_live) {
    EmitEvent(task_ctx, "task:download:live", types::JSStreamResp{req.TaskID, "", false, "", nullptr});
    std::vector<std::shared_ptr<download::grab::Control>> controls;
    for (const auto& g : job.grabs) {
      if (g->IsLive()) controls.push_back(g->GetControl());
    }
    std::lock_guard lock(live_mu_);
    // The stop function holds its own references to the controls, so calling it does not depend on
    // the job still being there.
    live_stop_[req.TaskID] = [controls] {
      for (const auto& c : controls) c->Complete();
    };
  }
  return {};
}

// Downloads all chosen grabs at the same time and moves the folder to its finished name. The slot
// is released on return, so a task that waits for conversion does not keep others from
// downloading.
Status Downloader::DownloadStage(const Context& ctx, Job& job) {
  const types::DownloadReq& req = job.req;
  const int64_t max_tasks = MaxTasks(config_.GetPreferences().General.MaxDownloadTaskNumber);
  auto group = task::MustGetGroup(req.Scene + "-downloading", max_tasks);
  if (auto s = group->Acquire(ctx); !s) return Fail(AcquireError(s.error()));
  struct SlotGuard {
    std::shared_ptr<task::DynamicExpansionSemaphore> sem;
    ~SlotGuard() { sem->Release(); }
  } slot{group};
  UpdateStatus(req.TaskID, "downloading", req.Scene, "");

  const fs::path downloading = job.Dir("downloading");
  const fs::path done_dir = job.Dir("download");
  std::shared_ptr<task::Monitor> monitor;
  // A live recording has no final length to measure against, so it is counted in bytes even when
  // its playlist gives durations.
  const bool by_time = job.is_duration && !job.is_live;
  const std::string date_type = by_time ? "time" : "byte";
  auto report = [this, id = req.TaskID, scene = req.Scene, date_type](const task::ProgressState& s) {
    UpdateProgress(id, scene, "downloading", s, date_type);
  };
  if (by_time) monitor = task::NewDownloadAggregator(job.total, true, report);
  else monitor = task::NewAggregator(job.total, report);

  // One place per worker, sized before the threads start, so the workers write without a lock.
  std::vector<Error> errors(job.grabs.size());
  std::vector<std::thread> workers;
  for (size_t i = 0; i < job.grabs.size(); ++i) {
    workers.emplace_back([&, i] {
      if (auto s = job.grabs[i]->Download(monitor); !s) errors[i] = s.error();
    });
  }
  // All workers are joined even when one has failed, because they use `errors`, `monitor` and
  // `job` by reference.
  for (auto& w : workers) w.join();
  monitor->Stop();
  for (const auto& err : errors) {
    // Stopping a live recording makes its grab end with an error too, but that is the wanted end,
    // so the stage goes on. Otherwise the first error in grab order is returned.
    if (err && !download::segment::IsStopLive(ctx, err)) return Fail(err);
  }
  std::vector<std::string> files;
  // The paths point into the folder as it will be called after the rename; the order follows
  // job.grabs, main file first.
  for (const auto& g : job.grabs) files.push_back((done_dir / fs::path(g->Filename()).filename()).string());
  std::error_code ec;
  // This rename marks the stage as done: it happens after all files are complete, and from then on
  // a new run starts at conversion.
  fs::rename(downloading, done_dir, ec);
  if (ec) return Fail(JS(codes::kDownloadError, Error::Format("rename {}: {}", downloading.string(), ec.message())));
  job.files = std::move(files);
  job.is_m3u8 = job.has_m3u8;
  return {};
}

// Brings the downloaded files into the output format and puts one result into "converted". A
// resumed run has no grabs, so keep_container is false there and even a plain file in its target
// format goes through the normal conversion.
Status Downloader::ConvertStage(const Context& ctx, Job& job) {
  if (ctx.Done()) return Fail(Canceled(ctx));
  types::DownloadReq& req = job.req;
  if (!job.files || job.files->empty()) return Fail(JS(codes::kDownloadError, Error::New("no downloaded files")));
  const std::vector<std::string>& files = *job.files;
  const fs::path converted_dir = job.Dir("converted");
  // Made from the task id alone, so the name is the same on every run and free of characters a
  // title might contain.
  const std::string base = hash::MD5Hex(req.TaskID);
  auto move_to_converted = [&](const std::string& from) -> Status {
    fs::path to = converted_dir / (base + req.FileExt);
    if (auto s = utils::FileRename(from, to); !s) return Fail(JS(codes::kConvertError, s.error()));
    job.converted = to.string();
    return {};
  };
  // For "file" the first file is the result as it came, without any look at its format.
  if (req.OutputType == "file") return move_to_converted(files[0]);
  if (!needsConversion(req.OutputType, job.is_m3u8, files.size(), req.FileExt)) {
    UpdateStatus(req.TaskID, "converting", req.Scene, "");
    return move_to_converted(files[0]);
  }
  // One plain file already served in its output format is kept byte for byte
  // (a copy remux would rewrite the whole file for nothing).
  const bool keep_container = req.OutputType == "video" && files.size() == 1 && job.grabs.size() == 1 &&
                              !job.grabs[0]->IsM3u8() && !job.grabs[0]->IsMPD() &&
                              VideoTargetExt(req.FileExt) == req.FileExt;
  if (req.OutputType == "video") {
    req.FileExt = VideoTargetExt(req.FileExt);
  } else if (req.OutputType == "image" && IsConvertibleImageExt(req.FileExt)) {
    // Only a WebP found to be animated keeps its extension, as JPEG would lose the movement. If
    // the check itself fails, the image is converted to .jpg.
    auto animated = media::IsAnimatedWebP(files[0]);
    if (!animated || !*animated) req.FileExt = ".jpg";
  }
  // A group of size 1 named after the scene: one conversion at a time per scene, whatever the
  // download limit is.
  auto group = task::MustGetGroup(req.Scene, 1);
  if (auto s = group->Acquire(ctx); !s) return Fail(AcquireError(s.error()));
  struct SlotGuard {
    std::shared_ptr<task::DynamicExpansionSemaphore> sem;
    ~SlotGuard() { sem->Release(); }
  } slot{group};
  UpdateStatus(req.TaskID, "converting", req.Scene, "");

  // The converter writes here and not into "converted", so a run killed half-way leaves no partial
  // file that the next run would take for a result.
  const fs::path converting_dir = job.Dir("converting");
  if (auto s = platform::EnsureDir(converting_dir, 0755); !s) return Fail(JS(codes::kConvertError, s.error()));
  const std::string second = files.size() > 1 ? files[1] : "";
  fs::path out = converting_dir / (base + req.FileExt);
  auto ext = convert_.DownloadConvert(
      ctx, files[0], second, out.string(), req.OutputType,
      {media::WithReportCallback([this, id = req.TaskID, scene = req.Scene](const task::ProgressState& s) {
         UpdateProgress(id, scene, "converting", s, "time");
       }),
       media::WithDeleteVideoDefaultAudio(!second.empty()), media::WithKeepContainer(keep_container)});
  if (!ext) {
    logging::Error("转换失败", {{"error", ext.error().Text()}, {"err-chain", errs::ErrorChain(ext.error())}});
    return Fail(ext.error());
  }
  // The converter may settle on another extension than the one asked for. Both the request and the
  // path follow it, or the rename below would look for a file that does not exist.
  if (!ext->empty() && *ext != req.FileExt && id::IsValidFileExt(*ext)) {
    req.FileExt = *ext;
    out = converting_dir / (base + req.FileExt);
  }
  fs::path to = converted_dir / out.filename();
  if (auto s = utils::FileRename(out, to); !s) {
    logging::Error("重命名到转换完成目录失败", {{"err", s.error().Text()}});
    return Fail(JS(codes::kConvertError, s.error()));
  }
  job.converted = to.string();
  return {};
}

// Tells whether an earlier run had already placed its output. The record is written before the
// move, so it proves nothing by itself: a file still in "converted" means the move did not happen,
// and the run continues normally.
std::optional<std::string> Downloader::FinishedOutput(const Job& job) const {
  if (!Exists(job.home / kOutputRecord) || !FilesOf(job.Dir("converted")).empty()) return std::nullopt;
  auto text = platform::ReadFile(job.home / kOutputRecord, 16 * 1024);
  if (!text) return std::nullopt;
  // Only an existing file in this task's output folder counts: the record
  // lives in a folder other programs can write to.
  const fs::path recorded(*text);
  // Only the folder is compared, since OutputStage may have altered the file name to avoid a
  // clash.
  const fs::path dir = fs::path(JoinPath(config_.GetPreferences().General, job.req)).parent_path();
  std::error_code ec;
  // symlink_status does not follow links, so a symbolic link at the recorded path does not count
  // as the output.
  if (recorded.parent_path() != dir || !fs::is_regular_file(fs::symlink_status(recorded, ec))) return std::nullopt;
  return recorded.string();
}

// Moves the converted file to its final place under a free name. The order is fixed: choose the
// name, write the record, move the file, set its time.
Result<std::string> Downloader::OutputStage(const Context& ctx, Job& job) {
  if (ctx.Done()) return Fail(Canceled(ctx));
  const types::DownloadReq& req = job.req;
  const auto general = config_.GetPreferences().General;
  fs::path path = JoinPath(general, req);
  const fs::path dir = path.parent_path();
  if (auto s = platform::EnsureDir(dir, 0755); !s) return Fail(JS(codes::kDownloadError, s.error()));
  path = dir / utils::GetNotDuplicateFileName(path.filename().string(), dir);
  if (general.PostTitleCreateDirectory && general.PostTextSaveDirectory && !Exists(dir / "text.txt")) {
    // The post's text is an extra: failing to save it is logged and does not fail the download.
    if (auto s = platform::WriteFileAtomic(dir / "text.txt", req.PostText, 0644); !s) {
      logging::Error("保存帖子文案失败", {{"err", s.error().Text()}});
    }
  }
  // Where the output goes is recorded before it moves there, so that a run
  // killed between the move and the clean-up is known to have finished.
  if (auto s = platform::WriteFileAtomic(job.home / kOutputRecord, path.string(), 0644); !s) {
    return Fail(JS(codes::kDownloadError, s.error()));
  }
  auto moved = utils::FileRename(*job.converted, path);
  // Gives the chosen name back whether or not the move worked; on success the file itself now
  // occupies it.
  utils::ReleaseFileName(dir, path.filename().string());
  if (!moved) return Fail(JS(codes::kDownloadError, moved.error()));
  // Set after the move, on the final path. A failure is only logged, as the file is complete
  // without it.
  if (auto t = ParseRFC3339(req.LastMotifyTime)) {
    if (auto s = platform::SetFileTimes(path, *t); !s) {
      logging::Warn("修改文件时间失败", {{"file", path.string()}, {"error", s.error().Text()}});
    }
  }
  return path.string();
}

namespace {

// Nothing could be reached at the address: its name did not resolve, or
// the connection was refused or timed out.
bool DialFailed(const Error& err) {
  // Walks down the whole chain of causes, since the network operation usually lies beneath errors
  // wrapped around it.
  for (Error e = err; e; e = e.Unwrap()) {
    if (auto* n = e.AsNetOp(); n && (n->Op == "dial" || n->Op == "lookup")) return true;
  }
  return false;
}

// The proxy's own address as a plain web address: asked directly, it shows
// whether anything listens there at all, whatever protocol it speaks.
std::string ProxyProbeURL(const storage::PreferencesNetwork& n) {
  const bool bare_ipv6 = n.Host.find(':') != std::string::npos && !n.Host.starts_with('[');
  if (bare_ipv6) return fmt::format("http://[{}]:{}/", n.Host, n.Port);
  return fmt::format("http://{}:{}/", n.Host, n.Port);
}

// One reachability test of `url` through the connection settings `n`.
types::TestResult TestOne(const Context& ctx, const std::string& url, const storage::PreferencesNetwork& n) {
  // Begins as unsuccessful with time 0, so the early return for an unreachable proxy only has to
  // name the reason.
  types::TestResult r{url, false, 0, ""};
  const bool explicit_proxy = n.Rule == "http" || n.Rule == "socks5";
  io::DiscardWriter sink;
  if (explicit_proxy) {
    // Longer than the client's 5 s connect limit, so that a silent proxy
    // shows as a failed dial; a proxy that accepts and then says nothing
    // useful is still a proxy that answers.
    auto [pc, cancel] = Context::WithTimeout(utils::GetDirectProxyContext(ctx), 7s);
    net::httpx::Request probe;
    probe.method = "HEAD";
    probe.url = ProxyProbeURL(n);
    auto res = net::httpx::Default().Do(pc, probe, sink);
    cancel.Cancel();
    if (n.Host.empty() || n.Port.empty() || (!res && DialFailed(res.error()))) {
      logging::Debug("测试代理不可达", {{"error", res.error().Text()}});
      r.Failure = "proxy";
      return r;
    }
  }
  auto [tc, cancel] = Context::WithTimeout(utils::GetProxyContext(ctx, n.Rule, n.Host, n.Port, n.Username, n.Password), 10s);
  const auto start = std::chrono::steady_clock::now();
  net::httpx::Request req;
  req.method = "HEAD";
  req.url = url;
  auto res = net::httpx::Default().Do(tc, req, sink);
  cancel.Cancel();
  // Measures the request to the site alone, with a clock that does not jump; the proxy probe above
  // is not included.
  r.Time = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  logging::Debug("测试结束", {{"success", res ? std::string() : res.error().Text()}});
  // Any answer of the site proves the way there works. Through an HTTP proxy
  // a plain http:// request is answered by the proxy itself: 502 and 504 are
  // its words for a site it could not reach.
  const bool gateway_failed = res && n.Rule == "http" && url.starts_with("http://") &&
                              (res->status == 502 || res->status == 504);
  if (!res || gateway_failed) {
    r.Failure = "site";
  } else {
    r.Success = true;
  }
  return r;
}

}  // namespace

// Tests all URLs as one task and returns what Start gives back. Without explicit settings the
// stored network preferences are tested.
std::string Downloader::TestURL(std::vector<std::string> urls, std::optional<storage::PreferencesNetwork> network) {
  storage::PreferencesNetwork n = network ? *network : config_.GetPreferences().Network;
  // The task's context carries the stored proxy; each test sets the one under test itself.
  return task::AsyncTask<types::TestResult>(
             ctx_,
             [urls = std::move(urls), n = std::move(n)](const Context& c, const std::string& id,
                                                        const task::OnSuccess<types::TestResult>& ok,
                                                        const task::OnError&) -> Status {
               std::vector<std::thread> tests;
               for (const auto& url : urls) {
                 // One thread per URL, each sending its result as soon as it has one, so a slow
                 // site does not hold up the others. The callback is therefore called from several
                 // threads.
                 tests.emplace_back([&c, &ok, &id, &n, url] { ok(id, TestOne(c, url, n)); });
               }
               // The threads use the callback's parameters by reference and must end before it
               // returns.
               for (auto& t : tests) t.join();
               return {};
             })
      .WithManager(&manager_)
      .WithEvent("task:download:test:url")
      .Start();
}

}  // namespace corvida::downloader
