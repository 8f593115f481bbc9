#include <gtest/gtest.h>

#include "core/contextx.h"
#include "core/events.h"

namespace corvida {
namespace {

TEST(ContextValues, CacheIsSharedByDerivedContextsAndTyped) {
  Context task = contextx::InitCacheContext(Context::Background());
  auto [child, cancel] = Context::WithCancel(task);
  Context same = contextx::WithCacheValueFromContext(child, "manifest", std::string("m3u8"));
  EXPECT_EQ(contextx::GetCacheValueFromContext<std::string>(task, "manifest"), "m3u8");
  EXPECT_FALSE(contextx::GetCacheValueFromContext<int>(task, "manifest"));
  EXPECT_FALSE(contextx::GetCacheValueFromContext<std::string>(task, "missing"));
  // Without a cache, a new one is made for the derived context only.
  Context fresh = contextx::WithCacheValueFromContext(Context::Background(), "k", 1);
  EXPECT_EQ(contextx::GetCacheValueFromContext<int>(fresh, "k"), 1);
  EXPECT_FALSE(contextx::GetCacheValueFromContext<int>(Context::Background(), "k"));
}

TEST(ContextValues, ReaderStopsWhenContextEnds) {
  io::StringReader src("abcdef");
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto r = contextx::NewReader(ctx, src);
  char buf[3];
  ASSERT_EQ(r.Read(buf).value(), 3u);
  cancel();
  auto n = r.Read(buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().SameAs(ErrCanceled()));
}

TEST(EventBusTest, NamedAndWildcardSubscribersAndUnsubscribe) {
  EventBus bus;
  std::vector<std::string> got;
  auto all = bus.Subscribe("*", [&](std::string_view n, const nlohmann::json&) { got.push_back("*" + std::string(n)); });
  {
    auto one = bus.Subscribe("a", [&](std::string_view, const nlohmann::json& d) { got.push_back(d.dump()); });
    bus.Emit("a", 1);
    bus.Emit("b", 2);
  }
  bus.Emit("a", 3);
  EXPECT_EQ(got, (std::vector<std::string>{"*a", "1", "*b", "*a"}));
}

}  // namespace
}  // namespace corvida
