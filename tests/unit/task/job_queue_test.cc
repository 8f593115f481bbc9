#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "task/job_queue.h"

namespace corvida::task {
namespace {

using namespace std::chrono_literals;

std::optional<JobInfo> WaitStatus(const JobQueue& q, const std::string& id, const std::string& status) {
  for (int i = 0; i < 5000; ++i) {
    auto info = q.GetJob(id);
    if (info && info->Status == status) return info;
    std::this_thread::sleep_for(1ms);
  }
  return q.GetJob(id);
}

TEST(JobQueue, RunsJobsToTheirFinalStatus) {
  JobQueue q(10, 2);
  q.Start();
  ASSERT_TRUE(q.AddJob(NewJob("ok", Context::Background(), [](const Context&) -> Status { return {}; })));
  ASSERT_TRUE(q.AddJob(NewJob("bad", Context::Background(), [](const Context&) -> Status { return Failf("nope"); })));
  ASSERT_TRUE(q.AddJob(NewJob("fault", Context::Background(), [](const Context&) -> Status {
    throw std::runtime_error("bug");
  })));
  auto ok = WaitStatus(q, "ok", kJobCompleted);
  EXPECT_EQ(ok->Progress, 100);
  EXPECT_EQ(WaitStatus(q, "bad", kJobFailed)->Error, "nope");
  EXPECT_EQ(WaitStatus(q, "fault", kJobFailed)->Error, "bug");
  nlohmann::json j = *ok;
  EXPECT_EQ(j["status"], "completed");
  EXPECT_FALSE(j.contains("error"));
  EXPECT_TRUE(q.RemoveJob("ok"));
  EXPECT_FALSE(q.GetJob("ok"));
  q.Stop();
  q.Stop();
}

TEST(JobQueue, FullQueueRefusesAndForgets) {
  JobQueue q(1, 1);  // not started: nothing leaves the queue
  ASSERT_TRUE(q.AddJob(NewJob("first", Context::Background(), [](const Context&) -> Status { return {}; })));
  auto job = NewJob("second", Context::Background(), [](const Context&) -> Status { return {}; });
  auto r = q.AddJob(job);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "job queue is full");
  EXPECT_FALSE(q.CancelJob("second"));
  EXPECT_FALSE(q.RemoveJob("second"));
  EXPECT_FALSE(q.GetJob("second"));
}

TEST(JobQueue, CancelRunningJobAndRemoveRules) {
  JobQueue q(10, 1);
  q.Start();
  std::atomic<bool> started{false};
  ASSERT_TRUE(q.AddJob(NewJob("long", Context::Background(), [&](const Context& ctx) -> Status {
    started = true;
    ctx.Wait();
    return Fail(ctx.Err());
  })));
  ASSERT_TRUE(q.AddJob(NewJob("queued", Context::Background(), [](const Context&) -> Status { return {}; })));
  for (int i = 0; i < 5000 && !started; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(q.RemoveJob("long"));    // processing
  EXPECT_FALSE(q.RemoveJob("queued"));  // queued
  EXPECT_TRUE(q.CancelJob("long"));
  EXPECT_FALSE(q.CancelJob("long"));  // already cancelled
  // The worker records why once the job has returned.
  for (int i = 0; i < 5000 && q.GetJob("long")->Error.empty(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(q.GetJob("long")->Status, kJobCancelled);
  EXPECT_EQ(q.GetJob("long")->Error, "cancelled by user");
  WaitStatus(q, "queued", kJobCompleted);
  EXPECT_TRUE(q.RemoveJob("long"));
}

TEST(JobQueue, CleanupDropsOnlyOldFinishedJobs) {
  JobQueue q(10, 1, JobQueueOptions{.cleanup_interval = 10ms, .max_age = 0ms});
  q.Start();
  ASSERT_TRUE(q.AddJob(NewJob("done", Context::Background(), [](const Context&) -> Status { return {}; })));
  for (int i = 0; i < 5000 && q.GetJob("done"); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(q.GetJob("done"));
}

}  // namespace
}  // namespace corvida::task
