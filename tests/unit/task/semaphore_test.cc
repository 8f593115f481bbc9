/*
 * Tests a fair semaphore, a dynamically sized one and the named groups, using real threads. The
 * parameterised tests reach both kinds through Make, which wraps either in a Subject, while the
 * others mostly use the dynamic kind directly. To fix the order of events, a test fills the slots,
 * starts an acquirer and polls with Eventually until the waiting count shows it in line, and only
 * then releases, cancels or resizes. Joining the threads comes before reading results they wrote
 * without a lock.
 */
#include "task/semaphore.h"

#include <gtest/gtest.h>

#include "support/eventually.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace corvida::task {
namespace {

using namespace std::chrono_literals;

using corvida::testing::Eventually;

// For waits that a fault could strand: ends after ten seconds, so the test
// fails instead of hanging.
Context Bounded() { return Context::WithTimeout(Context::Background(), 10s).first; }

enum class Kind { kFair, kDynamic };

// Both semaphores behind one face: the shared contract is checked for each.
struct Subject {
  std::shared_ptr<Semaphore> sem;
  std::function<size_t()> waiting;
  std::function<int64_t()> free;  // slots an acquirer could take now
};

// Each closure keeps its own shared_ptr to the concrete type, so the counts can be read for as
// long as the Subject exists. The dynamic kind's free slots are derived: capacity 3 with one in
// use gives 2.
Subject Make(Kind kind, int64_t n) {
  if (kind == Kind::kFair) {
    auto s = NewFairSemaphore(n);
    return {s, [s] { return s->Waiting(); }, [s] { return s->Available(); }};
  }
  auto s = NewDynamicExpansionSemaphore(n);
  return {s, [s] { return s->Waiting(); }, [s] { return s->Capacity() - s->InUse(); }};
}

// gtest builds the test name from this, so it must return a distinct name of plain letters or
// digits for each kind.
std::string KindName(const ::testing::TestParamInfo<Kind>& p) { return p.param == Kind::kFair ? "Fair" : "Dynamic"; }

class SemaphoreKinds : public ::testing::TestWithParam<Kind> {};

INSTANTIATE_TEST_SUITE_P(Semaphore, SemaphoreKinds, ::testing::Values(Kind::kFair, Kind::kDynamic), KindName);

TEST_P(SemaphoreKinds, ServesWaitersInArrivalOrder) {
  // A mistake in the order may show only under some thread schedules, so one pass would prove
  // little.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto s = Make(GetParam(), 1);
    ASSERT_TRUE(s.sem->Acquire(Bounded()));  // A holds the slot

    std::mutex mu;
    std::vector<char> order;
    std::atomic<bool> b_may_release{false};
    // ASSERT_TRUE needs a function returning void, and a failure leaves only this lambda, not the
    // test.
    auto take = [&](char who, bool hold_until_told) {
      ASSERT_TRUE(s.sem->Acquire(Bounded()));
      {
        std::lock_guard lk(mu);
        order.push_back(who);
      }
      // B must keep the slot until told. If it released at once, C could be recorded before the
      // main thread looks, and the check for B alone would fail at random.
      if (hold_until_told) {
        EXPECT_TRUE(Eventually([&] { return b_may_release.load(); }));
      }
      s.sem->Release();
    };
    auto seen = [&] {
      std::lock_guard lk(mu);
      return order;
    };

    std::jthread b(take, 'B', true);
    // B has to be in line before C starts, or the scheduler could let C queue first and the
    // expected order would be wrong.
    ASSERT_TRUE(Eventually([&] { return s.waiting() == 1; }));
    std::jthread c(take, 'C', false);
    ASSERT_TRUE(Eventually([&] { return s.waiting() == 2; }));

    s.sem->Release();  // A
    ASSERT_TRUE(Eventually([&] { return !seen().empty(); }));
    EXPECT_EQ(seen(), std::vector<char>{'B'});
    EXPECT_EQ(s.waiting(), 1u);  // C still in line while B holds the slot
    b_may_release = true;
    b.join();
    c.join();
    EXPECT_EQ(seen(), (std::vector<char>{'B', 'C'}));
    EXPECT_EQ(s.free(), 1);
    EXPECT_EQ(s.waiting(), 0u);
  }
}

TEST_P(SemaphoreKinds, EndedWaitReturnsTheContextErrorAndLeavesNoTrace) {
  struct Case {
    const char* name;
    bool deadline;  // else a cancel
  };
  for (const Case& c : {Case{"cancel", false}, Case{"deadline", true}}) {
    SCOPED_TRACE(c.name);
    auto s = Make(GetParam(), 1);
    ASSERT_TRUE(s.sem->Acquire(Bounded()));

    auto [ctx, cancel] = c.deadline ? Context::WithTimeout(Context::Background(), 20ms)
                                    : Context::WithCancel(Context::Background());
    Status got;
    std::jthread waiter([&, ctx = ctx] { got = s.sem->Acquire(ctx); });
    // The deadline case cannot poll for a waiter: the 20 ms may pass before the poll sees it in
    // line.
    if (!c.deadline) {
      ASSERT_TRUE(Eventually([&] { return s.waiting() == 1; }));
      cancel();
    }
    // The join orders the waiter's write to got before the reads below.
    waiter.join();
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().SameAs(c.deadline ? ErrDeadlineExceeded() : ErrCanceled()));
    EXPECT_EQ(s.waiting(), 0u);
    EXPECT_EQ(s.free(), 0);  // still the first holder's, no more, no less

    s.sem->Release();
    EXPECT_EQ(s.free(), 1);
    // Takes the slot once more, to show that it can be acquired and not merely that the count says
    // so.
    ASSERT_TRUE(s.sem->Acquire(Bounded()));
    s.sem->Release();
  }
}

TEST(SemaphoreAcquire, AlreadyEndedContext) {
  struct Case {
    const char* name;
    Kind kind;
    bool slot_free;
    bool want_ok;
  };
  // The fair semaphore checks the context first; the dynamic one takes a
  // free slot without looking at it.
  const Case cases[] = {
      {"fair with a free slot", Kind::kFair, true, false},
      {"fair without a free slot", Kind::kFair, false, false},
      {"dynamic with a free slot", Kind::kDynamic, true, true},
      {"dynamic without a free slot", Kind::kDynamic, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Make(c.kind, 1);
    if (!c.slot_free) {
      ASSERT_TRUE(s.sem->Acquire(Bounded()));
    }
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    cancel();
    auto got = s.sem->Acquire(ctx);
    EXPECT_EQ(got.has_value(), c.want_ok);
    if (!got) {
      EXPECT_TRUE(got.error().SameAs(ErrCanceled()));
    }
    EXPECT_EQ(s.waiting(), 0u);
    // A slot is left only if it was free at the start and the ended context kept Acquire from
    // taking it. That holds for the first row alone; in the third the dynamic semaphore has handed
    // the slot out.
    EXPECT_EQ(s.free(), c.slot_free && !c.want_ok ? 1 : 0);
  }
}

// Release hands the slot to B, and B's context is cancelled right then. If B
// sees the cancel first it must pass the slot on to C rather than drop it.
TEST_P(SemaphoreKinds, CancelRacingAHandOverPassesTheSlotOn) {
  // Counts the rounds in which B saw the cancel first. It is recorded and not checked, since the
  // scheduler decides who wins.
  int passed_on = 0;
  constexpr int kRounds = 200;
  for (int round = 0; round < kRounds; ++round) {
    auto s = Make(GetParam(), 1);
    ASSERT_TRUE(s.sem->Acquire(Bounded()));
    auto [b_ctx, b_cancel] = Context::WithCancel(Context::Background());
    Status b_got;
    std::jthread b([&, ctx = b_ctx] {
      b_got = s.sem->Acquire(ctx);
      if (b_got) s.sem->Release();
    });
    ASSERT_TRUE(Eventually([&] { return s.waiting() == 1; }));
    std::atomic<bool> c_got{false};
    std::jthread c([&] {
      if (s.sem->Acquire(Bounded())) {
        c_got = true;
        s.sem->Release();
      }
    });
    // C must be in line before the release, so that a slot B gives up has a taker. If the slot
    // were dropped, C would run into the limit set by Bounded and c_got would stay false.
    ASSERT_TRUE(Eventually([&] { return s.waiting() == 2; }));

    s.sem->Release();  // granted to B under the lock ...
    b_cancel();        // ... while B may not have woken yet
    b.join();
    c.join();  // C gets the slot either way
    EXPECT_TRUE(c_got.load());
    if (!b_got) {
      EXPECT_TRUE(b_got.error().SameAs(ErrCanceled()));
      ++passed_on;
    }
    ASSERT_EQ(s.free(), 1) << "round " << round;
    ASSERT_EQ(s.waiting(), 0u) << "round " << round;
  }
  RecordProperty("passed_on", passed_on);
}

// Many acquirers, cancelled at random moments, some while being granted.
// Afterwards every slot must be back and nobody left in line.
TEST_P(SemaphoreKinds, RandomCancelsNeverLeakOrLoseSlots) {
  constexpr int64_t kCapacity = 3;
  constexpr int kWorkers = 8;
  constexpr int kIterations = 300;
  auto s = Make(GetParam(), kCapacity);

  std::mutex victims_mu;
  // Holds the canceler of each worker's current iteration. An entry is default-made until its
  // worker first stores one, and chaos may pick it before then.
  std::vector<Canceler> victims(kWorkers);  // guarded by victims_mu
  std::atomic<int> holding{0}, max_holding{0}, acquired{0}, ended{0}, wrong_error{0};
  std::atomic<int> workers_left{kWorkers};

  std::vector<std::jthread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < kIterations; ++i) {
        auto [ctx, cancel] = Context::WithCancel(Context::Background());
        {
          std::lock_guard lk(victims_mu);
          victims[w] = cancel;
        }
        if (auto got = s.sem->Acquire(ctx)) {
          int now = ++holding;
          // Raises max_holding to now unless it is already that high. A failed exchange reloads m,
          // so with now at 2 and another thread having stored 3, the loop ends without writing.
          for (int m = max_holding; now > m && !max_holding.compare_exchange_weak(m, now);) {
          }
          ++acquired;
          std::this_thread::yield();
          // Must come before Release. The other way round, the next holder could be counted
          // together with this one, and max_holding could pass kCapacity with no slot granted
          // twice.
          --holding;
          s.sem->Release();
        } else {
          ++ended;
          if (!got.error().SameAs(ErrCanceled())) ++wrong_error;
        }
      }
      --workers_left;
    });
  }
  std::jthread chaos([&] {
    // The fixed seed repeats the random numbers, but not how the threads interleave.
    std::mt19937 rng(12345);
    while (workers_left > 0) {
      Canceler victim;
      {
        std::lock_guard lk(victims_mu);
        victim = victims[rng() % kWorkers];
      }
      // Cancels a copy outside the lock, so workers do not wait on victims_mu meanwhile. The
      // iteration it belongs to may already be over.
      victim.Cancel();
      std::this_thread::yield();
    }
  });
  for (auto& t : workers) t.join();
  chaos.join();

  // Each Acquire lands in exactly one counter, so the sum is 8 * 300 = 2400. If ended were 0, no
  // cancel would have taken effect and the run would say nothing about them.
  EXPECT_EQ(acquired + ended, kWorkers * kIterations);
  EXPECT_GT(ended.load(), 0);
  EXPECT_EQ(wrong_error.load(), 0);
  EXPECT_LE(max_holding.load(), kCapacity);
  EXPECT_EQ(s.free(), kCapacity);
  EXPECT_EQ(s.waiting(), 0u);
}

TEST(SemaphoreDynamic, RaisingCapacityAdmitsWaitersAtOnce) {
  auto s = NewDynamicExpansionSemaphore(1);
  ASSERT_TRUE(s->Acquire(Bounded()));
  std::atomic<int> admitted{0};
  auto waiter = [&] {
    if (s->Acquire(Bounded())) ++admitted;
  };
  std::jthread b(waiter), c(waiter);
  ASSERT_TRUE(Eventually([&] { return s->Waiting() == 2; }));

  s->SetCapacity(3);
  // Both were granted inside SetCapacity, without any Release.
  EXPECT_EQ(s->Waiting(), 0u);
  // A granted slot counts as in use before its waiter has woken, so this needs no polling.
  EXPECT_EQ(s->InUse(), 3);
  b.join();
  c.join();
  EXPECT_EQ(admitted.load(), 2);
  // Neither waiter releases; the main thread returns their slots with its own, since a slot is not
  // tied to the thread that took it.
  for (int i = 0; i < 3; ++i) s->Release();
  EXPECT_EQ(s->InUse(), 0);
}

TEST(SemaphoreDynamic, LoweringCapacityAdmitsNobodyUntilEnoughRelease) {
  auto s = NewDynamicExpansionSemaphore(3);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(s->Acquire(Bounded()));
  s->SetCapacity(1);
  EXPECT_EQ(s->InUse(), 3);  // holders keep their slots

  std::atomic<bool> admitted{false};
  std::jthread d([&] {
    if (s->Acquire(Bounded())) admitted = true;
  });
  ASSERT_TRUE(Eventually([&] { return s->Waiting() == 1; }));

  // With capacity 1, the first release takes InUse from 3 to 2, still too many, and the second to
  // 1, still full. The third frees a slot that goes straight to the waiter, so InUse stays at 1.
  const struct {
    int64_t in_use;
    size_t waiting;
  } after_release[] = {{2, 1}, {1, 1}, {1, 0}};  // the third release hands over
  for (const auto& want : after_release) {
    s->Release();
    EXPECT_EQ(s->InUse(), want.in_use);
    EXPECT_EQ(s->Waiting(), want.waiting);
    // After the hand-over the thread may or may not have set admitted yet, so that row is checked
    // only after the join.
    if (want.waiting == 1) {
      EXPECT_FALSE(admitted.load());
    }
  }
  d.join();
  EXPECT_TRUE(admitted.load());
  s->Release();
  EXPECT_EQ(s->InUse(), 0);
}

TEST(SemaphoreDynamic, RaisingOnlyAdmitsUpToTheNewCapacity) {
  auto s = NewDynamicExpansionSemaphore(2);
  ASSERT_TRUE(s->Acquire(Bounded()));
  ASSERT_TRUE(s->Acquire(Bounded()));
  // Dropping to 1 makes the later step to 2 a raise. Admitting one waiter per added slot would let
  // w in there, with three slots in use against a capacity of 2.
  s->SetCapacity(1);
  std::jthread w([&] { ASSERT_TRUE(s->Acquire(Bounded())); });
  ASSERT_TRUE(Eventually([&] { return s->Waiting() == 1; }));
  s->SetCapacity(2);  // grew, but two slots are still in use
  EXPECT_EQ(s->Waiting(), 1u);
  s->SetCapacity(3);
  EXPECT_EQ(s->Waiting(), 0u);
  EXPECT_EQ(s->InUse(), 3);
  w.join();
  for (int i = 0; i < 3; ++i) s->Release();
  EXPECT_EQ(s->InUse(), 0);
}

TEST(SemaphoreDynamic, ReleaseWithNothingHeldDoesNotAddASlot) {
  auto s = NewDynamicExpansionSemaphore(1);
  s->Release();
  EXPECT_EQ(s->InUse(), 0);
  ASSERT_TRUE(s->Acquire(Bounded()));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Had the extra Release pushed the count below zero, this second Acquire would find a slot.
  // Instead it has to wait until the cancel ends it.
  std::jthread w([&, c = ctx] { EXPECT_FALSE(s->Acquire(c)); });
  ASSERT_TRUE(Eventually([&] { return s->Waiting() == 1; }));
  cancel();
  w.join();
  EXPECT_EQ(s->InUse(), 1);
  s->Release();
}

TEST(SemaphoreDynamic, ZeroCapacityWaitsUntilRaised) {
  auto s = NewDynamicExpansionSemaphore(0);
  std::jthread w([&] { EXPECT_TRUE(s->Acquire(Bounded())); });
  ASSERT_TRUE(Eventually([&] { return s->Waiting() == 1; }));
  // Nobody holds a slot, so no Release can wake w; only the raise can.
  s->SetCapacity(1);
  w.join();
  EXPECT_EQ(s->InUse(), 1);
  s->Release();
}

// Capacity changes racing acquirers and cancels: once the dust settles every
// slot is free and nobody is stranded in line.
TEST(SemaphoreDynamic, CapacityChangesUnderLoadLoseNothing) {
  auto s = NewDynamicExpansionSemaphore(2);
  constexpr int kWorkers = 6, kIterations = 300;
  std::atomic<int> done_workers{0};
  std::vector<std::jthread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      // Adding w staggers the deadlines between workers: worker 0 uses one at i = 0, 3, 6 and
      // worker 1 at i = 2, 5, 8.
      for (int i = 0; i < kIterations; ++i) {
        // Every third acquirer gives up after a moment.
        auto [ctx, cancel] = (i + w) % 3 == 0 ? Context::WithTimeout(Context::Background(), 200us)
                                              : Context::WithCancel(Context::Background());
        if (s->Acquire(ctx)) {
          std::this_thread::yield();
          s->Release();
        }
      }
      ++done_workers;
    });
  }
  std::jthread changer([&] {
    std::mt19937 rng(7);
    while (done_workers < kWorkers) {
      // Stays within 1 to 4. With 0, waiters that have no deadline could not be served until a
      // later raise.
      s->SetCapacity(1 + static_cast<int64_t>(rng() % 4));
      std::this_thread::yield();
    }
  });
  for (auto& t : workers) t.join();
  changer.join();
  // The final capacity depends on when changer stopped, so the check uses InUse and not the number
  // of free slots.
  EXPECT_EQ(s->InUse(), 0);
  EXPECT_EQ(s->Waiting(), 0u);
}

TEST(SemaphoreGroup, EmptyNameIsTheGlobalGroup) {
  auto a = MustGetGroup("", 2);
  auto b = MustGetGroup("global", 3);
  EXPECT_EQ(a, b);
  // Read through a, which was obtained with 2: the second call resized the group both pointers
  // share.
  EXPECT_EQ(a->Capacity(), 3);
  auto other = MustGetGroup("semaphore-test-other", 3);
  EXPECT_NE(other, a);
  EXPECT_EQ(MustGetGroup("semaphore-test-other", 3), other);
}

TEST(SemaphoreGroup, EachCallAppliesItsCapacity) {
  // Groups are shared by name across the process, so each test uses names of its own to keep
  // capacity and holders apart.
  auto g = MustGetGroup("semaphore-test-raise", 1);
  ASSERT_TRUE(g->Acquire(Bounded()));
  std::jthread w([&] { EXPECT_TRUE(g->Acquire(Bounded())); });
  ASSERT_TRUE(Eventually([&] { return g->Waiting() == 1; }));
  auto again = MustGetGroup("semaphore-test-raise", 2);  // a raised user setting
  EXPECT_EQ(again, g);
  // The call above resized the group before returning, which let w in without a Release.
  EXPECT_EQ(g->Waiting(), 0u);
  w.join();
  MustGetGroup("semaphore-test-raise", 1);  // lowered: both holders keep their slots
  EXPECT_EQ(g->InUse(), 2);
  g->Release();
  g->Release();
  EXPECT_EQ(g->InUse(), 0);
}

TEST(SemaphoreGroup, ConcurrentFirstUseMakesOneGroup) {
  constexpr int kThreads = 8;
  std::vector<std::shared_ptr<DynamicExpansionSemaphore>> got(kThreads);
  std::vector<std::jthread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // Each thread writes only its own element and the vector keeps its size, so got needs no lock.
    // The joins below come before the first read.
    threads.emplace_back([&, i] { got[i] = MustGetGroup("semaphore-test-concurrent", 4); });
  }
  for (auto& t : threads) t.join();
  // Had two threads each made a group for the name, their pointers would differ.
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
  EXPECT_EQ(got[0]->Capacity(), 4);
}

}  // namespace
}  // namespace corvida::task
