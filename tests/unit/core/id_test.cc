#include "core/id.h"

#include <regex>
#include <set>

#include <gtest/gtest.h>

namespace corvida::id {
namespace {

constexpr std::string_view kAlphabet = "0123456789abcdefghijklmnopqrstuvwxyz";

TEST(IdTest, LengthAndAlphabet) {
  for (size_t n : {0u, 1u, 16u, 257u}) {
    const std::string id = MustGenerateID(n);
    EXPECT_EQ(id.size(), n);
    EXPECT_EQ(id.find_first_not_of(kAlphabet), std::string::npos) << id;
  }
}

TEST(IdTest, UsesTheWholeAlphabet) {
  // 10000 uniform draws miss one of 36 symbols with probability ~1e-120.
  const std::string id = MustGenerateID(10000);
  for (char c : kAlphabet) EXPECT_NE(id.find(c), std::string::npos) << c;
}

TEST(IdTest, IdsAreUnique) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(seen.insert(MustGenerateID(12)).second);
}

TEST(IdTest, NewUUIDIsVersion4) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string uuid = NewUUID();
    EXPECT_TRUE(std::regex_match(uuid, form)) << uuid;
    EXPECT_TRUE(seen.insert(uuid).second);
  }
}

TEST(PeerIdentifiers, OnlyPathSafeTaskIDsAndExtensionsPass) {
  for (std::string_view ok : {"a", "3f2b9c1e-0d4a-4b8e-9f00-1a2b3c4d5e6f", "task_01"}) {
    EXPECT_TRUE(IsValidTaskID(ok)) << ok;
  }
  const std::string longest(64, 'a'), too_long(65, 'a');
  EXPECT_TRUE(IsValidTaskID(longest));
  for (std::string_view bad : std::vector<std::string_view>{"", too_long, "..", "a/b", "a b", "\\x", "é"}) {
    EXPECT_FALSE(IsValidTaskID(bad)) << bad;
  }
  for (std::string_view ok : {".mp4", ".m4a", ".a", ".abcdefghij"}) EXPECT_TRUE(IsValidFileExt(ok)) << ok;
  for (std::string_view bad : {"", ".", "mp4", ".abcdefghijk", "./x", ".mp4/..", ".m p4", "..mp4"}) {
    EXPECT_FALSE(IsValidFileExt(bad)) << bad;
  }
}

}  // namespace
}  // namespace corvida::id
