#include "telemetry/scrub.h"

#include <gtest/gtest.h>

namespace corvida::telemetry {
namespace {

TEST(ScrubTest, SecretsInTextAreFiltered) {
  const Scrubber s([] { return std::vector<std::string>{"Hunter2Pw", "sess-7781", "ab"}; });
  struct Case {
    std::string in, want;
  } cases[] = {
      {"proxyconnect tcp: http://bob:Hunter2Pw@127.0.0.1:3128: refused",
       "proxyconnect tcp: http://[Filtered]@127.0.0.1:3128: refused"},
      {"socks5://u:p@h:1080/x", "socks5://[Filtered]@h:1080/x"},
      {"request failed; Cookie: sid=abc; theme=dark\nnext line", "request failed; Cookie: [Filtered]\nnext line"},
      {R"({"cookie": "sid=abc; x=y", "ok": 1})", R"({"cookie": "[Filtered]", "ok": 1})"},
      {"GET /v1?token=abc123&page=2", "GET /v1?token=[Filtered]&page=2"},
      {"G-Session-ID: 9f8e7d", "G-Session-ID: [Filtered]"},
      {"Authorization: Bearer xyz.abc", "Authorization: [Filtered]"},
      {"password=letmein, retry", "password=[Filtered], retry"},
      {"the password was Hunter2Pw", "the password was [Filtered]"},
      {"signed in as sess-7781 today", "signed in as [Filtered] today"},
      // Short known values are left to the patterns; words that only contain a key stay.
      {"tab about", "tab about"},
      {"tokens left 5; passwords policy", "tokens left 5; passwords policy"},
      {"https://example.com/a?b=c", "https://example.com/a?b=c"},
  };
  for (const auto& c : cases) EXPECT_EQ(s.Scrub(c.in), c.want) << c.in;
}

TEST(ScrubTest, JsonValuesUnderSecretKeysAndStringsInsideAreFiltered) {
  const Scrubber s([] { return std::vector<std::string>{"Hunter2Pw"}; });
  const nlohmann::json in = {{"Cookie", "a=b"},
                             {"password", 1234},
                             {"nested", {{"list", {"x Hunter2Pw y", "http://a:b@h/"}}}},
                             {"plain", "keep me"},
                             {"flag", true}};
  const nlohmann::json want = {{"Cookie", "[Filtered]"},
                               {"password", "[Filtered]"},
                               {"nested", {{"list", {"x [Filtered] y", "http://[Filtered]@h/"}}}},
                               {"plain", "keep me"},
                               {"flag", true}};
  EXPECT_EQ(s.ScrubJSON(in), want);
}

TEST(ScrubTest, URLsKeepOnlySchemeHostAndPath) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"https://www.example.com/watch?v=abc&sig=SECRET#t=3", "https://www.example.com/watch"},
      {"HTTP://user:pw@Example.com:8080/a/b?c", "http://Example.com/a/b"},
      {"https://example.com?token=x", "https://example.com"},
      {"https://[::1]:8443/p?q", "https://[::1]/p"},
      {"failed: Get \"https://cdn.example/v.m3u8?key=K\": EOF", "failed: Get \"https://cdn.example/v.m3u8\": EOF"},
      {"two https://a.example/x?1 and http://b.example/y#f", "two https://a.example/x and http://b.example/y"},
      {"no url here", "no url here"},
      {"xhttps://not.a/url?q", "xhttps://not.a/url?q"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReduceURLs(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace corvida::telemetry
