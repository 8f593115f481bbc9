#pragma once
// A bounded queue of jobs served by a fixed pool of worker threads, for work
// submitted many at a time (checksum copies, video edits).

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/error.h"

namespace corvida::task {

inline constexpr const char kJobQueued[] = "queued";
inline constexpr const char kJobProcessing[] = "processing";
inline constexpr const char kJobCompleted[] = "completed";
inline constexpr const char kJobFailed[] = "failed";
inline constexpr const char kJobCancelled[] = "cancelled";

using Execute = std::function<Status(const Context& ctx)>;

/// A snapshot of a job's state.
struct JobInfo {
  std::string ID;
  std::string Status;
  double Progress = 0;
  std::string Error;
  std::chrono::system_clock::time_point CreatedAt, UpdatedAt;
};
void to_json(nlohmann::json& j, const JobInfo& info);

class Job {
 public:
  /// Status "queued", progress 0; its context is a new cancellable child of `parent`.
  Job(std::string id, const Context& parent, Execute execute);
  const std::string& ID() const { return info_.ID; }

 private:
  friend class JobQueue;
  JobInfo info_;  // guarded by the owning queue's lock
  Execute execute_;
  Context ctx_ = Context::Background();
  Canceler cancel_;
};

inline std::shared_ptr<Job> NewJob(std::string id, const Context& parent, Execute execute) {
  return std::make_shared<Job>(std::move(id), parent, std::move(execute));
}

struct JobQueueOptions {
  std::chrono::milliseconds cleanup_interval = std::chrono::minutes(10);
  std::chrono::milliseconds max_age = std::chrono::hours(1);  ///< finished jobs older than this are dropped
};

/// Thread-safe.
class JobQueue {
 public:
  JobQueue(size_t capacity, size_t workers, JobQueueOptions opts = {});
  ~JobQueue();  ///< stops the queue when Stop was not called

  /// Starts the workers and the clean-up thread.
  void Start();
  /// Queues `job` without blocking; "job queue is full" when the queue holds
  /// its capacity (the job is then cancelled and forgotten).
  Result<JobInfo> AddJob(std::shared_ptr<Job> job);
  /// Cancels a queued or running job; false otherwise.
  bool CancelJob(const std::string& id);
  /// Forgets a finished job; false for queued or running ones.
  bool RemoveJob(const std::string& id);
  std::optional<JobInfo> GetJob(const std::string& id) const;
  /// Drops finished jobs whose last change is older than the maximum age; returns how many.
  size_t Cleanup();
  /// Lets the workers finish what is queued, then ends them. Idempotent.
  void Stop();

 private:
  void Worker();
  void Process(const std::shared_ptr<Job>& job);
  void Update(const std::string& id, const char* status, double progress, const std::string& err);

  const size_t capacity_;
  const size_t workers_;
  const JobQueueOptions opts_;

  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Job>> jobs_;  // guarded by mu_

  std::mutex queue_mu_;
  std::condition_variable queue_cv_;
  std::deque<std::shared_ptr<Job>> queue_;  // guarded by queue_mu_
  bool closed_ = false;                     // guarded by queue_mu_

  std::vector<std::thread> threads_;
  std::thread cleaner_;
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;  // guarded by stop_mu_
  bool started_ = false;
};

}  // namespace corvida::task
