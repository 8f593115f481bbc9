#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "core/events.h"
#include "task/async_task.h"
#include "support/eventually.h"

namespace corvida::task {
namespace {

using namespace std::chrono_literals;
using corvida::testing::Eventually;

// Records every event; lets a test wait for a number of them.
class Recorder {
 public:
  Recorder() {
    sub_ = bus_->Subscribe("*", [this](std::string_view name, const nlohmann::json& data) {
      std::lock_guard lk(mu_);
      events_.emplace_back(std::string(name), data);
      cv_.notify_all();
    });
  }
  Context Ctx() const { return WithEmitter(Context::Background(), bus_); }
  std::vector<std::pair<std::string, nlohmann::json>> WaitFor(size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 10s, [&] { return events_.size() >= n; });
    return events_;
  }

 private:
  std::shared_ptr<EventBus> bus_ = std::make_shared<EventBus>();
  Subscription sub_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
};

// Waits until the manager no longer holds `id`.
bool WaitUnregistered(const Manager& m, const std::string& id) {
  for (int i = 0; i < 2000; ++i) {
    if (!m.Get(id)) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

TEST(AsyncTask, DefaultCallbacksEmitOnTheTaskIdentifier) {
  Recorder rec;
  Manager m;
  auto id = AsyncTask<int>(rec.Ctx(),
                           [](const Context&, const std::string&, const OnSuccess<int>& ok, const OnError&) -> Status {
                             ok("ignored", 7);
                             return Fail(NewJSError("downloadError", "boom"));
                           })
                .WithManager(&m)
                .WithTaskID("t-1")
                .Start();
  EXPECT_EQ(id, "t-1");
  auto ev = rec.WaitFor(3);
  ASSERT_EQ(ev.size(), 3u);
  for (auto& [name, data] : ev) EXPECT_EQ(name, "t-1");
  EXPECT_EQ(ev[0].second, (nlohmann::json{{"taskID", "ignored"}, {"data", 7}}));
  EXPECT_EQ(ev[1].second["error"], NewJSError("downloadError", "boom").Error());
  EXPECT_EQ(ev[2].second, (nlohmann::json{{"taskID", "t-1"}, {"done", true}}));
  EXPECT_TRUE(WaitUnregistered(m, "t-1"));
}

TEST(AsyncTask, NamedEventAndGeneratedIdentifier) {
  Recorder rec;
  auto id = AsyncTask<std::string>(rec.Ctx(),
                                   [](const Context&, const std::string& tid, const OnSuccess<std::string>& ok,
                                      const OnError&) -> Status {
                                     ok(tid, "v");
                                     return {};
                                   })
                .WithEvent("task:download:progress")
                .Start();
  EXPECT_EQ(id.size(), 36u);
  auto ev = rec.WaitFor(2);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].first, "task:download:progress");
  EXPECT_EQ(ev[0].second["taskID"], id);
  EXPECT_EQ(ev[1].second["done"], true);
}

TEST(AsyncTask, DuplicateStartIsANoOp) {
  Manager m;
  std::atomic<int> runs{0};
  auto [gate_ctx, open_gate] = Context::WithCancel(Context::Background());
  auto exec = [&, g = gate_ctx](const Context&, const std::string&, const OnSuccess<int>&, const OnError&) -> Status {
    ++runs;
    g.Wait();
    return {};
  };
  AsyncTask<int>(Context::Background(), exec).WithManager(&m).WithTaskID("dup").Start();
  EXPECT_EQ(AsyncTask<int>(Context::Background(), exec).WithManager(&m).WithTaskID("dup").Start(), "dup");
  for (int i = 0; i < 1000 && runs == 0; ++i) std::this_thread::sleep_for(1ms);
  open_gate();
  EXPECT_TRUE(WaitUnregistered(m, "dup"));
  EXPECT_EQ(runs, 1);
}

TEST(AsyncTask, FaultBecomesConvertErrorAndUnregisters) {
  Manager m;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> codes;
  bool finalized = false;
  AsyncTask<int>(Context::Background(),
                 [](const Context&, const std::string&, const OnSuccess<int>&, const OnError&) -> Status {
                   throw std::runtime_error("executor bug");
                 })
      .WithManager(&m)
      .WithTaskID("faulty")
      .OnError([&](const std::string&, const Error& e) {
        std::lock_guard lk(mu);
        codes.push_back(e.AsJS() ? e.AsJS()->ClientCode : e.Text());
        cv.notify_all();
      })
      .OnFinally([&](const Context&, const std::string&) { finalized = true; })
      .Start();
  {
    std::unique_lock lk(mu);
    cv.wait_for(lk, 10s, [&] { return !codes.empty(); });
  }
  EXPECT_TRUE(WaitUnregistered(m, "faulty"));
  EXPECT_EQ(codes, std::vector<std::string>{"convertError"});
  EXPECT_FALSE(finalized);
}

TEST(AsyncTask, CancelledWhileWaitingForSlotRunsOnceWithoutTakingOne) {
  Manager m;
  auto sem = std::make_shared<FairSemaphore>(1);
  ASSERT_TRUE(sem->Acquire(Context::Background()));  // the only slot is taken
  std::atomic<int> runs{0};
  std::atomic<bool> saw_cancelled{false};
  AsyncTask<int>(Context::Background(),
                 [&](const Context& ctx, const std::string&, const OnSuccess<int>&, const OnError&) -> Status {
                   saw_cancelled = ctx.Done();  // stored before the count the test waits on
                   ++runs;
                   return {};
                 })
      .WithManager(&m)
      .WithTaskID("waiting")
      .WithSemaphore(sem)
      .OnFinally([](const Context&, const std::string&) {})
      .Start();
  std::this_thread::sleep_for(20ms);
  m.Cancel("waiting");
  for (int i = 0; i < 2000 && runs == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(saw_cancelled);
  // It released nothing: the slot is still ours, and giving it back frees exactly one.
  auto [probe, cancel] = Context::WithTimeout(Context::Background(), 50ms);
  EXPECT_FALSE(sem->Acquire(probe));
  sem->Release();
  EXPECT_TRUE(sem->Acquire(Context::Background()));
}

TEST(TaskManager, AddGetCancel) {
  Manager m;
  auto a = WithContextTaskID(Context::Background(), "a");
  EXPECT_TRUE(m.Add(a));
  EXPECT_FALSE(m.Add(WithContextTaskID(Context::Background(), "a")));
  ASSERT_TRUE(m.Get("a"));
  m.Cancel(std::vector<std::string>{"a", "unknown"});
  EXPECT_TRUE(a.Ctx.Done());
  EXPECT_FALSE(m.Get("a"));
  auto b = WithContextTaskID(Context::Background(), "b");
  m.Add(b);
  m.CancelAll();
  EXPECT_TRUE(b.Ctx.Done());
  EXPECT_EQ(m.Size(), 0u);
}

// Pause then resume: the first run is cancelled and a new one takes its
// identifier before the first has finished; the first run's end must leave
// the second alone.
TEST(AsyncTask, AnEndingRunLeavesANewerRunOfItsIdentifierAlone) {
  Manager m;
  auto [gate_ctx, open_gate] = Context::WithCancel(Context::Background());
  std::atomic<bool> first_cancelled{false}, first_returned{false};
  auto first = [&, g = gate_ctx](const Context& ctx, const std::string&, const OnSuccess<int>&, const OnError&) -> Status {
    ctx.Wait();
    first_cancelled = true;
    g.Wait();  // still winding down when the next run starts
    first_returned = true;
    return {};
  };
  AsyncTask<int>(Context::Background(), first).WithManager(&m).WithTaskID("t").Start();
  ASSERT_TRUE(Eventually([&] { return m.Get("t").has_value(); }));
  m.Cancel("t");
  ASSERT_TRUE(Eventually([&] { return first_cancelled.load(); }));

  std::atomic<bool> second_ended{false};
  auto [release_ctx, release] = Context::WithCancel(Context::Background());
  auto second = [&, r = release_ctx](const Context& ctx, const std::string&, const OnSuccess<int>&, const OnError&) -> Status {
    (void)r.WaitFor(std::chrono::seconds(30));
    second_ended = ctx.Done();
    return {};
  };
  AsyncTask<int>(Context::Background(), second).WithManager(&m).WithTaskID("t").Start();
  ASSERT_TRUE(Eventually([&] { return m.Get("t").has_value(); }));
  auto newer = *m.Get("t");
  open_gate();  // the first run ends now
  ASSERT_TRUE(Eventually([&] { return first_returned.load(); }));
  std::this_thread::sleep_for(100ms);  // its last step follows its body
  ASSERT_TRUE(m.Get("t").has_value());
  EXPECT_FALSE(newer.Ctx.Done()) << "the old run's end cancelled the resumed task";
  release();
  EXPECT_TRUE(WaitUnregistered(m, "t"));
  EXPECT_FALSE(second_ended.load());
}

}  // namespace
}  // namespace corvida::task
