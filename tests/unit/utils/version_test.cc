#include "utils/version.h"

#include <gtest/gtest.h>

namespace corvida::utils {
namespace {

TEST(VersionCompareTest, Table) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  const Case cases[] = {
      {"1.10.0", "1.9", 1},   {"1.9", "1.10.0", -1},  {"1.2.3", "1.2.3", 0},   {"1.0", "1", 0},
      {"1.0.0.1", "1", 1},    {"1.x", "1.0", 0},      {"1.x.2", "1.0.1", 1},  {"", "0", 0},
      {"2", "10", -1},        {"v2", "1", -1},        {"1.+2", "1.2", 0},     {"1.-1", "1", -1},
      {"1.99999999999999999999", "1.1", -1},  // out of range counts as 0
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VersionCompare(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(VersionCompare(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace corvida::utils
