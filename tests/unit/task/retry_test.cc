/*
 * Checks Retry by passing it callables that count their own calls, then comparing the count and
 * the returned value or error with what is expected. Attempts are numbered from 0, and n retries
 * allow up to n + 1 calls. The table covers call counts and the stop rule, and the tests after it
 * cover contexts, delays, repeated options and move-only results. The hour-long delays are never
 * meant to run out: the context ends them, or Retry has to skip them.
 */
#include "task/retry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace corvida::task {
namespace {

using namespace std::chrono_literals;

// Puts the attempt number into the text, so the error alone tells which attempt it came from:
// AttemptError(2) reads "attempt 2 failed".
Error AttemptError(int attempt) { return Error::Format("attempt {} failed", attempt); }

struct Case {
  const char* name;
  int retries;
  int succeed_at;  // attempt that succeeds; -1: none
  int stop_at;     // attempt at which should_stop says stop; -1: never
  int want_calls;
  int want_value;     // when a success is expected
  int want_error_of;  // attempt whose error is returned; -1: success expected
};

TEST(RetryCounts, Table) {
  // With 3 retries and succeed_at 2, attempts 0 and 1 fail and attempt 2 returns its own number:
  // three calls, value 2. Rows that expect an error leave want_value at 0, and it is not read.
  const Case cases[] = {
      {"no retries calls once", 0, -1, -1, 1, 0, 0},
      {"negative retries call once", -2, -1, -1, 1, 0, 0},
      {"all attempts fail", 3, -1, -1, 4, 0, 3},
      {"first attempt succeeds", 3, 0, -1, 1, 0, -1},
      {"third attempt succeeds", 3, 2, -1, 3, 2, -1},
      {"last attempt succeeds", 2, 2, -1, 3, 2, -1},
      {"stop rule ends early", 5, -1, 1, 2, 0, 1},
      {"stop rule on the last attempt", 2, -1, 2, 3, 0, 2},
      {"stop rule ends before a later success", 5, 1, 0, 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    std::vector<std::pair<int, std::string>> asked;  // (attempt, error) seen by the stop rule
    auto fn = [&](const Context&) -> Result<int> {
      // The post-increment gives the zero-based attempt and leaves calls as the total.
      const int attempt = calls++;
      if (attempt == c.succeed_at) return attempt;
      return Fail(AttemptError(attempt));
    };
    auto should_stop = [&](const Error& err, int attempt) {
      asked.emplace_back(attempt, err.Text());
      return attempt == c.stop_at;
    };
    auto got = Retry(Context::Background(), c.retries, fn, WithShouldStop(should_stop));
    EXPECT_EQ(calls, c.want_calls);
    if (c.want_error_of < 0) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want_value);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), AttemptError(c.want_error_of).Text());
    }
    // The stop rule sees every failed attempt, in order, with its error.
    const int failures = c.want_error_of < 0 ? c.want_calls - 1 : c.want_calls;
    // The last failure counts too: with 3 retries and no success the rule is asked four times,
    // although no retry could follow the fourth. This has to be an ASSERT because the loop below
    // indexes asked up to failures.
    ASSERT_EQ(asked.size(), static_cast<size_t>(failures));
    for (int i = 0; i < failures; ++i) {
      EXPECT_EQ(asked[i].first, i);
      EXPECT_EQ(asked[i].second, AttemptError(i).Text());
    }
  }
}

TEST(RetryContext, EndedBeforeTheFirstAttemptCallsNothing) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  int calls = 0;
  // A call would return 1 as a success, so the zero count and the error together show that the
  // context is checked before the first attempt.
  auto got = Retry(ctx, 3, [&](const Context&) -> Result<int> { return ++calls; });
  EXPECT_EQ(calls, 0);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().SameAs(ErrCanceled()));
}

TEST(RetryContext, EndedDuringAnAttemptReturnsTheContextError) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  int calls = 0;
  auto got = Retry(ctx, 3, [&, c = cancel](const Context&) -> Status {
    ++calls;
    // Cancelling from inside fn puts the end of the context within an attempt without any timing.
    // Retries are still left, so a second call would mean the context was not checked again.
    c.Cancel();
    return Fail(Error::New("interrupted"));
  });
  EXPECT_EQ(calls, 1);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().SameAs(ErrCanceled()));
}

TEST(RetryContext, FnReceivesTheCallersContext) {
  // Static, so that the lambda with the empty capture list can name it.
  static constexpr ContextKey<std::string> kKey{"retry-test"};
  Context ctx = Context::Background().WithValue(kKey, std::string("mine"));
  auto got = Retry(ctx, 0, [](const Context& c) -> Result<std::string> { return *c.Value(kKey); });
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "mine");
}

TEST(RetryDelay, CancelEndsALongDelay) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<int> calls{0};
  // Waits for the first attempt before cancelling; a cancel before that could end the context
  // early and leave calls at 0. It may land during the attempt or during the delay, and the
  // expected result is the same.
  std::jthread canceller([&, c = cancel] {
    while (calls.load() == 0) std::this_thread::yield();
    c.Cancel();
  });
  auto got = Retry(
      ctx, 5,
      [&](const Context&) -> Status {
        ++calls;
        return Fail(Error::New("busy"));
      },
      WithDelay(std::chrono::hours(1)));
  canceller.join();
  EXPECT_EQ(calls.load(), 1);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().SameAs(ErrCanceled()));
}

TEST(RetryDelay, DeadlineEndsALongDelay) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20ms);
  int calls = 0;
  auto got = Retry(
      ctx, 5,
      [&](const Context&) -> Status {
        ++calls;
        return Fail(Error::New("busy"));
      },
      WithDelay(std::chrono::hours(1)));
  EXPECT_LE(calls, 1);  // none when the deadline passed before the first attempt
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().SameAs(ErrDeadlineExceeded()));
}

// A delay that would outlast the guard deadline shows up as a deadline error
// instead of fn's own error.
TEST(RetryDelay, NoDelayAfterTheLastAttemptAndLaterOptionsWin) {
  struct DelayCase {
    const char* name;
    int retries;
    std::vector<RetryOption> options;
    int want_calls;
  };
  // In the first row no attempt follows the only one, so there is nothing to wait for. In the
  // second the later zero delay wins, and two retries give three calls without a pause.
  const DelayCase cases[] = {
      {"single attempt skips the delay", 0, {WithDelay(std::chrono::hours(1))}, 1},
      {"zero delay overrides an earlier one", 2, {WithDelay(std::chrono::hours(1)), WithDelay(0s)}, 3},
      {"short delay between attempts", 2, {WithDelay(1ms)}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [guard, cancel] = Context::WithTimeout(Context::Background(), 60s);
    int calls = 0;
    auto fn = [&](const Context&) -> Status {
      ++calls;
      return Fail(Error::New("still failing"));
    };
    // Options are passed as separate arguments, so the vector is unpacked by hand. A row must
    // therefore hold one or two options.
    Status got = c.options.size() == 1 ? Retry(guard, c.retries, fn, c.options[0])
                                       : Retry(guard, c.retries, fn, c.options[0], c.options[1]);
    EXPECT_EQ(calls, c.want_calls);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "still failing");
  }
}

TEST(RetryOptions, LaterStopRuleReplacesEarlierOne) {
  int calls = 0;
  auto got = Retry(
      Context::Background(), 4,
      [&](const Context&) -> Status {
        ++calls;
        return Fail(Error::New("eof"));
      },
      WithShouldStop([](const Error&, int) { return true; }),
      WithShouldStop([](const Error&, int attempt) { return attempt == 2; }));
  // The count tells which rule was used: the first would stop after one call, the second stops at
  // attempt 2 after three, and with no rule four retries would give five calls.
  EXPECT_EQ(calls, 3);
  EXPECT_FALSE(got);
}

TEST(RetryResult, MoveOnlyValuesComeBack) {
  int calls = 0;
  // A unique_ptr cannot be copied, so this compiles only if Retry moves the result out. The first
  // attempt fails so that the value comes from a retry.
  auto got = Retry(Context::Background(), 1, [&](const Context&) -> Result<std::unique_ptr<int>> {
    if (calls++ == 0) return Fail(Error::New("first try"));
    return std::make_unique<int>(42);
  });
  ASSERT_TRUE(got);
  ASSERT_NE(*got, nullptr);
  EXPECT_EQ(**got, 42);
}

}  // namespace
}  // namespace corvida::task
