#include "utils/proxy.h"

#include <string>

#include <gtest/gtest.h>

#include "core/contextx.h"

namespace corvida::utils {
namespace {

TEST(GetProxyTest, Table) {
  struct Case {
    const char* rule;
    const char* host;
    const char* port;
    const char* user;
    const char* password;
    const char* want;
  };
  const Case cases[] = {
      {"http", "127.0.0.1", "7890", "", "", "http://127.0.0.1:7890"},
      {"socks5", "proxy.lan", "1080", "", "", "socks5://proxy.lan:1080"},
      {"http", "proxy.lan", "8080", "alice", "s3cret", "http://alice:s3cret@proxy.lan:8080"},
      {"socks5", "proxy.lan", "1080", "", "pw", "socks5://:pw@proxy.lan:1080"},
      {"http", "proxy.lan", "8080", "bob", "", "http://bob:@proxy.lan:8080"},
      // Without escaping, "@" and ":" would move the host into the credentials.
      {"http", "proxy.lan", "8080", "a@b", "p:w@evil.example", "http://a%40b:p%3Aw%40evil.example@proxy.lan:8080"},
      {"http", "proxy.lan", "8080", "u/x", "p w", "http://u%2Fx:p%20w@proxy.lan:8080"},
      {"http", "::1", "8080", "", "", "http://[::1]:8080"},
      {"http", "[::1]", "8080", "", "", "http://[::1]:8080"},
      {"direct", "proxy.lan", "8080", "u", "p", "direct"},
      {"system", "proxy.lan", "8080", "", "", "system"},
      {"pac", "proxy.lan", "8080", "", "", "system"},
      {"", "", "", "", "", "system"},
      {"HTTP", "proxy.lan", "8080", "", "", "system"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetProxy(c.rule, c.host, c.port, c.user, c.password), c.want) << c.rule << " " << c.host;
  }
}

TEST(GetProxyTest, ContextsCarryTheValue) {
  const Context base = Context::Background();
  EXPECT_EQ(contextx::GetProxy(GetProxyContext(base, "socks5", "h", "1", "", "")), "socks5://h:1");
  EXPECT_EQ(contextx::GetProxy(GetDirectProxyContext(base)), "direct");
  // The child overrides, the parent keeps its own value.
  const Context parent = GetProxyContext(base, "http", "h", "2", "", "");
  const Context child = GetDirectProxyContext(parent);
  EXPECT_EQ(contextx::GetProxy(child), "direct");
  EXPECT_EQ(contextx::GetProxy(parent), "http://h:2");
}

TEST(NormalizePacPathTest, Table) {
  struct Case {
    const char* in;
    const char* want;  // null: fails
    const char* error;
  };
  const Case cases[] = {
      {"file:///home/u/proxy.pac", "/home/u/proxy.pac", ""},
      {"file:///home/u/my%20proxy.pac", "/home/u/my proxy.pac", ""},
      {"file:///etc/p.pac?x=1#frag", "/etc/p.pac", ""},
      {"file://relative/p.pac", "relative/p.pac", ""},
      {"/etc/proxy.pac", "/etc/proxy.pac", ""},
      {"proxy.pac", nullptr, "unsupported PAC path: proxy.pac"},
      {"http://wpad/wpad.dat", nullptr, "unsupported PAC path: http://wpad/wpad.dat"},
      {"", nullptr, "unsupported PAC path: "},
      {"file:///bad%zz.pac", nullptr, "parse \"file:///bad%zz.pac\": invalid URL escape \"%zz\""},
      {"file:///bad%2", nullptr, "parse \"file:///bad%2\": invalid URL escape \"%2\""},
  };
  for (const Case& c : cases) {
    Result<std::string> got = NormalizePacPath(c.in);
    if (c.want) {
      ASSERT_TRUE(got) << c.in << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().Text(), c.error) << c.in;
    }
  }
}

}  // namespace
}  // namespace corvida::utils
