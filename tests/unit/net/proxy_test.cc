#include "net/proxy.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/contextx.h"
#include "core/errs.h"
#include "net/http_client.h"
#include "net/pac.h"
#include "platform/desktop_proxy.h"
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
      // GNOME's ignore-hosts forms.
      {"*.example.com", "www.example.com", true},
      {"*.example.com", "example.com", false},
      {"127.0.0.0/8", "127.4.5.6", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"192.168.0.0/16", "192.168.7.1", true},
      {"192.168.0.0/16", "example.com", false},
      {"::1", "::1", true},
      {"::1", "[::1]", true},
      {"fd00::/8", "fd12::1", true},
      {"fd00::/8", "fe80::1", false},
      {"10.0.0.0/33", "10.0.0.1", false},
      {"10.1.2.3", "10.1.2.3", true},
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
  EXPECT_EQ(*s, (SystemProxySettings{.source = "environment", .socks = "socks5://s:3", .http = "http://upper:1", .https = "http://lower:2",
                                     .no_proxy = "local.test"}));
  for (const char* name : {"HTTP_PROXY", "https_proxy", "all_proxy", "no_proxy"}) platform::SetEnv(name, "");
}

// Clears every proxy variable; restores them when the scope ends.
class CleanProxyEnv {
 public:
  static constexpr const char* kNames[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                           "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
  CleanProxyEnv() {
    for (const char* n : kNames) {
      const char* v = std::getenv(n);
      saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(n);
    }
  }
  ~CleanProxyEnv() {
    for (const auto& [n, v] : saved_) {
      if (v) ::setenv(n, v->c_str(), 1);
      else ::unsetenv(n);
    }
  }

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST(EnvironmentProxyTest, Variants) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    SystemProxySettings want;
  };
  const Case cases[] = {
      {{}, {}},
      {{{"no_proxy", "a.test"}}, {.no_proxy = "a.test"}},
      {{{"http_proxy", "http://h:1"}}, {.source = "environment", .http = "http://h:1"}},
      {{{"HTTPS_PROXY", "http://s:2"}}, {.source = "environment", .https = "http://s:2"}},
      // Lower case wins over upper case.
      {{{"https_proxy", "http://low:2"}, {"HTTPS_PROXY", "http://up:2"}}, {.source = "environment", .https = "http://low:2"}},
      // all_proxy: a SOCKS proxy for everything, or the fall-back of both schemes.
      {{{"ALL_PROXY", "socks5://s:3"}}, {.source = "environment", .socks = "socks5://s:3"}},
      {{{"all_proxy", "http://a:4"}, {"http_proxy", "http://h:1"}},
       {.source = "environment", .http = "http://h:1", .https = "http://a:4"}},
      {{{"http_proxy", "http://h:1"}, {"NO_PROXY", "x.test,.y.test"}},
       {.source = "environment", .http = "http://h:1", .no_proxy = "x.test,.y.test"}},
  };
  for (const Case& c : cases) {
    CleanProxyEnv clean;
    for (auto [k, v] : c.env) ::setenv(k, v, 1);
    auto got = LoadEnvironmentProxySettings();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want) << (c.env.empty() ? "(none)" : c.env[0].first);
  }
}

// A stand-in for gsettings on PATH: "gsettings get SCHEMA KEY" prints the
// file "SCHEMA KEY" of its folder, or fails like a missing schema.
class FakeGsettings {
 public:
  FakeGsettings() {
    testing::WriteFile(dir_ / "gsettings",
                       "#!/bin/sh\n"
                       "[ \"$1\" = get ] || exit 2\n"
                       "f=\"" + dir_.path().string() + "/$2 $3\"\n"
                       "[ -f \"$f\" ] || { echo \"No such schema\" >&2; exit 1; }\n"
                       "cat \"$f\"\n");
    std::filesystem::permissions(dir_ / "gsettings", std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    saved_path_ = path ? path : "";
    platform::SetEnv("PATH", dir_.path().string() + ":/usr/bin:/bin");
    ForgetDesktopProxySettings();
  }
  ~FakeGsettings() {
    platform::SetEnv("PATH", saved_path_);
    ForgetDesktopProxySettings();
  }
  void Set(const std::string& schema_key, const std::string& value) { testing::WriteFile(dir_ / schema_key, value + "\n"); }
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  testing::TempDir dir_;
  std::string saved_path_;
};

TEST_F(SystemProxyTest, GnomeSettings) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> keys;
    SystemProxySettings want;
  };
  const std::string p = "org.gnome.system.proxy";
  const Case cases[] = {
      {{{"org.gnome.system.proxy mode", "'none'"}, {"org.gnome.system.proxy.http host", "'ignored'"}}, {}},
      {{{"org.gnome.system.proxy mode", "'auto'"}, {"org.gnome.system.proxy autoconfig-url", "'http://wpad.lan/proxy.pac'"}},
       {.source = "gnome", .pac_url = "http://wpad.lan/proxy.pac"}},
      {{{"org.gnome.system.proxy mode", "'auto'"}, {"org.gnome.system.proxy autoconfig-url", "''"}}, {}},
      {{{"org.gnome.system.proxy mode", "'manual'"},
        {"org.gnome.system.proxy.http host", "'web.lan'"},
        {"org.gnome.system.proxy.http port", "3128"},
        {"org.gnome.system.proxy.https host", "'sec.lan'"},
        {"org.gnome.system.proxy.https port", "3129"},
        {"org.gnome.system.proxy.socks host", "''"},
        {"org.gnome.system.proxy.socks port", "0"},
        {"org.gnome.system.proxy ignore-hosts", "['localhost', '127.0.0.0/8', '::1', '*.corp.lan']"}},
       {.source = "gnome", .http = "web.lan:3128", .https = "sec.lan:3129",
        .no_proxy = "localhost,127.0.0.0/8,::1,*.corp.lan"}},
      {{{"org.gnome.system.proxy mode", "'manual'"},
        {"org.gnome.system.proxy.http host", "''"},
        {"org.gnome.system.proxy.https host", "''"},
        {"org.gnome.system.proxy.socks host", "'fd00::7'"},
        {"org.gnome.system.proxy.socks port", "1080"},
        {"org.gnome.system.proxy ignore-hosts", "@as []"}},
       {.source = "gnome", .socks = "[fd00::7]:1080"}},
      {{}, {}},  // no such schema
  };
  for (const Case& c : cases) {
    FakeGsettings g;
    for (auto [k, v] : c.keys) g.Set(k, v);
    auto got = LoadDesktopProxySettings(Context::Background());
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want) << (c.keys.empty() ? "(none)" : c.keys.back().second);
  }
}

TEST_F(SystemProxyTest, GnomeAnswerThatCannotBeParsedFails) {
  FakeGsettings g;
  g.Set("org.gnome.system.proxy mode", "'manual'");
  g.Set("org.gnome.system.proxy.http host", "'h'");
  g.Set("org.gnome.system.proxy.http port", "lots");
  auto got = LoadDesktopProxySettings(Context::Background());
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Text().find("port"), std::string::npos) << got.error().Text();
}

TEST_F(SystemProxyTest, HangingGsettingsIsCutShort) {
  FakeGsettings g;
  testing::WriteFile(g.dir() / "gsettings", "#!/bin/sh\nexec sleep 600\n");
  auto got = platform::ReadDesktopProxy(Context::Background(), std::chrono::milliseconds(200));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrDeadlineExceeded())) << got.error().Text();
}

// The environment wins over GNOME; without it GNOME's PAC script decides.
TEST_F(SystemProxyTest, EnvironmentWinsThenGnomePacDecides) {
  CleanProxyEnv clean;
  FakeGsettings g;
  const auto pac = g.dir() / "corp.pac";
  testing::WriteFile(pac, "function FindProxyForURL(u, h) { return dnsDomainIs(h, '.example.com') ? 'PROXY 10.0.0.9:3128' : 'DIRECT'; }");
  g.Set("org.gnome.system.proxy mode", "'auto'");
  g.Set("org.gnome.system.proxy autoconfig-url", "'file://" + pac.string() + "'");
  SetSystemProxyLoader(nullptr);  // the real one

  ::setenv("https_proxy", "http://env.lan:8080", 1);
  auto s = LoadSystemProxySettings();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->source, "environment");
  auto got = ProxyFor(WithProxy("system"), "https://v.example.com/");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "http://env.lan:8080");

  ::unsetenv("https_proxy");
  s = LoadSystemProxySettings();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->source, "gnome");
  EXPECT_EQ(s->pac_url, "file://" + pac.string());
  got = ProxyFor(WithProxy("system"), "https://v.example.com/");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "http://10.0.0.9:3128");
  got = ProxyFor(WithProxy("system"), "https://elsewhere.org/");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "");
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
