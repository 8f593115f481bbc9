#include "task/progress.h"

#include <gtest/gtest.h>

#include "support/eventually.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <numeric>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "core/io.h"

namespace corvida::task {

void PrintTo(const ProgressState& s, std::ostream* os) {
  *os << "{Total=" << s.Total << " Done=" << s.Done << " DoneBytes=" << s.DoneBytes << " Speed=" << s.Speed
      << " RemainingTime=" << s.RemainingTime << "}";
}

namespace {

using namespace std::chrono_literals;

// Collects callback calls; the aggregator calls from its own thread.
class Recorder {
 public:
  ProgressCallback Callback() {
    return [this](const ProgressState& s) {
      std::lock_guard lk(mu_);
      states_.push_back(s);
    };
  }
  std::vector<ProgressState> States() const {
    std::lock_guard lk(mu_);
    return states_;
  }
  size_t Count() const {
    std::lock_guard lk(mu_);
    return states_.size();
  }

 private:
  mutable std::mutex mu_;
  std::vector<ProgressState> states_;
};

using corvida::testing::Eventually;

// Both aggregators behind one face, so behaviour shared by the kinds is
// checked once for each.
struct Subject {
  std::unique_ptr<Monitor> monitor;
  DoneBytes* bytes = nullptr;  // null for Aggregator
};

enum class Kind { kAggregator, kDownloadCount, kDownloadDuration };

std::string KindName(Kind k) {
  switch (k) {
    case Kind::kAggregator:
      return "Aggregator";
    case Kind::kDownloadCount:
      return "DownloadCount";
    case Kind::kDownloadDuration:
      return "DownloadDuration";
  }
  return "?";
}

Subject Make(Kind kind, int64_t total, ProgressCallback cb, const std::shared_ptr<ManualTicker>& ticks) {
  Subject s;
  if (kind == Kind::kAggregator) {
    s.monitor = NewAggregator(total, std::move(cb), WithTicker(ticks->Factory()));
  } else {
    auto d = NewDownloadAggregator(total, kind == Kind::kDownloadDuration, std::move(cb), WithTicker(ticks->Factory()));
    s.bytes = d.get();
    s.monitor = std::move(d);
  }
  return s;
}

class ProgressKinds : public ::testing::TestWithParam<Kind> {};

INSTANTIATE_TEST_SUITE_P(Progress, ProgressKinds,
                         ::testing::Values(Kind::kAggregator, Kind::kDownloadCount, Kind::kDownloadDuration),
                         [](const ::testing::TestParamInfo<Kind>& p) { return KindName(p.param); });

TEST_P(ProgressKinds, NeverCallsBackWithoutReport) {
  Recorder rec;
  auto ticks = std::make_shared<ManualTicker>();
  auto s = Make(GetParam(), 100, rec.Callback(), ticks);
  s.monitor->Start();
  if (s.bytes) s.bytes->AddDoneBytes(4096);
  // Neither Start nor AddDoneBytes starts ticking, so there is nothing to tick.
  EXPECT_FALSE(ticks->Attached());
  EXPECT_FALSE(ticks->Tick());
  s.monitor->Stop();
  s.monitor->Stop();
  s.monitor.reset();
  EXPECT_EQ(rec.Count(), 0u);
}

TEST_P(ProgressKinds, StopMakesOneFinalCallWithZeroSpeed) {
  Recorder rec;
  auto ticks = std::make_shared<ManualTicker>();
  auto s = Make(GetParam(), 100, rec.Callback(), ticks);
  s.monitor->Report(7);
  if (s.bytes) s.bytes->AddDoneBytes(900);
  ASSERT_TRUE(ticks->Tick());
  s.monitor->Report(5);
  if (s.bytes) s.bytes->AddDoneBytes(100);
  s.monitor->Stop();
  // Stop returns after the final call: it is there without waiting.
  ASSERT_EQ(rec.Count(), 2u);
  s.monitor->Stop();
  EXPECT_FALSE(ticks->Tick());
  s.monitor->Report(1);  // counted, but never starts a second round of calls
  s.monitor.reset();

  auto states = rec.States();
  ASSERT_EQ(states.size(), 2u);
  const int64_t bytes = s.bytes ? 1000 : 0;
  EXPECT_EQ(states[1], (ProgressState{100, 12, bytes, 0, 0}));
}

TEST_P(ProgressKinds, DestroyingATickingAggregatorMakesTheFinalCall) {
  Recorder rec;
  auto ticks = std::make_shared<ManualTicker>();
  auto s = Make(GetParam(), 10, rec.Callback(), ticks);
  s.monitor->Report(3);
  s.monitor.reset();
  auto states = rec.States();
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].Done, 3);
  EXPECT_EQ(states[0].Speed, 0);
}

TEST_P(ProgressKinds, StopFromTheCallbackDoesNotDeadlock) {
  std::atomic<int> calls{0};
  Monitor* self = nullptr;
  auto ticks = std::make_shared<ManualTicker>();
  auto s = Make(
      GetParam(), 10,
      [&](const ProgressState&) {
        if (calls.fetch_add(1) == 0) self->Stop();
      },
      ticks);
  self = s.monitor.get();
  s.monitor->Report(1);
  ticks->Tick();
  s.monitor->Stop();
  EXPECT_EQ(calls.load(), 2);  // the tick and the one final call
}

TEST_P(ProgressKinds, ConcurrentReportsAreCountedAndCallsNeverOverlap) {
  std::atomic<bool> inside{false};
  std::atomic<bool> overlapped{false};
  Recorder rec;
  ProgressCallback cb = [&, inner = rec.Callback()](const ProgressState& st) {
    if (inside.exchange(true)) overlapped = true;
    inner(st);
    inside = false;
  };
  std::unique_ptr<Monitor> monitor;
  DoneBytes* bytes = nullptr;
  // The real ticker with a short interval, so ticks race the reporters.
  if (GetParam() == Kind::kAggregator) {
    monitor = NewAggregator(1'000'000, cb, WithIntervalTime(1ms));
  } else {
    auto d = NewDownloadAggregator(1'000'000, GetParam() == Kind::kDownloadDuration, cb, WithIntervalTime(1ms));
    bytes = d.get();
    monitor = std::move(d);
  }
  constexpr int kThreads = 8, kReports = 2000;
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kReports; ++i) {
        monitor->Report(1);
        if (bytes) bytes->AddDoneBytes(10);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(Eventually([&] { return rec.Count() >= 2; }));
  monitor->Stop();
  auto states = rec.States();
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back().Done, kThreads * kReports);
  EXPECT_EQ(states.back().DoneBytes, bytes ? kThreads * kReports * 10 : 0);
  EXPECT_FALSE(overlapped.load());
  for (const auto& st : states) EXPECT_GE(st.Speed, 0);
}

// One step of a scripted run: change a counter, or tick and expect a state.
struct Step {
  enum Op { kReport, kAddBytes, kSetTotal, kIncTotal, kComputeSpeed, kTick } op;
  int64_t n = 0;
  ProgressState want{};
};

struct Script {
  std::string name;
  Kind kind;
  int64_t total;
  std::vector<Step> steps;
};

void PrintTo(const Script& s, std::ostream* os) { *os << s.name; }

class ProgressTicks : public ::testing::TestWithParam<Script> {};

TEST_P(ProgressTicks, SpeedAndRemainingTimeFollowTheRules) {
  const Script& script = GetParam();
  Recorder rec;
  auto ticks = std::make_shared<ManualTicker>();
  std::unique_ptr<Aggregator> agg;
  std::unique_ptr<DownloadAggregator> dl;
  Monitor* monitor;
  if (script.kind == Kind::kAggregator) {
    agg = NewAggregator(script.total, rec.Callback(), WithTicker(ticks->Factory()));
    monitor = agg.get();
  } else {
    dl = NewDownloadAggregator(script.total, script.kind == Kind::kDownloadDuration, rec.Callback(),
                               WithTicker(ticks->Factory()));
    monitor = dl.get();
  }
  size_t ticked = 0;
  for (size_t i = 0; i < script.steps.size(); ++i) {
    const Step& st = script.steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    switch (st.op) {
      case Step::kReport:
        monitor->Report(st.n);
        break;
      case Step::kAddBytes:
        ASSERT_TRUE(dl);
        dl->AddDoneBytes(st.n);
        break;
      case Step::kSetTotal:
        agg ? agg->SetTotal(st.n) : dl->SetTotal(st.n);
        break;
      case Step::kIncTotal:
        agg ? agg->IncTotal(st.n) : dl->IncTotal(st.n);
        break;
      case Step::kComputeSpeed:
        ASSERT_TRUE(agg);
        agg->UpdateComputeSpeed(st.n != 0);
        break;
      case Step::kTick: {
        ASSERT_TRUE(ticks->Tick());
        auto states = rec.States();
        ASSERT_EQ(states.size(), ++ticked);
        EXPECT_EQ(states.back(), st.want);
        break;
      }
    }
  }
  monitor->Stop();
  auto states = rec.States();
  ASSERT_EQ(states.size(), ticked + 1);
  ProgressState last = ticked ? states[ticked - 1] : ProgressState{};
  EXPECT_EQ(states.back().Speed, 0);
  EXPECT_EQ(states.back().RemainingTime, 0);
  EXPECT_GE(states.back().Done, last.Done);
}

using S = Step;
using PS = ProgressState;

INSTANTIATE_TEST_SUITE_P(
    Progress, ProgressTicks,
    ::testing::Values(
        Script{"AggregatorSpeedIsGrowthPerTick",
               Kind::kAggregator,
               100,
               {{S::kReport, 10},
                {S::kTick, 0, PS{100, 10, 0, 10, 9}},
                {S::kReport, 30},
                {S::kTick, 0, PS{100, 40, 0, 30, 2}},  // 60 / 30
                {S::kReport, 7},
                {S::kTick, 0, PS{100, 47, 0, 7, 7}},  // 53 / 7 truncated
                {S::kTick, 0, PS{100, 47, 0, 0, 0}}}},  // quiet tick
        Script{"AggregatorNoRemainingTimeOnceDone",
               Kind::kAggregator,
               20,
               {{S::kReport, 20},
                {S::kTick, 0, PS{20, 20, 0, 20, 0}},
                {S::kReport, 5},
                {S::kTick, 0, PS{20, 25, 0, 5, 0}}}},
        Script{"AggregatorNegativeGrowthClampsToZero",
               Kind::kAggregator,
               100,
               {{S::kReport, 50},
                {S::kTick, 0, PS{100, 50, 0, 50, 1}},
                {S::kReport, -20},
                {S::kTick, 0, PS{100, 30, 0, 0, 0}},
                {S::kReport, 10},
                {S::kTick, 0, PS{100, 40, 0, 10, 6}}}},  // measured from 30, not 50
        Script{"AggregatorTotalChanges",
               Kind::kAggregator,
               0,
               {{S::kReport, 10},
                {S::kTick, 0, PS{0, 10, 0, 10, 0}},
                {S::kSetTotal, 100},
                {S::kReport, 10},
                {S::kTick, 0, PS{100, 20, 0, 10, 8}},
                {S::kIncTotal, 20},
                {S::kReport, 40},
                {S::kTick, 0, PS{120, 60, 0, 40, 1}}}},
        Script{"AggregatorComputeSpeedOffStillMovesTheBaseline",
               Kind::kAggregator,
               100,
               {{S::kReport, 10},
                {S::kComputeSpeed, 0},
                {S::kTick, 0, PS{100, 10, 0, 0, 0}},
                {S::kReport, 20},
                {S::kTick, 0, PS{100, 30, 0, 0, 0}},
                {S::kComputeSpeed, 1},
                {S::kReport, 5},
                {S::kTick, 0, PS{100, 35, 0, 5, 13}}}},
        Script{"DownloadCountMeasuresDone",
               Kind::kDownloadCount,
               1000,
               {{S::kReport, 100},
                {S::kAddBytes, 7},
                {S::kTick, 0, PS{1000, 100, 7, 100, 9}},
                {S::kAddBytes, 500},
                {S::kTick, 0, PS{1000, 100, 507, 0, 0}},  // bytes alone are not progress here
                {S::kReport, 300},
                {S::kTick, 0, PS{1000, 400, 507, 300, 2}},
                {S::kSetTotal, 400},
                {S::kReport, 1},
                {S::kTick, 0, PS{400, 401, 507, 1, 0}}}},
        Script{"DownloadDurationMeasuresBytesWithoutRemainingTime",
               Kind::kDownloadDuration,
               600,  // seconds of media
               {{S::kReport, 6},
                {S::kAddBytes, 4096},
                {S::kTick, 0, PS{600, 6, 4096, 4096, 0}},
                {S::kReport, 6},
                {S::kTick, 0, PS{600, 12, 4096, 0, 0}},  // seconds alone are not speed here
                {S::kAddBytes, 1000},
                {S::kTick, 0, PS{600, 12, 5096, 1000, 0}},
                {S::kAddBytes, -96},
                {S::kTick, 0, PS{600, 12, 5000, 0, 0}},
                {S::kIncTotal, 60},
                {S::kAddBytes, 10},
                {S::kTick, 0, PS{660, 12, 5010, 10, 0}}}}),
    [](const ::testing::TestParamInfo<Script>& p) { return p.param.name; });

TEST(ProgressRealTicker, TicksUntilStopped) {
  auto ticker = NewRealTicker(1ms);
  EXPECT_TRUE(ticker->Wait());
  EXPECT_TRUE(ticker->Wait());
  std::jthread stopper([&] { ticker->Stop(); });
  stopper.join();
  EXPECT_FALSE(ticker->Wait());
  EXPECT_FALSE(ticker->Wait());
}

TEST(ProgressRealTicker, StopEndsAWaitOnALongInterval) {
  auto ticker = NewRealTicker(std::chrono::hours(1));
  std::atomic<bool> returned{false};
  bool ticked = true;
  std::jthread waiter([&] {
    ticked = ticker->Wait();
    returned = true;
  });
  ticker->Stop();
  waiter.join();
  EXPECT_TRUE(returned.load());
  EXPECT_FALSE(ticked);
}

TEST(ProgressRealTicker, ShortIntervalDrivesAnAggregator) {
  Recorder rec;
  auto agg = NewAggregator(10, rec.Callback(), WithIntervalTime(2ms));
  agg->Report(4);
  ASSERT_TRUE(Eventually([&] { return rec.Count() >= 1; }));
  agg->Stop();
  EXPECT_EQ(rec.States().back(), (ProgressState{10, 4, 0, 0, 0}));
}

// Hands out a scripted series of reads, then fails or ends.
class ScriptedReader : public io::Reader {
 public:
  ScriptedReader(std::string data, size_t chunk, bool fail_at_end)
      : data_(std::move(data)), chunk_(chunk), fail_at_end_(fail_at_end) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (pos_ == data_.size()) {
      if (fail_at_end_) return Fail(Error::New("connection reset"));
      return size_t{0};
    }
    size_t n = std::min({buf.size(), chunk_, data_.size() - pos_});
    data_.copy(buf.data(), n, pos_);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t chunk_;
  bool fail_at_end_;
  size_t pos_ = 0;
};

TEST(ProgressReader, ReportsEachNonEmptyReadBeforeReturningIt) {
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "ends with an error" : "ends cleanly");
    ScriptedReader inner("hello, progress!", 5, fail);
    std::vector<int64_t> reports;
    size_t returned = 0;
    auto r = NewProgressReader(inner, [&](int64_t n) {
      reports.push_back(n);
      // Reported before the bytes are handed back.
      EXPECT_EQ(static_cast<size_t>(std::accumulate(reports.begin(), reports.end(), int64_t{0})), returned + n);
    });
    char buf[64];
    Result<size_t> got;
    while ((got = r->Read(buf)) && *got > 0) returned += *got;
    EXPECT_EQ(returned, 16u);
    EXPECT_EQ(reports, (std::vector<int64_t>{5, 5, 5, 1}));
    if (fail) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), "connection reset");
    } else {
      ASSERT_TRUE(got);
    }
  }
}

TEST(ProgressReader, FeedsAnAggregator) {
  Recorder rec;
  auto ticks = std::make_shared<ManualTicker>();
  auto agg = NewAggregator(11, rec.Callback(), WithTicker(ticks->Factory()));
  io::StringReader inner("hello world");
  ProgressReader r(inner, [&](int64_t n) { agg->Report(n); });
  char buf[4];
  while (true) {
    auto n = r.Read(buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
  }
  ASSERT_TRUE(ticks->Tick());
  EXPECT_EQ(rec.States().back(), (ProgressState{11, 11, 0, 11, 0}));
  agg->Stop();
}

}  // namespace
}  // namespace corvida::task
