/*
 * Checks the pure lookups that run on a link before extraction: which strategy the route rules
 * give it, how list links are rewritten, and which known site it belongs to. Each is driven by a
 * table of links and expected answers. Unparsable input is among the rows, and it must give a
 * plain default and not an error.
 */
#include <gtest/gtest.h>

#include "extract/selector.h"
#include "extract/sites.h"
#include "support/log_capture.h"

namespace corvida::extract {
namespace {

// Instagram stands under both targets with different strategies, so a lookup that ignored the
// target would show up in the table.
std::vector<types::RouteRules> DefaultRules() {
  return {
      {{"post"}, {"xiaohongshu", "xhs", "twitter", "x.com", "tiktok", "instagram"}, "serverFirst"},
      {{"post"}, {"douyin"}, "serverOnly"},
      {{"playlist"}, {"kuaishou"}, "serverFirst"},
      {{"playlist"}, {"douyin", "instagram"}, "serverOnly"},
  };
}

TEST(SelectStrategy, Table) {
  struct Case {
    const char* url;
    const char* target;
    const char* name;
    // Try is the side asked first and Catch the one asked after a failure. For serverOnly both are
    // the server, which makes it a retry.
    const char* try_;
    const char* catch_;
  } cases[] = {
      {"https://example.com/v/1", "post", "clientFirst", "local", "server"},
      {"https://www.douyin.com/video/1", "post", "serverOnly", "server", "server"},
      {"https://www.DOUYIN.com/video/1", "post", "serverOnly", "server", "server"},
      {"https://www.instagram.com/p/1", "post", "serverFirst", "server", "local"},
      {"https://www.instagram.com/u", "playlist", "serverOnly", "server", "server"},
      {"https://www.kuaishou.com/u", "post", "clientFirst", "local", "server"},
      {"https://www.kuaishou.com/u", "playlist", "serverFirst", "server", "local"},
      {"not a url", "post", "clientFirst", "local", "server"},
  };
  for (const auto& c : cases) {
    auto s = SelectStrategy(DefaultRules(), c.url, c.target);
    EXPECT_EQ(s.Name, c.name) << c.url << " " << c.target;
    EXPECT_EQ(s.Try, c.try_) << c.url;
    EXPECT_EQ(s.Catch, c.catch_) << c.url;
  }
}

// a.example.com fits the first two rules and takes the later one, clientOnly. a.example.org fits
// just the first. The third rule fits both hosts but is for playlists, so its last place does not
// matter.
TEST(SelectStrategy, LastApplyingRuleWins) {
  std::vector<types::RouteRules> rules = {{{"post"}, {"example"}, "serverOnly"},
                                          {{"post"}, {"example.com"}, "clientOnly"},
                                          {{"playlist"}, {"example"}, "serverFirst"}};
  EXPECT_EQ(SelectStrategy(rules, "https://a.example.com/x", "post").Name, "clientOnly");
  EXPECT_EQ(SelectStrategy(rules, "https://a.example.org/x", "post").Name, "serverOnly");
}

TEST(SelectStrategy, UnknownStrategyFallsBackToClientFirst) {
  testing::LogCapture logs;
  // "local" is the name of a side, not of a strategy, so the rule matches but cannot be used.
  std::vector<types::RouteRules> rules = {{{"post"}, {"example.com"}, "local"}};
  EXPECT_EQ(SelectStrategy(rules, "https://example.com/x", "post").Name, "clientFirst");
  EXPECT_NE(logs.Find("未定义的提取策略"), nullptr);
}

// YouTube channel links keep their query when the tab changes to videos, while a Twitch link loses
// it when videos is appended. A tab such as shorts is left as chosen.
TEST(LinkParse, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://www.youtube.com/@chan", "https://www.youtube.com/@chan/videos"},
      {"https://www.youtube.com/@chan/", "https://www.youtube.com/@chan/videos"},
      {"https://www.youtube.com/@chan/featured?x=1", "https://www.youtube.com/@chan/videos?x=1"},
      {"https://www.youtube.com/@chan/shorts", "https://www.youtube.com/@chan/shorts"},
      {"https://www.youtube.com/playlist?list=1", "https://www.youtube.com/playlist?list=1"},
      {"https://www.twitch.tv/streamer?tab=1", "https://www.twitch.tv/streamer/videos"},
      {"https://www.twitch.tv/streamer/videos?filter=all", "https://www.twitch.tv/streamer/videos?filter=all"},
      {"https://example.com/@chan", "https://example.com/@chan"},
      {"::bad::", "::bad::"},
  };
  for (const auto& c : cases) EXPECT_EQ(LinkParse(c.in), c.out) << c.in;
}

TEST(Sites, GetByURLTable) {
  struct Case {
    const char* url;
    const char* id;  // "" = no site
    bool overseas;
  } cases[] = {
      {"https://www.youtube.com/watch?v=1", "youtube", true},
      {"https://youtu.be/1", "youtube", true},
      {"https://v.douyin.com/abc", "douyin", false},
      {"https://x.com/u/status/1", "twitter", true},
      {"https://music.163.com/#/playlist?id=1", "yunyinyue", false},
      {"https://www.163.com/news", "", false},
      {"https://kg2.qq.com/node/play", "kg", false},
      {"https://www.twitch.tv/a", "yt_dlp_overseas", true},
      {"https://ok.ru/video/1", "ok.ru", true},
      {"https://WWW.INSTAGRAM.COM/p/1", "instagram", true},
      {"http://localhost/x", "", false},
      {"http://127.0.0.1:8080/page.html", "", false},
      {"not a url", "", false},
  };
  for (const auto& c : cases) {
    auto site = GetByURL(c.url);
    if (std::string(c.id).empty()) {
      EXPECT_FALSE(site) << c.url;
    } else {
      ASSERT_TRUE(site) << c.url;
      EXPECT_EQ(site->ID, c.id) << c.url;
      EXPECT_EQ(site->Overseas, c.overseas) << c.url;
    }
    // A link without a site gives 0, the same as a domestic one, so this result alone cannot tell
    // them apart.
    EXPECT_EQ(IsOversea(c.url), c.overseas ? 1 : 0) << c.url;
  }
}

}  // namespace
}  // namespace corvida::extract
