#include "net/pac.h"

#include <regex>

#include <gtest/gtest.h>

#include "support/http_test_server.h"
#include "support/temp_dir.h"
#include "support/log_capture.h"

namespace corvida::net::pac {
namespace {

TEST(PacParseAnswerTest, FirstEntryOnly) {
  struct Case {
    const char* answer;
    const char* want;   // null: fails
    const char* error;  // the failure's text (prefix)
  };
  const Case cases[] = {
      {"PROXY 10.0.0.1:8080; DIRECT", "http://10.0.0.1:8080", nullptr},
      {"SOCKS 10.0.0.1:1080", "socks5://10.0.0.1:1080", nullptr},
      {"SOCKS5 10.0.0.1:1080; PROXY a:1", "socks5://10.0.0.1:1080", nullptr},
      {"HTTPS secure.example:443", "https://secure.example:443", nullptr},
      {"  PROXY   h:3128  ", "http://h:3128", nullptr},
      {"DIRECT", "", nullptr},
      {"DIRECT; PROXY a:1", "", nullptr},
      {"", nullptr, "PAC 返回格式无法解析: "},
      {"PROXY", nullptr, "PAC 返回格式无法解析: PROXY"},
      {"PROXY; DIRECT", nullptr, "PAC 返回格式无法解析: PROXY"},
      {"PROXY [::1", nullptr, "解析代理 URL 失败: "},
  };
  testing::LogCapture logs;
  for (const Case& c : cases) {
    auto got = ParseAnswer(c.answer);
    if (c.want) {
      ASSERT_TRUE(got) << c.answer << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.answer;
    } else {
      ASSERT_FALSE(got) << c.answer;
      EXPECT_TRUE(got.error().Text().starts_with(c.error)) << got.error().Text();
    }
  }
  EXPECT_EQ(ParseAnswer("PROXY").error().Text(), "PAC 返回格式无法解析: PROXY");
  auto logged = logs.Find("PAC 解析代理错误");
  ASSERT_TRUE(logged);
  EXPECT_EQ(testing::LogCapture::AttrText(*logged, "entry"), "");
  EXPECT_TRUE(logs.Find("解析URL失败"));
}

// Evaluates one JavaScript expression inside FindProxyForURL.
std::string Eval(const std::string& expr) {
  auto script = Script::Load("function FindProxyForURL(url, host) { return String(" + expr + "); }");
  if (!script) return "load failed: " + script.error().Text();
  auto got = (*script)->FindProxyForURL("http://example.com/", "example.com");
  return got ? *got : "failed: " + got.error().Text();
}

TEST(PacHelpersTest, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"isPlainHostName('www')", "true"},
      {"isPlainHostName('www.example.com')", "false"},
      {"dnsDomainIs('www.example.com', '.example.com')", "true"},
      {"dnsDomainIs('www', '.example.com')", "false"},
      {"dnsDomainIs('www.example.org', '.example.com')", "false"},
      {"localHostOrDomainIs('www', 'www.example.com')", "true"},
      {"localHostOrDomainIs('www.example.com', 'www.example.com')", "true"},
      {"localHostOrDomainIs('www.other.com', 'www.example.com')", "false"},
      {"localHostOrDomainIs('home', 'www.example.com')", "false"},
      {"dnsDomainLevels('www')", "0"},
      {"dnsDomainLevels('www.example.com')", "2"},
      {"shExpMatch('http://home.example.com/people/ari/index.html', '*/ari/*')", "true"},
      {"shExpMatch('http://home.example.com/people/montulli/index.html', '*/ari/*')", "false"},
      {"shExpMatch('a.b', 'a?b')", "true"},
      {"shExpMatch('axb', 'a.b')", "false"},
      {"shExpMatch('x(1)+y', 'x(1)+*')", "true"},
      {"isInNet('198.95.249.79', '198.95.249.79', '255.255.255.255')", "true"},
      {"isInNet('198.95.6.8', '198.95.0.0', '255.255.0.0')", "true"},
      {"isInNet('10.1.1.1', '198.95.0.0', '255.255.0.0')", "false"},
      {"isInNet('200.1.2.3', '200.0.0.0', '255.0.0.0')", "true"},
      {"isInNet('localhost', '127.0.0.0', '255.0.0.0')", "true"},
      {"isInNet('not an ip', '10.0.0.0', 'bad mask')", "false"},
      {"dnsResolve('127.0.0.1')", "127.0.0.1"},
      {"dnsResolve('localhost')", "127.0.0.1"},
      {"isResolvable('localhost')", "true"},
      {"/^\\d+\\.\\d+\\.\\d+\\.\\d+$/.test(myIpAddress())", "true"},
      {"weekdayRange('SUN', 'SAT')", "true"},
      {"weekdayRange('SAT', 'FRI', 'GMT')", "true"},
      {"weekdayRange('XYZ')", "false"},
      {"dateRange('JAN', 'DEC')", "true"},
      {"dateRange(1, 31)", "true"},
      {"dateRange(1995)", "false"},
      {"dateRange(1995, 2999)", "true"},
      {"dateRange(1, 'JAN', 1995, 31, 'DEC', 1999)", "false"},
      {"dateRange(1, 'JAN', 2000, 31, 'DEC', 2999, 'GMT')", "true"},
      {"timeRange(0, 24)", "true"},
      {"timeRange(0, 0, 24, 0, 'GMT')", "true"},
      {"timeRange('x')", "false"},
  };
  for (auto [expr, want] : cases) EXPECT_EQ(Eval(expr), want) << expr;
}

TEST(PacScriptTest, LoadFailures) {
  const char* cases[] = {
      "function FindProxyForURL(url, host) {",  // syntax error
      "var x = 1;",                             // no FindProxyForURL
      "throw new Error('boom');",
  };
  for (const char* src : cases) EXPECT_FALSE(Script::Load(src)) << src;
}

// A script that never returns is interrupted; the script stays usable.
TEST(PacScriptTest, RunawayScriptsAreInterrupted) {
  auto script = Script::Load(
      "function FindProxyForURL(url, host) { if (host == 'loop') { for (;;) {} } return 'DIRECT'; }",
      std::chrono::milliseconds(200));
  ASSERT_TRUE(script);
  for (int i = 0; i < 2; ++i) {
    auto got = (*script)->FindProxyForURL("http://loop/", "loop");
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().Text().find("RangeError"), std::string::npos) << got.error().Text();
  }
  EXPECT_EQ(*(*script)->FindProxyForURL("http://ok/", "ok"), "DIRECT");
  EXPECT_FALSE(Script::Load("while (true) {}", std::chrono::milliseconds(200)));
}

class PacLocationTest : public ::testing::Test {
 protected:
  void SetUp() override { ClearScriptCache(); }
  void TearDown() override { ClearScriptCache(); }
  std::string Write(const std::string& body) {
    const auto path = dir_ / ("proxy" + std::to_string(++n_) + ".pac");
    testing::WriteFile(path, body);
    return path.string();
  }
  static std::string Answering(const std::string& answer) {
    return "function FindProxyForURL(url, host) { return '" + answer + "'; }";
  }
  testing::TempDir dir_;
  int n_ = 0;
};

TEST_F(PacLocationTest, LocalFilesSelectTheFirstEntry) {
  struct Case {
    const char* answer;
    const char* want;
  };
  const Case cases[] = {
      {"PROXY 10.0.0.1:8080; DIRECT", "http://10.0.0.1:8080"},
      {"SOCKS 10.0.0.1:1080", "socks5://10.0.0.1:1080"},
      {"DIRECT", ""},
  };
  for (const Case& c : cases) {
    const std::string path = Write(Answering(c.answer));
    for (const std::string& location : {path, "file://" + path}) {
      auto got = ProxyForURL(location, "https://video.example.com:8443/a.mp4");
      ASSERT_TRUE(got) << location << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << location;
    }
  }
  auto bare = ProxyForURL(Write(Answering("PROXY")), "https://video.example.com/");
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().Text(), "PAC 返回格式无法解析: PROXY");
}

TEST_F(PacLocationTest, TheScriptSeesTheUrlAndTheHostWithoutPort) {
  const std::string path = Write("function FindProxyForURL(url, host) { return 'PROXY ' + host + ':1'; }");
  EXPECT_EQ(*ProxyForURL(path, "https://video.example.com:8443/a.mp4"), "http://video.example.com:1");
  const std::string echo =
      Write("function FindProxyForURL(url, host) { return url == 'http://a.test/x?y=1' ? 'DIRECT' : 'PROXY p:1'; }");
  EXPECT_EQ(*ProxyForURL(echo, "http://a.test/x?y=1"), "");
}

TEST_F(PacLocationTest, ChangedFilesAreReloaded) {
  const std::string path = Write(Answering("PROXY a:1"));
  EXPECT_EQ(*ProxyForURL(path, "http://x.test/"), "http://a:1");
  testing::WriteFile(path, Answering("PROXY b:2"));
  EXPECT_EQ(*ProxyForURL(path, "http://x.test/"), "http://b:2");
}

TEST_F(PacLocationTest, FailuresAreLogged) {
  testing::LogCapture logs;
  struct Case {
    std::string location;
    const char* log;
    const char* key;
  };
  const Case cases[] = {
      {"relative/proxy.pac", "解析本地Pac文件失败", "pacUrl"},
      {(dir_ / "missing.pac").string(), "读取本地Pac文件失败", "pacPath"},
      {Write("function FindProxyForURL( {"), "读取本地Pac文件失败", "pacPath"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(ProxyForURL(c.location, "http://x.test/")) << c.location;
    auto r = logs.Find(c.log);
    ASSERT_TRUE(r) << c.log;
    EXPECT_FALSE(testing::LogCapture::AttrText(*r, c.key).empty()) << c.log;
  }
  auto thrown = ProxyForURL(Write("function FindProxyForURL() { throw new Error('nope'); }"), "http://x.test/");
  ASSERT_FALSE(thrown);
  EXPECT_TRUE(thrown.error().Text().starts_with("PAC 查找代理失败: ")) << thrown.error().Text();
  EXPECT_NE(thrown.error().Text().find("nope"), std::string::npos);
  EXPECT_TRUE(logs.Find("PAC 查找代理失败"));
}

TEST_F(PacLocationTest, RemoteScripts) {
  testing::HttpTestServer server([](const testing::HttpRequest& r) {
    testing::HttpResponse resp;
    if (r.target == "/proxy.pac") {
      resp.body = "function FindProxyForURL(url, host) { return 'PROXY 10.0.0.1:8080; DIRECT'; }";
    } else {
      resp.status = 404;
    }
    return resp;
  });
  EXPECT_EQ(*ProxyForURL(" " + server.URL("/proxy.pac") + "\n", "http://x.test/"), "http://10.0.0.1:8080");
  // Kept for a while: the second lookup does not fetch again.
  EXPECT_EQ(*ProxyForURL(server.URL("/proxy.pac"), "http://y.test/"), "http://10.0.0.1:8080");
  EXPECT_EQ(server.Requests().size(), 1u);

  testing::LogCapture logs;
  EXPECT_FALSE(ProxyForURL(server.URL("/missing.pac"), "http://x.test/"));
  EXPECT_TRUE(logs.Find("PAC 加载或解析文件失败"));
}

}  // namespace
}  // namespace corvida::net::pac
