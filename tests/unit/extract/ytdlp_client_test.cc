#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "core/base64.h"
#include "core/contextx.h"
#include "core/records/client_codes.h"
#include "core/records/types.h"
#include "extract/ytdlp/client.h"
#include "support/log_capture.h"

namespace corvida::extract::ytdlp {
namespace {

using nlohmann::json;
using Argv = std::vector<std::string>;

bool Has(const Argv& a, const std::string& s) { return std::find(a.begin(), a.end(), s) != a.end(); }
// The argument after `flag`, or nothing.
std::optional<std::string> After(const Argv& a, const std::string& flag) {
  auto it = std::find(a.begin(), a.end(), flag);
  if (it == a.end() || it + 1 == a.end()) return std::nullopt;
  return *(it + 1);
}

TEST(YtDlpCommand, PostProxyRules) {
  const Executables exe;
  struct Case {
    const char* proxy;
    std::optional<std::string> arg;  // nothing: no "--proxy"
  } cases[] = {{"direct", ""}, {"system", std::nullopt}, {"", ""}, {"http://127.0.0.1:8080", "http://127.0.0.1:8080"}};
  for (const auto& c : cases) {
    Argv a = BuildPostCmd(exe, "", c.proxy, "https://example.com/v");
    EXPECT_EQ(After(a, "--proxy"), c.arg) << c.proxy;
    EXPECT_EQ(a[a.size() - 2], "--");
    EXPECT_EQ(a.back(), "https://example.com/v");
  }
}

TEST(YtDlpCommand, PlaylistCommandsHaveNoProxyForDirectOrSystem) {
  const Executables exe;
  for (const char* proxy : {"direct", "system"}) {
    EXPECT_FALSE(Has(BuildPlayListCmd(exe, proxy, 1, 5, "https://e.com/l"), "--proxy")) << proxy;
    EXPECT_FALSE(Has(BuildSimplePlayListCmd(exe, proxy, 1, 30, "https://e.com/l"), "--proxy")) << proxy;
  }
  Argv a = BuildPlayListCmd(exe, "socks5://127.0.0.1:1080", 6, 10, "https://e.com/l");
  EXPECT_EQ(After(a, "--proxy"), "socks5://127.0.0.1:1080");
  EXPECT_EQ(After(a, "--playlist-start"), "6");
  EXPECT_EQ(After(a, "--playlist-end"), "10");
  EXPECT_TRUE(Has(a, "--yes-playlist"));
  EXPECT_FALSE(Has(a, "--flat-playlist"));
  Argv simple = BuildSimplePlayListCmd(exe, "direct", 1, 30, "https://e.com/l");
  EXPECT_EQ(simple[1], "--flat-playlist");
  EXPECT_EQ(simple.back(), "https://e.com/l");
}

TEST(YtDlpCommand, CookieFileReplacesYouTubeExtractorArgs) {
  Argv with = BuildPostCmd(Executables{}, "/tmp/x/ab_cookie.txt", "system", "https://e.com/v");
  EXPECT_TRUE(Has(with, "--cookies=/tmp/x/ab_cookie.txt"));
  EXPECT_FALSE(Has(with, "youtube:player-client=default,-web_safari"));
  Argv without = BuildPostCmd(Executables{}, "", "system", "https://e.com/v");
  EXPECT_TRUE(Has(without, "youtube:player-client=default,-web_safari"));
}

TEST(YtDlpCommand, DenoRuntimeOnlyWhenPresent) {
  EXPECT_FALSE(Has(BuildPostCmd(Executables{"yt-dlp", ""}, "", "system", "https://e.com/v"), "--js-runtimes"));
  Argv a = BuildPostCmd(Executables{"/t/yt-dlp", "/t/deno"}, "", "system", "https://e.com/v");
  EXPECT_EQ(a[0], "/t/yt-dlp");
  EXPECT_EQ(After(a, "--js-runtimes"), "deno:/t/deno");
}

TEST(YtDlpCommand, UrlBeginningWithDashStaysAURL) {
  for (const Argv& a : {BuildPostCmd(Executables{}, "", "direct", "-x --exec rm"),
                        BuildPlayListCmd(Executables{}, "direct", 1, 5, "-x --exec rm"),
                        BuildSimplePlayListCmd(Executables{}, "direct", 1, 30, "-x --exec rm")}) {
    ASSERT_GE(a.size(), 2u);
    EXPECT_EQ(a[a.size() - 2], "--");
    EXPECT_EQ(a.back(), "-x --exec rm");
  }
}

TEST(YtDlpCommand, LoggedCommandHidesProxyCredentials) {
  Argv a = BuildPostCmd(Executables{}, "", "http://user:s3cret@127.0.0.1:8080", "https://e.com/v");
  const std::string line = RedactCmd(a);
  EXPECT_EQ(line.find("s3cret"), std::string::npos);
  EXPECT_EQ(line.find("user"), std::string::npos);
  EXPECT_NE(line.find("http://127.0.0.1:8080"), std::string::npos);
}

TEST(YtDlpCommand, ExecutablesFromVersionedFolders) {
  auto e = FindExecutables("/nonexistent-root", "2025.01.01", "2.0.0");
  EXPECT_EQ(e.YtDlp, "yt-dlp");
  EXPECT_EQ(e.Deno, "");
  EXPECT_EQ(GetBinPathV2("/r", "1"), std::filesystem::path("/r/tools/yt-dlp/1/yt-dlp"));
  EXPECT_EQ(GetDenoBinPath("/r", "2"), std::filesystem::path("/r/tools/deno/2/deno"));
}

TEST(YtDlpErrors, HandlerOutputErrorTable) {
  struct Case {
    const char* line;
    const char* code;
    int detail;  // 0: none
    bool need_cookie;
  } cases[] = {
      {"ERROR: Unsupported URL: http://127.0.0.1/x", "noMediaFound", 0, false},
      {"ERROR: [instagram] x: use --cookies-from-browser or --cookies", "extractError", 0, true},
      {"ERROR: Unable to download webpage: Connection timed out", "connectTimeoutError", 0, false},
      {"ERROR: unable to download video data: HTTP Error 403: Forbidden", "serverError", 403, true},
      {"ERROR: HTTP Error 404: Not Found", "serverError", 404, false},
      {"ERROR: HTTP Error 429: Too many requests", "serverError", 429, false},
      {"ERROR: [generic] None: Unable to download webpage: HTTP Error 404: File not found (caused by <HTTPError 404: "
       "'File not found'>); please report this issue on  https://github.com/yt-dlp/yt-dlp/issues?q= ",
       "serverError", 404, false},
      {"ERROR: [generic] None: Unable to download webpage: HTTP Error 500: Internal Server Error", "serverError", 500,
       false},
      {"ERROR: [generic] None: Unable to download webpage: <urlopen error [Errno 111] Connection refused> (caused by "
       "URLError(ConnectionRefusedError(111, 'Connection refused')))",
       "connectionRefusedError", 0, false},
      {"ERROR: [generic] None: Unable to download webpage: <urlopen error [Errno -2] Name or service not known>",
       "hostNotFoundError", 0, false},
      {"ERROR: SSL handshake error", "sslHandshakeError", 0, false},
      {"ERROR: Unable to connect to Proxy", "proxyError", 0, false},
      {"ERROR: TransportError: boom", "networkError", 0, false},
      {"ERROR: There is no video in this post", "noMediaFound", 0, false},
      {"ERROR: This channel does not have a videos tab", "noMediaFound", 0, false},
      {"ERROR: something new", "extractError", 0, false},
  };
  for (const auto& c : cases) {
    auto [err, line] = HandlerOutputError(c.line);
    EXPECT_EQ(err.ClientCode, c.code) << c.line;
    EXPECT_EQ(err.NeedCookie, c.need_cookie) << c.line;
    if (c.detail) {
      EXPECT_EQ(err.Detail, c.detail) << c.line;
    } else {
      EXPECT_TRUE(err.Detail.is_null()) << c.line;
    }
    EXPECT_EQ(line, c.line);
  }
  auto [first, line] = ParseYtDlpError("null\nWARNING: x\nERROR: HTTP Error 404: Not Found\nERROR: Unsupported URL: y\n");
  EXPECT_EQ(first.Detail, 404);
  EXPECT_EQ(ParseYtDlpError("no error line").first.ClientCode, "extractError");

  // Host and connection failures name the page's address.
  EXPECT_EQ(ParseYtDlpError("ERROR: x: [Errno 111] Connection refused", "http://127.0.0.1:1/p").first.Detail,
            "127.0.0.1:1");
  EXPECT_EQ(ParseYtDlpError("ERROR: x: Connection refused", "https://a.example/p").first.Detail, "a.example:443");
  EXPECT_EQ(ParseYtDlpError("ERROR: x: Name or service not known", "http://nosuch.invalid:8080/p").first.Detail,
            "nosuch.invalid");
}

// A stand-in for yt-dlp: answers from a function of the command line.
class FakeRunner {
 public:
  using Answer = std::function<platform::RunResult(const Argv&)>;
  explicit FakeRunner(Answer a) : answer_(std::move(a)) {}
  Runner AsRunner() {
    return [this](const Context&, const platform::ProcessOptions& o) -> Result<platform::RunResult> {
      {
        std::lock_guard lk(mu_);
        calls_.push_back(o.argv);
      }
      return answer_(o.argv);
    };
  }
  std::vector<Argv> Calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }

 private:
  Answer answer_;
  std::mutex mu_;
  std::vector<Argv> calls_;
};

ClientConfig Cfg(Runner r) {
  ClientConfig c;
  c.run = std::move(r);
  return c;
}

platform::RunResult Ok(const json& j) { return {{0, false}, j.dump(), ""}; }
platform::RunResult Err(const std::string& stderr_text) { return {{1, false}, "", stderr_text}; }

json FlatEntries(int n) {
  json entries = json::array();
  for (int i = 0; i < n; ++i) {
    entries.push_back({{"id", "v" + std::to_string(i)}, {"url", "https://www.youtube.com/watch?v=" + std::to_string(i)},
                       {"title", "t"}, {"duration", 3}});
  }
  return {{"id", "chan"}, {"uploader_id", "@chan"}, {"entries", entries}};
}

types::Cursor DecodeCursor(const std::string& text) {
  auto raw = base64::DecodeStd(text);
  EXPECT_TRUE(raw.has_value());
  return json::parse(raw.value_or("{}")).get<types::Cursor>();
}

TEST(YtDlpClient, FlatListingCursorAfterFullPage) {
  testing::LogCapture logs;
  for (int n : {30, 29}) {
    FakeRunner fake([n](const Argv&) { return Ok(FlatEntries(n)); });
    Client client(Cfg(fake.AsRunner()));
    auto pl = client.PlayList(Context(), "https://www.youtube.com/@chan/videos", "", LocalOptions{});
    ASSERT_TRUE(pl) << pl.error().Text();
    EXPECT_EQ(pl->Posts.size(), static_cast<size_t>(n));
    ASSERT_TRUE(pl->Profile);
    EXPECT_EQ(pl->Profile->Username, "@chan");
    EXPECT_EQ(pl->Overseas, 1);
    EXPECT_EQ(pl->Posts[0].Medias[0].MediaType, "video");
    EXPECT_EQ(pl->Posts[0].Medias[0].ResourceURLType, "post");
    EXPECT_EQ(pl->Posts[0].Medias[0].PreviewURL, "https://i.ytimg.com/vi/v0/maxresdefault.jpg");
    if (n == 30) {
      EXPECT_TRUE(pl->HasMore);
      auto c = DecodeCursor(pl->NextCursor);
      EXPECT_EQ(c.Index, 31);
      EXPECT_EQ(c.LastExtractor, "local");
    } else {
      EXPECT_FALSE(pl->HasMore);
      EXPECT_EQ(pl->NextCursor, "");
    }
    auto calls = fake.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(After(calls[0], "--playlist-start"), "1");
    EXPECT_EQ(After(calls[0], "--playlist-end"), "30");
  }
}

TEST(YtDlpClient, CursorGivesStartIndex) {
  testing::LogCapture logs;
  FakeRunner fake([](const Argv&) { return Ok(FlatEntries(30)); });
  Client client(Cfg(fake.AsRunner()));
  auto pl = client.PlayList(Context(), "https://www.youtube.com/@chan/videos", EncodeCursor(31), LocalOptions{});
  ASSERT_TRUE(pl);
  EXPECT_EQ(After(fake.Calls()[0], "--playlist-start"), "31");
  EXPECT_EQ(DecodeCursor(pl->NextCursor).Index, 61);
}

TEST(YtDlpClient, CursorThatIsNotBase64JsonIsAnExtractError) {
  FakeRunner fake([](const Argv&) { return Ok(FlatEntries(1)); });
  Client client(Cfg(fake.AsRunner()));
  for (const std::string& cursor : std::vector<std::string>{"%%%not-base64", base64::EncodeStd("not json")}) {
    auto pl = client.PlayList(Context(), "https://www.youtube.com/@chan", cursor, LocalOptions{});
    ASSERT_FALSE(pl);
    ASSERT_NE(pl.error().FindJS(), nullptr);
    EXPECT_EQ(pl.error().FindJS()->ClientCode, "extractError");
  }
  EXPECT_TRUE(fake.Calls().empty());
}

// A cursor's index near the top of the integer range would overflow the
// page's range (start + page size): it is refused before any run, both
// kinds of listing.
TEST(YtDlpClient, CursorIndexBeyondAnyPlaylistIsRefused) {
  testing::LogCapture logs;
  FakeRunner fake([](const Argv&) { return Ok(FlatEntries(30)); });
  Client client(Cfg(fake.AsRunner()));
  for (const char* url : {"https://www.youtube.com/@chan/videos", "https://example.com/list"}) {
    for (int64_t index : {INT64_MAX, INT64_MAX - 5, Client::kMaxPlaylistIndex + 1}) {
      auto pl = client.PlayList(Context(), url, EncodeCursor(index), LocalOptions{});
      ASSERT_FALSE(pl) << url << " " << index;
      ASSERT_NE(pl.error().FindJS(), nullptr);
      EXPECT_EQ(pl.error().FindJS()->ClientCode, "extractError");
    }
  }
  EXPECT_TRUE(fake.Calls().empty());
  auto last = client.PlayList(Context(), "https://www.youtube.com/@chan/videos", EncodeCursor(Client::kMaxPlaylistIndex),
                              LocalOptions{});
  ASSERT_TRUE(last) << last.error().Text();
  EXPECT_EQ(After(fake.Calls()[0], "--playlist-start"), std::to_string(Client::kMaxPlaylistIndex));
}

// yt-dlp output nested beyond any real document is refused, not built.
TEST(YtDlpClient, DeeplyNestedOutputIsAnExtractError) {
  testing::LogCapture logs;
  const std::string deep = R"({"id":"x","title":"t","formats":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  FakeRunner fake([&](const Argv&) { return platform::RunResult{{0, false}, deep, ""}; });
  Client client(Cfg(fake.AsRunner()));
  auto post = client.Post(Context(), "https://example.com/v/1", LocalOptions{});
  ASSERT_FALSE(post);
}

TEST(YtDlpClient, VideosTabWithoutVideosRetriesShorts) {
  testing::LogCapture logs;
  FakeRunner fake([](const Argv& a) {
    if (a.back().ends_with("/videos")) return Err("ERROR: [youtube:tab] @chan: This channel does not have a videos tab\n");
    return Ok(FlatEntries(2));
  });
  Client client(Cfg(fake.AsRunner()));
  auto pl = client.PlayList(Context(), "https://www.youtube.com/@chan/videos", "", LocalOptions{});
  ASSERT_TRUE(pl) << pl.error().Text();
  auto calls = fake.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].back(), "https://www.youtube.com/@chan/shorts");
}

TEST(YtDlpClient, FlatListingFailedRunWithDocumentIsASuccess) {
  FakeRunner fake([](const Argv&) {
    auto r = Ok(FlatEntries(3));
    r.status.code = 1;
    r.err = "ERROR: [youtube] v9: Private video\n";
    return r;
  });
  Client client(Cfg(fake.AsRunner()));
  auto pl = client.PlayList(Context(), "https://www.youtube.com/playlist?list=1", "", LocalOptions{});
  ASSERT_TRUE(pl) << pl.error().Text();
  EXPECT_EQ(pl->Posts.size(), 3u);
}

TEST(YtDlpClient, RangeExtractionRunsSixWorkersInOrder) {
  testing::LogCapture logs;
  FakeRunner fake([](const Argv& a) {
    const int from = std::stoi(*After(a, "--playlist-start"));
    json entries = json::array();
    for (int i = from; i < from + 5; ++i) {
      entries.push_back({{"id", std::to_string(i)}, {"url", "https://m.example.com/" + std::to_string(i) + ".mp4"},
                         {"ext", "mp4"}});
    }
    return Ok({{"id", "list"}, {"title", "My list"}, {"entries", entries}});
  });
  Client client(Cfg(fake.AsRunner()));
  auto pl = client.PlayList(Context(), "https://example.com/list", "", LocalOptions{});
  ASSERT_TRUE(pl) << pl.error().Text();
  ASSERT_EQ(pl->Posts.size(), 30u);
  for (int i = 0; i < 30; ++i) EXPECT_EQ(pl->Posts[static_cast<size_t>(i)].ID, std::to_string(i + 1));
  EXPECT_EQ(pl->Profile->Username, "My list");
  EXPECT_EQ(DecodeCursor(pl->NextCursor).Index, 31);
  EXPECT_EQ(fake.Calls().size(), 6u);
}

TEST(YtDlpClient, RangeWorkerFailureIsReturned) {
  testing::LogCapture logs;
  FakeRunner fake([](const Argv& a) {
    if (*After(a, "--playlist-start") == "11") return platform::RunResult{{1, false}, "null", "ERROR: HTTP Error 404: Not Found\n"};
    return Ok({{"id", "list"}, {"entries", json::array()}});
  });
  Client client(Cfg(fake.AsRunner()));
  auto pl = client.PlayList(Context(), "https://example.com/list", "", LocalOptions{});
  ASSERT_FALSE(pl);
  EXPECT_EQ(pl.error().FindJS()->ClientCode, "serverError");
  EXPECT_EQ(pl.error().FindJS()->Detail, 404);
}

TEST(YtDlpClient, PostMapsFailures) {
  struct Case {
    platform::RunResult answer;
    const char* code;
  } cases[] = {
      {{{1, false}, "", ""}, "extractError"},
      {{{1, false}, "null\n", "ERROR: Unsupported URL: https://e.com/x\n"}, "noMediaFound"},
      {{{0, false}, "garbage", ""}, "extractError"},
      {{{0, false}, R"({"title":"no id"})", ""}, "noMediaFound"},
      {{{0, false}, R"({"id":"1","formats":[]})", ""}, "noMediaFound"},
  };
  testing::LogCapture logs;
  for (const auto& c : cases) {
    FakeRunner fake([&](const Argv&) { return c.answer; });
    Client client(Cfg(fake.AsRunner()));
    auto post = client.Post(Context(), "https://e.com/x", LocalOptions{});
    ASSERT_FALSE(post) << c.code;
    EXPECT_EQ(post.error().FindJS()->ClientCode, c.code);
  }
}

TEST(YtDlpClient, OutdatedExtractorRunsTheHandlerBeforeTheFailureIsReturned) {
  struct Case {
    std::string url;
    std::string stderr_text;
    bool outdated;
  } cases[] = {
      {"https://e.com/x", "ERROR: [generic] x: Unable to extract title\n", true},
      {"https://www.youtube.com/watch?v=abc",
       "ERROR: [youtube] abc: Sign in to confirm you're not a bot. Use --cookies-from-browser or --cookies\n", true},
      {"https://www.youtube.com/watch?v=abc", "ERROR: [youtube] abc: HTTP Error 403: Forbidden\n", true},
      {"https://e.com/x", "ERROR: HTTP Error 403: Forbidden\n", false},  // not a known site: the page's own answer
      {"https://e.com/x", "ERROR: Unsupported URL: https://e.com/x\n", false},
      {"https://e.com/x", "ERROR: HTTP Error 404: Not Found\n", false},
  };
  testing::LogCapture logs;
  for (const Case& c : cases) {
    std::vector<std::string> seen;
    SetOutdatedExtractorHandler([&](const Context&, std::string_view url) {
      seen.emplace_back(url);
      return std::string("checked for a newer yt-dlp");
    });
    FakeRunner fake([&](const Argv&) { return Err(c.stderr_text); });
    Client client(Cfg(fake.AsRunner()));
    auto post = client.Post(Context(), c.url, LocalOptions{});
    SetOutdatedExtractorHandler(nullptr);
    ASSERT_FALSE(post) << c.stderr_text;
    EXPECT_EQ(post.error().Is(ErrExtractorOutdated()), c.outdated) << c.stderr_text;
    EXPECT_EQ(seen.size(), c.outdated ? 1u : 0u) << c.stderr_text;
    const std::string message = post.error().FindJS()->Message;
    EXPECT_EQ(message.find("checked for a newer yt-dlp") != std::string::npos, c.outdated) << message;
  }
}

TEST(YtDlpClient, PostTimeOutIsAnExtractErrorOverTheDeadline) {
  testing::LogCapture logs;
  ClientConfig c;
  c.post_timeout = std::chrono::milliseconds(20);
  c.run = [](const Context& ctx, const platform::ProcessOptions&) -> Result<platform::RunResult> {
    ctx.Wait();  // a yt-dlp that never finishes
    return Fail(ctx.Err());
  };
  auto post = Client(c).Post(Context(), "https://e.com/x", LocalOptions{});
  ASSERT_FALSE(post);
  ASSERT_NE(post.error().AsJS(), nullptr);
  EXPECT_EQ(post.error().AsJS()->ClientCode, "extractError");
  EXPECT_TRUE(post.error().Is(ErrDeadlineExceeded()));
}

TEST(YtDlpClient, PostPassesCookieFileAndFillsSite) {
  FakeRunner fake([](const Argv&) {
    return Ok({{"id", "1"}, {"description", "caption"}, {"url", "https://cdn.example.com/1.mp4"}, {"ext", "mp4"}});
  });
  Client client(Cfg(fake.AsRunner()));
  Context ctx = contextx::WithCookieFile(Context(), "/tmp/abc_cookie.txt");
  auto post = client.Post(ctx, "https://www.instagram.com/p/1", LocalOptions{"direct"});
  ASSERT_TRUE(post) << post.error().Text();
  EXPECT_EQ(post->Site, "instagram");
  EXPECT_EQ(post->Overseas, 1);
  EXPECT_EQ(post->Text, "caption");
  auto calls = fake.Calls();
  EXPECT_TRUE(Has(calls[0], "--cookies=/tmp/abc_cookie.txt"));
  EXPECT_EQ(After(calls[0], "--proxy"), "");
}

}  // namespace
}  // namespace corvida::extract::ytdlp
