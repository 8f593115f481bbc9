#include "utils/utf8.h"

#include <string>

#include <gtest/gtest.h>

namespace corvida::utils::utf8 {
namespace {

TEST(Utf8Test, CountsCodePointsAndInvalidBytesOneEach) {
  const std::pair<std::string, size_t> cases[] = {
      {"", 0},
      {"abc", 3},
      {"é中😀", 3},
      {"\xff\xfe", 2},           // not lead bytes
      {"\xe4\xb8", 2},           // sequence cut short
      {"\xc0\xaf", 2},           // overlong "/"
      {"\xed\xa0\x80", 3},       // surrogate
      {"\xf4\x90\x80\x80", 4},   // above U+10FFFF
      {"a\xe4\xb8\xadz", 3},
  };
  for (const auto& [s, want] : cases) EXPECT_EQ(Count(s), want) << s;
}

TEST(Utf8Test, PrefixNeverSplitsACharacter) {
  const std::string s = "a中😀b";
  EXPECT_EQ(Prefix(s, 0), "");
  EXPECT_EQ(Prefix(s, 1), "a");
  EXPECT_EQ(Prefix(s, 2), "a中");
  EXPECT_EQ(Prefix(s, 3), "a中😀");
  EXPECT_EQ(Prefix(s, 10), s);
  EXPECT_EQ(Prefix("\xe4\xb8", 1), "\xe4");
}

}  // namespace
}  // namespace corvida::utils::utf8
