#include "utils/headers.h"

#include <gtest/gtest.h>

namespace corvida::utils {
namespace {

TEST(Map2HeadersTest, CanonicalKeysOneValueEach) {
  const Header h = Map2Headers({{"user-agent", "UA"}, {"x-forwarded-for", "1.2.3.4"}, {"Referer", "https://r/"}});
  const std::map<std::string, std::vector<std::string>> want = {
      {"User-Agent", {"UA"}}, {"X-Forwarded-For", {"1.2.3.4"}}, {"Referer", {"https://r/"}}};
  EXPECT_EQ(h.All(), want);
  EXPECT_TRUE(Map2Headers({}).empty());
}

TEST(Map2HeadersTest, KeysDifferingInCaseBecomeOneHeader) {
  // Map order is byte order: "COOKIE" < "cookie", so the lower-case one wins.
  const Header h = Map2Headers({{"COOKIE", "a=1"}, {"cookie", "b=2"}});
  ASSERT_EQ(h.All().size(), 1u);
  EXPECT_EQ(*h.Values("Cookie"), std::vector<std::string>{"b=2"});
}

}  // namespace
}  // namespace corvida::utils
