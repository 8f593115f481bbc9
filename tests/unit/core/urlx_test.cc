/*
 * Checks URL splitting: host extraction, the division of a host into labels, the HTTP URL test,
 * and path and query access. ParseDomainParts answers with nothing when it cannot split a host,
 * while FullDomain separates a URL without a host, an empty success, from one that does not parse,
 * an error.
 */
#include "core/urlx.h"

#include <gtest/gtest.h>

namespace corvida::urlx {

// Has to stay outside the unnamed namespace: the comparison happens inside library templates,
// which find it by argument-dependent lookup in the namespace of DomainParts.
bool operator==(const DomainParts& a, const DomainParts& b) {
  return a.FullDomain == b.FullDomain && a.Subdomain == b.Subdomain && a.RootDomain == b.RootDomain &&
         a.SLD == b.SLD && a.TLD == b.TLD;
}

// GoogleTest finds this by the same kind of lookup and uses it to show the parts in a failure
// message instead of raw bytes.
void PrintTo(const DomainParts& p, std::ostream* os) {
  *os << "{" << p.FullDomain << ", " << p.Subdomain << ", " << p.RootDomain << ", " << p.SLD << ", "
      << p.TLD << "}";
}

namespace {

TEST(UrlxTest, ParseDomainParts) {
  struct Case {
    const char* url;
    std::optional<DomainParts> want;
  };
  const Case cases[] = {
      {"https://a.b.c.co.uk:8443/x", DomainParts{"a.b.c.co.uk", "c.co.uk", "co.uk", "co", "uk"}},
      {"https://www.youtube.com/watch?v=1#t",
       DomainParts{"www.youtube.com", "www.youtube.com", "youtube.com", "youtube", "com"}},
      {"http://example.com", DomainParts{"example.com", "example.com", "example.com", "example", "com"}},
      {"//m.Example.org/p", DomainParts{"m.Example.org", "m.Example.org", "Example.org", "Example", "org"}},
      {"http://user:pw@host.example.net:1/",
       DomainParts{"host.example.net", "host.example.net", "example.net", "example", "net"}},
      {"http://10.0.0.1:8080/", DomainParts{"10.0.0.1", "0.0.1", "0.1", "0", "1"}},
      {"http://localhost:8080/", std::nullopt},  // no dot
      {"http://[::1]:80/", std::nullopt},
      {"example.com/x", std::nullopt},  // a relative path: no host
      {"", std::nullopt},
      {"http://exa mple.com/", std::nullopt},  // does not parse
  };
  for (const Case& c : cases) EXPECT_EQ(ParseDomainParts(c.url), c.want) << c.url;
}

TEST(UrlxTest, FullDomain) {
  struct Case {
    const char* url;
    const char* want;
  };
  // Port, user info and IPv6 brackets are not part of the host, but its letter case is kept.
  const Case cases[] = {
      {"https://a.b.c.co.uk:8443/x", "a.b.c.co.uk"},
      {"http://localhost", "localhost"},
      {"http://[::1]:80/", "::1"},
      {"//cdn.example.com/a.mp4", "cdn.example.com"},
      {"HTTPS://Example.COM/", "Example.COM"},
      {"http://例子.测试/", "例子.测试"},
      {"example.com/x", ""},
      {"mailto:someone@example.com", ""},
      {"http:///x", ""},
      {"file:///etc/hosts", ""},
  };
  for (const Case& c : cases) {
    Result<std::string> got = FullDomain(c.url);
    ASSERT_TRUE(got) << c.url << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.url;
  }
}

TEST(UrlxTest, FullDomainReportsParseError) {
  // Port 99999 is above the limit of 65535. The error must quote the whole input; the cause after
  // it is left open.
  Result<std::string> got = FullDomain("http://example.com:99999/");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Text().starts_with("parse \"http://example.com:99999/\": ")) << got.error().Text();
}

TEST(UrlxTest, IsHTTPURL) {
  struct Case {
    const char* text;
    bool want;
  };
  // Both an http or https scheme, in either case, and a non-empty host are required. The
  // scheme-relative form is accepted without a scheme of its own.
  const Case cases[] = {
      {"https://example.com/x", true},
      {"http://example.com", true},
      {"HTTP://EXAMPLE.COM", true},
      {"//example.com/x", true},
      {"http://localhost:8080", true},
      {"", false},
      {"example.com/x", false},
      {"www.example.com", false},
      {"ftp://example.com/file", false},
      {"myapp://host/x", false},
      {"mailto:someone@example.com", false},
      {"javascript:alert(1)", false},
      {"http://", false},
      {"http:///x", false},
      {"http://exa mple.com", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsHTTPURL(c.text), c.want) << c.text;
}

TEST(UrlxParts, PathQueryAndValues) {
  auto u = Parse("https://Example.com/a/analyse/goto?j=true&x=%2F%20y+z");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Scheme, "https");
  EXPECT_EQ(u->Path, "/a/analyse/goto");
  EXPECT_EQ(QueryValue(u->RawQuery, "j"), "true");
  // Percent escapes are decoded and '+' becomes a space, so "%2F%20y+z" reads as "/ y z". A
  // missing key gives an empty string and cannot be told from an empty value.
  EXPECT_EQ(QueryValue(u->RawQuery, "x"), "/ y z");
  EXPECT_EQ(QueryValue(u->RawQuery, "missing"), "");
  EXPECT_EQ(QueryValue("a=%zz", "a"), "%zz") << "a broken escape stays as written";
  EXPECT_FALSE(Parse("no scheme/path"));
  // A URL without a path is given the root path.
  EXPECT_EQ(Parse("http://h")->Path, "/");
}

}  // namespace
}  // namespace corvida::urlx
