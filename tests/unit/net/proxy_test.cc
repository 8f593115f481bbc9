#include "net/proxy.h"

#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "core/contextx.h"
#include "core/errs.h"
#include "net/http_client.h"
#include "net/pac.h"
#include "platform/locale.h"
#include "platform/subprocess.h"
#include "support/http_test_server.h"
#include "support/temp_dir.h"
#include "support/log_capture.h"

namespace corvida::net::httpx {
namespace {

Context WithProxy(const std::string& value) { return Context::Background().WithValue(contextx::kProxyKey, value); }

// Restores the default system-proxy reader when a test ends.
class SystemProxyTest : public ::testing::Test {
 protected:
  void SetUp() override { pac::ClearScriptCache(); }
  void TearDown() override {
    SetSystemProxyLoader(nullptr);
    pac::ClearScriptCache();
  }
  static void Use(SystemProxySettings s) {
    SetSystemProxyLoader([s] { return Result<SystemProxySettings>(s); });
  }
};

TEST(ProxyValueTest, Table) {
  struct Case {
    const char* value;
    const char* want;  // null: fails
  };
  const Case cases[] = {
      {"", ""},
      {"direct", ""},
      {"http://127.0.0.1:7890", "http://127.0.0.1:7890"},
      {"http://u%40x:p%3Aw@proxy.lan:8080", "http://u%40x:p%3Aw@proxy.lan:8080"},
      {"https://proxy.lan:443", "https://proxy.lan:443"},
      {"socks5://proxy.lan:1080", "socks5h://proxy.lan:1080"},
      {"SOCKS5://proxy.lan:1080", "socks5h://proxy.lan:1080"},
      {"socks5h://proxy.lan:1080", "socks5h://proxy.lan:1080"},
      {"proxy.lan:3128", "http://proxy.lan:3128"},
      {"http://[::1]:8080", "http://[::1]:8080"},
      {"ftp://proxy.lan:21", nullptr},
      {"http://", nullptr},
      {"http://[::1", nullptr},
  };
  for (const Case& c : cases) {
    auto got = ProxyFor(WithProxy(c.value), "https://video.example.com/a.mp4");
    if (c.want) {
      ASSERT_TRUE(got) << c.value << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.value;
    } else {
      EXPECT_FALSE(got) << c.value;
    }
  }
  EXPECT_FALSE(IsProxy(WithProxy("")));
  EXPECT_FALSE(IsProxy(WithProxy("direct")));
  EXPECT_TRUE(IsProxy(WithProxy("system")));
  EXPECT_TRUE(IsProxy(WithProxy("http://h:1")));
  EXPECT_FALSE(IsProxy(Context::Background()));
}

TEST(NoProxyTest, Table) {
  struct Case {
    const char* list;
    const char* host;
    bool want;
  };
  const Case cases[] = {
      {"", "example.com", false},
      {"*", "example.com", true},
      {"example.com", "example.com", true},
      {"example.com", "www.example.com", true},
      {".example.com", "www.example.com", true},
      {"example.com", "badexample.com", false},
      {"localhost, 127.0.0.1", "127.0.0.1", true},
      {"localhost,127.0.0.1:8080", "127.0.0.1", true},
      {"[::1]", "::1", true},
      {"EXAMPLE.com", "www.Example.COM", true},
      {"other.org", "example.com", false},
  };
  for (const Case& c : cases) EXPECT_EQ(MatchesNoProxy(c.list, c.host), c.want) << c.list << " / " << c.host;
}

TEST_F(SystemProxyTest, SettingsInOrder) {
  struct Case {
    SystemProxySettings settings;
    const char* url;
    const char* want;
  };
  const Case cases[] = {
      {{}, "https://v.example.com/", ""},
      {{.socks = "10.0.0.1:1080", .http = "http://h:1"}, "http://v.example.com/", "socks5h://10.0.0.1:1080"},
      {{.socks = "socks5://10.0.0.1:1080"}, "https://v.example.com/", "socks5h://10.0.0.1:1080"},
      {{.http = "http://h:1", .https = "http://s:2"}, "http://v.example.com/", "http://h:1"},
      {{.http = "http://h:1", .https = "http://s:2"}, "https://v.example.com/", "http://s:2"},
      {{.http = "h:1"}, "https://v.example.com/", ""},
      {{.http = "h:1", .no_proxy = "example.com"}, "http://v.example.com/", ""},
      {{.http = "h:1", .no_proxy = "example.org"}, "http://v.example.com/", "http://h:1"},
  };
  for (const Case& c : cases) {
    Use(c.settings);
    auto got = ProxyFor(WithProxy("system"), c.url);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.url;
  }
}

TEST_F(SystemProxyTest, PacScriptComesFirst) {
  testing::TempDir dir;
  struct Case {
    const char* answer;
    const char* want;  // null: fails
  };
  const Case cases[] = {
      {"PROXY 10.0.0.1:8080; DIRECT", "http://10.0.0.1:8080"},
      {"SOCKS 10.0.0.1:1080", "socks5h://10.0.0.1:1080"},
      {"DIRECT", ""},
      {"PROXY", nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    const auto path = dir / ("p" + std::to_string(++n) + ".pac");
    testing::WriteFile(path, std::string("function FindProxyForURL(u, h) { return '") + c.answer + "'; }");
    Use({.pac_url = path.string(), .socks = "ignored:1", .http = "http://ignored:2"});
    auto got = ProxyFor(WithProxy("system"), "https://v.example.com/");
    if (c.want) {
      ASSERT_TRUE(got) << c.answer << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), "PAC 返回格式无法解析: PROXY");
    }
  }
}

TEST_F(SystemProxyTest, UnreadableSettingsMeanDirect) {
  testing::LogCapture logs;
  SetSystemProxyLoader([] { return Result<SystemProxySettings>(Fail(Error::New("no settings"))); });
  auto got = ProxyFor(WithProxy("system"), "https://v.example.com/");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "");
  auto r = logs.Find("系统代理获取失败");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->level, logging::Level::kWarn);
}

TEST_F(SystemProxyTest, EnvironmentSettings) {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                           "no_proxy", "NO_PROXY"}) {
    platform::SetEnv(name, "");
  }
  platform::SetEnv("HTTP_PROXY", "http://upper:1");
  platform::SetEnv("https_proxy", "http://lower:2");
  platform::SetEnv("all_proxy", "socks5://s:3");
  platform::SetEnv("no_proxy", "local.test");
  auto s = LoadEnvironmentProxySettings();
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, (SystemProxySettings{.socks = "socks5://s:3", .http = "http://upper:1", .https = "http://lower:2",
                                     .no_proxy = "local.test"}));
  for (const char* name : {"HTTP_PROXY", "https_proxy", "all_proxy", "no_proxy"}) platform::SetEnv(name, "");
}

// ---- real proxies from the distribution, started on loopback ----

// A proxy program running for the duration of a test.
class ProxyProcess {
 public:
  static std::optional<ProxyProcess> Start(std::vector<std::string> argv, uint16_t port) {
    auto proc = platform::Process::Start({.argv = std::move(argv), .pipe_stdout = false, .pipe_stderr = false});
    if (!proc) return std::nullopt;
    if (!testing::WaitForPort(port, std::chrono::seconds(10))) return std::nullopt;
    return ProxyProcess(std::move(*proc));
  }

 private:
  explicit ProxyProcess(platform::Process p) : proc_(std::move(p)) {}
  platform::Process proc_;  // its destructor ends the program
};

class RealProxyTest : public SystemProxyTest {
 protected:
  RealProxyTest()
      : origin_([](const testing::HttpRequest&) {
          testing::HttpResponse r;
          r.body = std::string(200000, 'm');
          return r;
        }) {}
  static bool Have(const char* program) { return platform::LookPath(program).has_value(); }

  testing::HttpTestServer origin_;
  testing::TempDir dir_;
};

TEST_F(RealProxyTest, DownloadThroughTinyproxy) {
  if (!Have("tinyproxy")) GTEST_SKIP() << "tinyproxy is not installed (./dev setup)";
  const uint16_t port = testing::PickFreePort();
  const auto conf = dir_ / "tinyproxy.conf";
  testing::WriteFile(conf, "Port " + std::to_string(port) +
                               "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\nMaxClients 8\nLogLevel Error\n"
                               "LogFile \"" + (dir_ / "tinyproxy.log").string() + "\"\n");
  auto proxy = ProxyProcess::Start({"tinyproxy", "-d", "-c", conf.string()}, port);
  ASSERT_TRUE(proxy) << "tinyproxy did not start";

  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(port);
  // The same proxy as a fixed value and as the system's PAC answer.
  const auto pac = dir_ / "proxy.pac";
  testing::WriteFile(pac, "function FindProxyForURL(u, h) { return 'PROXY 127.0.0.1:" + std::to_string(port) +
                              "; DIRECT'; }");
  Use({.pac_url = pac.string()});
  for (const std::string& value : {proxy_url, std::string("system")}) {
    Request req;
    req.url = origin_.URL("/video.mp4");
    auto got = Default().Fetch(WithProxy(value), req, 1 << 20);
    ASSERT_TRUE(got) << value << ": " << got.error().Text();
    EXPECT_EQ(got->second.size(), 200000u);
    // tinyproxy announces itself to the origin.
    EXPECT_NE(origin_.Requests().back().Header("Via").find("tinyproxy"), std::string::npos) << value;
  }
  // Without the proxy the origin sees no Via header.
  Request req;
  req.url = origin_.URL("/direct");
  ASSERT_TRUE(Default().Fetch(WithProxy("direct"), req, 1 << 20));
  EXPECT_FALSE(origin_.Requests().back().HasHeader("Via"));
}

TEST_F(RealProxyTest, DownloadThroughMicrosocks) {
  if (!Have("microsocks")) GTEST_SKIP() << "microsocks is not installed (./dev setup)";
  const uint16_t port = testing::PickFreePort();
  // Credentials make the proxy's part visible: without them it refuses.
  auto proxy = ProxyProcess::Start(
      {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-u", "corvida", "-P", "s3cret"}, port);
  ASSERT_TRUE(proxy) << "microsocks did not start";

  Request req;
  req.url = origin_.URL("/video.mp4");
  const std::string with_auth = "socks5://corvida:s3cret@127.0.0.1:" + std::to_string(port);
  auto got = Default().Fetch(WithProxy(with_auth), req, 1 << 20);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->second.size(), 200000u);
  const size_t served = origin_.Requests().size();

  auto refused = Default().Fetch(WithProxy("socks5://127.0.0.1:" + std::to_string(port)), req, 1 << 20);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errs::IsProxyError(refused.error())) << refused.error().Text();
  EXPECT_EQ(origin_.Requests().size(), served);
}

TEST_F(RealProxyTest, PacSocksAnswerThroughMicrosocks) {
  if (!Have("microsocks")) GTEST_SKIP() << "microsocks is not installed (./dev setup)";
  const uint16_t port = testing::PickFreePort();
  auto proxy = ProxyProcess::Start({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)}, port);
  ASSERT_TRUE(proxy) << "microsocks did not start";
  const auto pac = dir_ / "socks.pac";
  testing::WriteFile(pac, "function FindProxyForURL(u, h) { return 'SOCKS 127.0.0.1:" + std::to_string(port) + "'; }");
  Use({.pac_url = "file://" + pac.string()});
  EXPECT_EQ(*ProxyFor(WithProxy("system"), "http://v.example.com/"), "socks5h://127.0.0.1:" + std::to_string(port));
  Request req;
  req.url = origin_.URL("/v.mp4");
  auto got = Default().Fetch(WithProxy("system"), req, 1 << 20);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->second.size(), 200000u);
}

}  // namespace
}  // namespace corvida::net::httpx
