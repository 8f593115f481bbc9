#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/context.h"

namespace corvida {
namespace {

using namespace std::chrono_literals;

constexpr ContextKey<std::string> kProxy{"proxy"};
constexpr ContextKey<int> kCount{"count"};

TEST(Context, CancelReachesChildrenWithCause) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  auto [child, child_cancel] = Context::WithCancel(parent.WithValue(kProxy, std::string("direct")));
  EXPECT_FALSE(child.Done());
  Error stop = Error::New("stop live");
  cancel.Cancel(stop);
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(child.Err().SameAs(ErrCanceled()));
  EXPECT_TRUE(child.Cause().SameAs(stop));
  // The first cancel wins.
  child_cancel.Cancel(Error::New("later"));
  EXPECT_TRUE(child.Cause().SameAs(stop));
}

TEST(Context, ChildCancelDoesNotReachParent) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  auto [child, child_cancel] = Context::WithCancel(parent);
  child_cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(parent.Err());
}

TEST(Context, DeadlineEndsWaitsAndFiresCallbacks) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 30ms);
  std::atomic<bool> fired{false};
  auto reg = ctx.OnDone([&] { fired = true; });
  EXPECT_TRUE(ctx.WaitFor(10s));
  EXPECT_TRUE(ctx.Err().SameAs(ErrDeadlineExceeded()));
  // The timer thread fires the callback; give it the moment it needs.
  for (int i = 0; i < 200 && !fired; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(fired);
  // A child inherits the earlier deadline.
  auto [child, c2] = Context::WithTimeout(ctx, 1h);
  EXPECT_TRUE(child.Done());
}

TEST(Context, ValuesShadowAndSurviveCancelLayers) {
  Context base = Context::Background().WithValue(kProxy, std::string("system")).WithValue(kCount, 1);
  auto [ctx, cancel] = Context::WithCancel(base.WithValue(kProxy, std::string("http://127.0.0.1:8080")));
  ASSERT_NE(ctx.Value(kProxy), nullptr);
  EXPECT_EQ(*ctx.Value(kProxy), "http://127.0.0.1:8080");
  EXPECT_EQ(*ctx.Value(kCount), 1);
  EXPECT_EQ(Context::Background().Value(kCount), nullptr);
}

TEST(Context, OnDoneRunsOnceAndRegistrationUnregisters) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  int a = 0, b = 0;
  auto keep = ctx.OnDone([&] { ++a; });
  {
    auto dropped = ctx.OnDone([&] { ++b; });
  }
  cancel();
  cancel();
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 0);
  int late = 0;
  auto after = ctx.OnDone([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(Context, CancelWakesWaiterOnAnotherThread) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c.Cancel();
  });
  EXPECT_FALSE(ctx.SleepFor(1h));
  t.join();
}

TEST(Context, ManyShortLivedChildrenDoNotAccumulate) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  for (int i = 0; i < 10000; ++i) {
    auto [child, c] = Context::WithCancel(parent);
    (void)child;
  }
  // Children that went away removed their callbacks; cancelling is cheap and safe.
  cancel();
  EXPECT_TRUE(parent.Done());
}

}  // namespace
}  // namespace corvida
