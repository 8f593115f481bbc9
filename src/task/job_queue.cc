#include "task/job_queue.h"

#include <fmt/chrono.h>

#include "core/logging.h"

namespace corvida::task {
namespace {

bool Finished(const std::string& s) { return s == kJobCompleted || s == kJobFailed || s == kJobCancelled; }

}  // namespace

void to_json(nlohmann::json& j, const JobInfo& info) {
  auto rfc3339 = [](std::chrono::system_clock::time_point t) {
    return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", std::chrono::time_point_cast<std::chrono::milliseconds>(t));
  };
  j = {{"id", info.ID},
       {"status", info.Status},
       {"progress", info.Progress},
       {"created_at", rfc3339(info.CreatedAt)},
       {"updated_at", rfc3339(info.UpdatedAt)}};
  if (!info.Error.empty()) j["error"] = info.Error;
}

Job::Job(std::string id, const Context& parent, Execute execute) : execute_(std::move(execute)) {
  auto now = std::chrono::system_clock::now();
  info_ = JobInfo{std::move(id), kJobQueued, 0, "", now, now};
  auto [ctx, cancel] = Context::WithCancel(parent);
  ctx_ = ctx;
  cancel_ = cancel;
}

JobQueue::JobQueue(size_t capacity, size_t workers, JobQueueOptions opts)
    : capacity_(capacity), workers_(workers == 0 ? 1 : workers), opts_(opts) {}

JobQueue::~JobQueue() { Stop(); }

void JobQueue::Start() {
  if (started_) return;
  started_ = true;
  for (size_t i = 0; i < workers_; ++i) threads_.emplace_back([this] { Worker(); });
  cleaner_ = std::thread([this] {
    std::unique_lock lk(stop_mu_);
    while (!stop_cv_.wait_for(lk, opts_.cleanup_interval, [&] { return stopping_; })) {
      lk.unlock();
      Cleanup();
      lk.lock();
    }
  });
}

Result<JobInfo> JobQueue::AddJob(std::shared_ptr<Job> job) {
  JobInfo info;
  {
    std::unique_lock lk(mu_);
    info = job->info_;
    jobs_[job->ID()] = job;
  }
  {
    std::lock_guard lk(queue_mu_);
    if (!closed_ && queue_.size() < capacity_) {
      queue_.push_back(job);
      queue_cv_.notify_one();
      return info;
    }
  }
  {
    std::unique_lock lk(mu_);
    if (auto it = jobs_.find(job->ID()); it != jobs_.end() && it->second == job) jobs_.erase(it);
  }
  job->cancel_.Cancel();
  return Failf("job queue is full");
}

bool JobQueue::CancelJob(const std::string& id) {
  std::unique_lock lk(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return false;
  auto& info = it->second->info_;
  if (info.Status != kJobQueued && info.Status != kJobProcessing) return false;
  it->second->cancel_.Cancel();
  info.Status = kJobCancelled;
  info.UpdatedAt = std::chrono::system_clock::now();
  return true;
}

bool JobQueue::RemoveJob(const std::string& id) {
  std::unique_lock lk(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end() || !Finished(it->second->info_.Status)) return false;
  jobs_.erase(it);
  return true;
}

std::optional<JobInfo> JobQueue::GetJob(const std::string& id) const {
  std::shared_lock lk(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return std::nullopt;
  return it->second->info_;
}

size_t JobQueue::Cleanup() {
  auto cutoff = std::chrono::system_clock::now() - opts_.max_age;
  std::unique_lock lk(mu_);
  return std::erase_if(jobs_, [&](const auto& kv) {
    const auto& info = kv.second->info_;
    return Finished(info.Status) && info.UpdatedAt < cutoff;
  });
}

void JobQueue::Stop() {
  {
    std::lock_guard lk(queue_mu_);
    if (closed_ && threads_.empty() && !cleaner_.joinable()) return;
    closed_ = true;
  }
  queue_cv_.notify_all();
  {
    std::lock_guard lk(stop_mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  for (auto& t : threads_) t.join();
  threads_.clear();
  if (cleaner_.joinable()) cleaner_.join();
}

void JobQueue::Worker() {
  for (;;) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock lk(queue_mu_);
      queue_cv_.wait(lk, [&] { return closed_ || !queue_.empty(); });
      if (queue_.empty()) return;  // closed and drained
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    Process(job);
  }
}

void JobQueue::Update(const std::string& id, const char* status, double progress, const std::string& err) {
  std::unique_lock lk(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return;
  auto& info = it->second->info_;
  info.Status = status;
  if (progress > 0) info.Progress = progress;
  if (!err.empty()) info.Error = err;
  info.UpdatedAt = std::chrono::system_clock::now();
}

void JobQueue::Process(const std::shared_ptr<Job>& job) {
  Update(job->ID(), kJobProcessing, 0, "");
  try {
    if (auto s = job->execute_(job->ctx_); !s) {
      if (job->ctx_.Err().SameAs(ErrCanceled())) Update(job->ID(), kJobCancelled, 0, "cancelled by user");
      else Update(job->ID(), kJobFailed, 0, s.error().Text());
    } else {
      Update(job->ID(), kJobCompleted, 100, "");
    }
  } catch (const std::exception& e) {
    logging::Error("任务队列运行时出现panic", {{"job", job->ID()}, {"err", e.what()}});
    // A faulted job must not stay "processing" forever: nothing could remove it.
    Update(job->ID(), kJobFailed, 0, e.what());
  } catch (...) {
    logging::Error("任务队列运行时出现panic", {{"job", job->ID()}, {"err", "unknown exception"}});
    Update(job->ID(), kJobFailed, 0, "unknown exception");
  }
}

}  // namespace corvida::task
