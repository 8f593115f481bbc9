#include <gtest/gtest.h>

#include "shell/launch_args.h"
#include "shell/placement.h"

namespace corvida::shell {
namespace {

TEST(LaunchArgs, ParsingTable) {
  struct Case {
    std::vector<std::string> args;
    LaunchArgs want;
  };
  const Case cases[] = {
      {{}, {}},
      {{"--corvida-start-minimized", "https://a.example/v"}, {false, true, "https://a.example/v", false}},
      {{"chrome-extension://abcdefghijklmnop/"}, {true, true, "", false}},
      {{"--wrenfetch-flag", "", "corvida://open?x=1", "https://second.example"},
       {false, false, "corvida://open?x=1", false}},
      {{"--headless"}, {false, false, "", true}},
      {{"moz-extension://0f1e2d3c-aaaa-bbbb-cccc-1234567890ab/"}, {true, true, "", false}},
      // Firefox: the host manifest's path and the add-on id, neither a link to open.
      {{"/home/u/.mozilla/native-messaging-hosts/com.corvida.desktop.json", "companion@corvida.app"},
       {true, true, "", false}},
      {{"/home/u/clip.json", "companion@corvida.app"}, {false, false, "/home/u/clip.json", false}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseLaunchArgs(c.args), c.want) << ::testing::PrintToString(c.args);
}

TEST(WindowPlacement, StartAndReadyRules) {
  const Size screen{1920, 1080};
  const Size stored{1080, 800};
  struct Case {
    std::optional<int64_t> x, y;
    Placement want;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, {Placement::kCenter, {}}},
      {-20000, 100, {Placement::kCenter, {}}},
      {5000, 100, {Placement::kCenter, {}}},
      {1400, 100, {Placement::kCenter, {}}},  // 1400 - 1920 > -540: over half beyond the right edge
      {1300, 100, {Placement::kMove, {1300, 100}}},
      {800, 100, {Placement::kMove, {800, 100}}},
      {100, 900, {Placement::kCenter, {}}},  // beyond the bottom edge
      {-500, 50, {Placement::kMove, {-500, 50}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PlaceAtStart(c.x, c.y, stored, screen), c.want) << c.x.value_or(-1) << "," << c.y.value_or(-1);
  }
  EXPECT_TRUE(NeedsRecentre({0, 0}, screen));
  EXPECT_TRUE(NeedsRecentre({-2000, 10}, screen));
  EXPECT_TRUE(NeedsRecentre({10, -1}, screen));
  EXPECT_FALSE(NeedsRecentre({10, 0}, screen));
}

}  // namespace
}  // namespace corvida::shell
