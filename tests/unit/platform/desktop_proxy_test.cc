#include "platform/desktop_proxy.h"

#include <gtest/gtest.h>

namespace corvida::platform {
namespace {

TEST(GVariantText, Strings) {
  struct Case {
    const char* text;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"'manual'", "manual"},
      {"''", ""},
      {"  'padded'\n", "padded"},
      {"\"it's\"", "it's"},
      {"'a\\'b\\\\c'", "a'b\\c"},
      {"'\\u00e9t\\u00e9'", "\xC3\xA9t\xC3\xA9"},
      {"'unclosed", std::nullopt},
      {"manual", std::nullopt},
      {"'a' 'b'", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseGVariantString(c.text), c.want) << c.text;
}

TEST(GVariantText, StringArrays) {
  using V = std::vector<std::string>;
  struct Case {
    const char* text;
    std::optional<V> want;
  };
  const Case cases[] = {
      {"['localhost', '127.0.0.0/8', '::1']", V{"localhost", "127.0.0.0/8", "::1"}},
      {"@as []", V{}},
      {"[]", V{}},
      {"['a,b', \"c'd\"]", V{"a,b", "c'd"}},
      {"['a' 'b']", std::nullopt},
      {"['a',", std::nullopt},
      {"'a'", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseGVariantStringArray(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace corvida::platform
