/*
 * Binds lambdas by name and calls them with JSON arguments, checking argument decoding, result
 * encoding and the errors that come back.
 */
#include <gtest/gtest.h>

#include "shell/bindings.h"

namespace corvida::shell {
namespace {

TEST(Bindings, DecodesArgumentsAndEncodesResults) {
  Bindings b;
  b.Bind("S.Add", [](int64_t a, int64_t c) { return a + c; });
  // The Context parameter takes no slot in the JSON arguments: the call below passes just "ana",
  // which becomes name.
  b.Bind("S.Greet", [](const Context&, std::string name) -> Result<std::string> { return "hi " + name; });
  b.Bind("S.Fail", []() -> Status { return Fail(NewJSError("fileNotFoundError", "gone")); });
  b.Bind("S.Plain", []() -> Status { return Failf("plain text"); });
  b.Bind("S.Nothing", [](std::vector<std::string>) {});
  auto ctx = Context::Background();
  EXPECT_EQ(b.Call(ctx, "S.Add", {2, 3}).value(), 5);
  EXPECT_EQ(b.Call(ctx, "S.Add", {2}).value(), 2);  // missing argument: its zero value
  EXPECT_EQ(b.Call(ctx, "S.Greet", {"ana"}).value(), "hi ana");
  // A void handler still yields a value, JSON null, so success stays distinct from failure.
  EXPECT_TRUE(b.Call(ctx, "S.Nothing", nlohmann::json::array()).value().is_null());

  auto fail = b.Call(ctx, "S.Fail", nlohmann::json::array());
  ASSERT_FALSE(fail);
  // A JS error formats to an object carrying clientCode; the Failf error below formats to a bare
  // string.
  EXPECT_EQ(FormatError(fail.error())["clientCode"], "fileNotFoundError");
  EXPECT_EQ(FormatError(b.Call(ctx, "S.Plain", {}).error()), "plain text");

  auto bad = b.Call(ctx, "S.Add", {"two", 3});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().AsJS()->ClientCode, "invalidParameterError");
  EXPECT_FALSE(b.Call(ctx, "S.Missing", {}));
}

}  // namespace
}  // namespace corvida::shell
