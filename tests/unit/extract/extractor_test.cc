/*
 * Drives Post and Playlist of the extractor against a scripted local extractor and a fake API
 * service, and checks which side is asked, how often, and whose answer or error comes back. Route
 * rules in the preferences choose the sides for a host; failure counts and dead marks in the
 * key-value store, a cookie, a playlist cursor or the local-only setting can change that choice.
 * SetUp wires both sides together, each test scripts the answers before its calls, and the call
 * counts on both sides then show the path taken.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "core/base64.h"
#include "core/contextx.h"
#include "core/errs.h"
#include "core/records/client_codes.h"
#include "corvida/build_config.h"
#include "extract/extractor.h"
#include "extract/ytdlp/client.h"
#include "support/fake_api_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace corvida::extract {
namespace {

namespace fs = std::filesystem;
using testing::FakeApiServer;

// The single media matters: a post without any counts as a failed extraction. The ID lets a test
// tell this answer from the service's.
garden::Post PostWithMedia(const std::string& url) {
  garden::Post p;
  p.ID = "local-1";
  p.Medias.push_back(garden::NewVideoMedia(url, ""));
  return p;
}

// A stand-in for yt-dlp that answers with a scripted result and records calls.
class FakeLocal : public LocalExtractor {
 public:
  Result<garden::Post> Post(const Context& ctx, std::string_view url, const LocalOptions&) override {
    std::lock_guard lk(mu_);
    ++posts;
    cookie_file = contextx::GetCookieFile(ctx);
    if (!cookie_file.empty()) {
      // The cookie file has to be read during the call, since it is deleted by the time the
      // extractor returns.
      cookie_text = testing::ReadFile(cookie_file);
      // The mask keeps only the nine read, write and execute bits, so the result can be compared
      // with a plain 0600.
      cookie_mode = static_cast<unsigned>(fs::status(cookie_file).permissions()) & 0777;
    }
    if (post_answer) return post_answer(url);
    // Without a script the call fails with the code that counts toward the dead mark, which the
    // tests on fallback and dead marks rely on.
    return Fail(NewJSError(codes::kExtractError));
  }
  Result<garden::Playlist> PlayList(const Context&, std::string_view url, std::string_view cursor,
                                    const LocalOptions&) override {
    std::lock_guard lk(mu_);
    ++playlists;
    last_url = std::string(url);
    last_cursor = std::string(cursor);
    if (playlist_answer) return playlist_answer(url);
    // Setting playlist_answer to nullptr brings this failure back in the middle of a test.
    return Fail(NewJSError(codes::kNoMediaFound));
  }

  std::function<Result<garden::Post>(std::string_view)> post_answer;
  std::function<Result<garden::Playlist>(std::string_view)> playlist_answer;
  // Guards the records while a call writes them. The tests read the fields without the lock, which
  // is fine only after the extractor call has returned.
  std::mutex mu_;
  int posts = 0;
  int playlists = 0;
  std::string cookie_file, cookie_text, last_url, last_cursor;
  unsigned cookie_mode = 0;
};

class ExtractorTest : public ::testing::Test {
 protected:
  // Must stay repeatable: one test calls it a second time to swap the unreachable service for the
  // fake one again.
  void SetUp() override {
    auto prefs = config_.GetPreferences();
    // Each rule holds targets, host parts and a strategy. Hosts that no rule names, such as
    // example.com, are tried locally first and then on the server.
    prefs.App.ExtractRule.RouteRules = {
        {{"post"}, {"douyin"}, "serverOnly"},
        {{"post"}, {"server-first.test"}, "serverFirst"},
        {{"post"}, {"client-only.test"}, "clientOnly"},
        {{"playlist"}, {"server-first.test"}, "serverFirst"},
    };
    ASSERT_TRUE(config_.SetPreferences(prefs));
    net::ClientConfig c;
    c.base_api = api_.BaseURL();
    c.wrenfetch_api = api_.BaseURL();
    c.config_dir = tmp_.path();
    c.language = [] { return std::string("en-US"); };
    c.device_id = [] { return std::string("DEVICE"); };
    c.time_zone = [] { return std::string("UTC"); };
    c.signing_secret = build::kSigningSecret;
    extractor_.SetAPI(std::make_shared<net::Client>(c));
    // The made-up hosts below must not be looked up (direct_test.cc covers the probe).
    extractor_.SetDirectProbe(nullptr);
  }

  // An API service on a port nothing listens on.
  void UseUnreachableService() {
    net::ClientConfig c;
    c.base_api = "http://127.0.0.1:" + std::to_string(testing::PickFreePort());
    c.wrenfetch_api = c.base_api;
    c.config_dir = tmp_.path();
    c.language = [] { return std::string("en-US"); };
    c.device_id = [] { return std::string("DEVICE"); };
    c.time_zone = [] { return std::string("UTC"); };
    extractor_.SetAPI(std::make_shared<net::Client>(c));
  }
  // Counts over the whole test, not since the last check, so the expected numbers add up from call
  // to call. Matching by prefix also counts targets that carry a query.
  size_t ApiCalls(std::string_view path) {
    size_t n = 0;
    for (const auto& r : api_.Requests()) {
      if (r.target.starts_with(path)) ++n;
    }
    return n;
  }
  static std::string Code(const Error& e) { return e.FindJS() ? e.FindJS()->ClientCode : std::string("<none>"); }

  // Members are built in declaration order and destroyed in reverse. The directory must come
  // before the storages that take paths in it, and the extractor last, after everything passed to
  // its constructor.
  testing::TempDir tmp_;
  testing::LogCapture logs_;
  storage::ConfigStorage config_{storage::LocalStorage(tmp_ / "preferences.yaml")};
  storage::KVStorage kv_{storage::LocalStorage(tmp_ / "kv.json")};
  std::shared_ptr<FakeLocal> local_ = std::make_shared<FakeLocal>();
  FakeApiServer api_;
  Extractor extractor_{config_, kv_, local_};
};

TEST_F(ExtractorTest, NoRuleTriesLocalThenServer) {
  auto post = extractor_.Post(Context(), "https://example.com/v/1", "single", "");
  ASSERT_TRUE(post) << post.error().Text();
  EXPECT_EQ(local_->posts, 1);
  // The unscripted local extractor has failed, so this one request is the fallback.
  EXPECT_EQ(ApiCalls(FakeApiServer::kPostPath), 1u);
  EXPECT_EQ(post->PostURL, "https://example.com/v/1");
  EXPECT_EQ(post->Site, "example");  // the API's answer
}

TEST_F(ExtractorTest, LocalSuccessNeedsNoServer) {
  local_->post_answer = [](std::string_view) { return PostWithMedia("https://cdn/1.mp4"); };
  auto post = extractor_.Post(Context(), "https://example.com/v/1", "single", "");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->ID, "local-1");
  EXPECT_EQ(ApiCalls(FakeApiServer::kPostPath), 0u);
}

TEST_F(ExtractorTest, DouyinPostIsServerOnlyWithTwoServerAttempts) {
  api_.SetResponse(std::string(FakeApiServer::kPostPath), 500, R"({"message":"boom","code":"INTERNAL"})");
  auto post = extractor_.Post(Context(), "https://www.douyin.com/video/1", "single", "");
  ASSERT_FALSE(post);
  // A server-only strategy names the server for both the first try and the fallback, so a failing
  // service is asked twice and the local extractor not at all.
  EXPECT_EQ(ApiCalls(FakeApiServer::kPostPath), 2u);
  EXPECT_EQ(local_->posts, 0);
}

TEST_F(ExtractorTest, ThreeLocalFailuresMarkTheDomainDead) {
  const std::string url = "https://flaky.test/v/1";
  for (int i = 0; i < 3; ++i) {
    // Each round adds one local failure and one API call, although the caller sees a success. The
    // third failure brings the count to 3 and sets the mark.
    ASSERT_TRUE(extractor_.Post(Context(), url, "single", ""));  // the server saves each one
  }
  EXPECT_EQ(local_->posts, 3);
  EXPECT_TRUE(kv_.Has(GetPostDeadKVKey("flaky.test")));
  EXPECT_EQ(kv_.GetInt(GetPostLocalExtractErrCountKVKey("flaky.test"), 0), 3);

  // Dead: local is skipped, the server answers.
  ASSERT_TRUE(extractor_.Post(Context(), url, "single", ""));
  EXPECT_EQ(local_->posts, 3);
  // Three fallbacks plus this direct call make 4, while the local count stays at 3.
  EXPECT_EQ(ApiCalls(FakeApiServer::kPostPath), 4u);

  // A later local success (forced by a cookie) clears the count but not the mark.
  local_->post_answer = [](std::string_view) { return PostWithMedia("https://cdn/1.mp4"); };
  // The cookie sends the call to the local extractor in spite of the mark, which raises its count
  // from 3 to 4.
  ASSERT_TRUE(extractor_.Post(Context(), url, "single", "sid=1"));
  EXPECT_EQ(local_->posts, 4);
  EXPECT_FALSE(kv_.Has(GetPostLocalExtractErrCountKVKey("flaky.test")));
  EXPECT_TRUE(kv_.Has(GetPostDeadKVKey("flaky.test")));
}

TEST_F(ExtractorTest, DeadMarkOnlyRedirectsToTheServer) {
  // Local alone: there is nothing to redirect to, so the mark changes nothing.
  ASSERT_TRUE(kv_.Set(GetPostDeadKVKey("client-only.test"), "1", kDeadTTL));
  local_->post_answer = [](std::string_view) { return PostWithMedia("https://cdn/1.mp4"); };
  ASSERT_TRUE(extractor_.Post(Context(), "https://client-only.test/v", "single", ""));
  EXPECT_EQ(local_->posts, 1);
  EXPECT_EQ(ApiCalls(FakeApiServer::kPostPath), 0u);
}

// Failures that lie with the page, the network or a missing sign-in say nothing about the
// extractor, so they must leave neither a count nor a mark. The last row uses the same code as a
// counted failure and differs only in NeedCookie.
TEST_F(ExtractorTest, OnlyABrokenExtractorCountsTowardTheDeadMark) {
  struct Case {
    const char* name;
    JSError err;
  } cases[] = {
      {"no media", NewJSError(codes::kNoMediaFound)},
      {"404", NewJSError(codes::kServerError).WithDetail(404)},
      {"403 sign-in", NewJSError(codes::kServerError).WithDetail(403).WithNeedCookie()},
      {"refused", NewJSError(codes::kConnectionRefusedError).WithDetail("127.0.0.1:1")},
      {"unknown host", NewJSError(codes::kHostNotFoundError).WithDetail("nosuch.invalid")},
      {"network", NewJSError(codes::kNetworkError)},
      {"cookie wall", NewJSError(codes::kExtractError).WithNeedCookie()},
  };
  for (const auto& c : cases) {
    // The lambda refers to the loop's current row, so it must be replaced before it is called
    // outside the loop, as happens below.
    local_->post_answer = [&](std::string_view) -> Result<garden::Post> { return Fail(c.err); };
    // Four rounds are one more than the three that would set the mark. The results are dropped
    // because only the stored keys matter.
    for (int i = 0; i < 4; ++i) (void)extractor_.Post(Context(), "https://good.test/v/404", "single", "");
    EXPECT_FALSE(kv_.Has(GetPostDeadKVKey("good.test"))) << c.name;
    EXPECT_FALSE(kv_.Has(GetPostLocalExtractErrCountKVKey("good.test"))) << c.name;
  }
  // The same host still goes to yt-dlp first.
  const int before = local_->posts;
  local_->post_answer = [](std::string_view) { return PostWithMedia("https://cdn/1.mp4"); };
  ASSERT_TRUE(extractor_.Post(Context(), "https://good.test/v/1", "single", ""));
  EXPECT_EQ(local_->posts, before + 1);
}

TEST_F(ExtractorTest, UnreachableServiceFallsBackToLocal) {
  UseUnreachableService();
  local_->post_answer = [](std::string_view) { return PostWithMedia("https://cdn/1.mp4"); };
  // A dead-marked host and a server-only host are still extracted here when
  // the service cannot be reached.
  ASSERT_TRUE(kv_.Set(GetPostDeadKVKey("marked.test"), "1", kDeadTTL));
  for (const char* url : {"https://marked.test/v/1", "https://www.douyin.com/video/1"}) {
    const int before = local_->posts;
    auto post = extractor_.Post(Context(), url, "single", "");
    ASSERT_TRUE(post) << url << ": " << post.error().Text();
    // Exactly one local run is expected for both hosts, although the mark and the server-only rule
    // would each keep the local extractor out while the service answers.
    EXPECT_EQ(local_->posts, before + 1) << url;
  }
  // When yt-dlp fails too, its error (about the page) is the one shown.
  local_->post_answer = [](std::string_view) -> Result<garden::Post> { return Fail(NewJSError(codes::kNoMediaFound)); };
  auto post = extractor_.Post(Context(), "https://marked.test/v/2", "single", "");
  ASSERT_FALSE(post);
  EXPECT_EQ(Code(post.error()), "noMediaFound");
}

TEST_F(ExtractorTest, LocalOnlySettingNeverAsksTheService) {
  auto prefs = config_.GetPreferences();
  prefs.General.ExtractLocalOnly = true;
  ASSERT_TRUE(config_.SetPreferences(prefs));
  // The key takes the full host, www included, while the route rule matches on the part "douyin"
  // alone. Both would lead to the server without the setting.
  ASSERT_TRUE(kv_.Set(GetPostDeadKVKey("www.douyin.com"), "1", kDeadTTL));
  local_->post_answer = [](std::string_view) -> Result<garden::Post> { return Fail(NewJSError(codes::kNoMediaFound)); };
  auto post = extractor_.Post(Context(), "https://www.douyin.com/video/1", "single", "");
  ASSERT_FALSE(post);
  EXPECT_EQ(Code(post.error()), "noMediaFound");
  EXPECT_EQ(local_->posts, 2);  // two local attempts, the dead mark ignored
  (void)extractor_.Playlist(Context(), {"https://server-first.test/list", ""});
  // This cursor belongs to the server, so it cannot be continued locally. The call has to fail
  // instead of breaking the setting, as the two zero counts confirm.
  auto server_cursor = extractor_.Playlist(Context(), {"https://example.com/list", "server-token"});
  EXPECT_FALSE(server_cursor);
  EXPECT_EQ(ApiCalls(FakeApiServer::kPostPath), 0u);
  EXPECT_EQ(ApiCalls(FakeApiServer::kPlaylistPath), 0u);
}

TEST_F(ExtractorTest, CookieForcesLocalOnlyThroughAPrivateTemporaryFile) {
  ASSERT_TRUE(kv_.Set(GetPostDeadKVKey("client-only.test"), "1", kDeadTTL));
  local_->post_answer = [](std::string_view) { return PostWithMedia("https://cdn/1.mp4"); };
  auto post = extractor_.Post(Context(), "https://client-only.test/v", "browser-extension", "sid=abc; a=b");
  ASSERT_TRUE(post) << post.error().Text();
  EXPECT_EQ(local_->posts, 1);
  EXPECT_EQ(ApiCalls(FakeApiServer::kPostPath), 0u);
  // These values were recorded inside the local call, while the file still existed; the check on
  // the deleted file looks at the state after it.
  EXPECT_EQ(local_->cookie_text, "sid=abc; a=b");
  EXPECT_EQ(local_->cookie_mode, 0600u);
  EXPECT_TRUE(local_->cookie_file.ends_with("_cookie.txt"));
  EXPECT_FALSE(fs::exists(local_->cookie_file));
  // After a success the cookie stays stored for later use, in contrast to the failing case in the
  // next test.
  EXPECT_EQ(kv_.Get(GetCookieKVKey("https://client-only.test/v")).value_or(""), "sid=abc; a=b");
}

TEST_F(ExtractorTest, FailedCookieIsMarkedNeededAndDropped) {
  local_->post_answer = [](std::string_view) -> Result<garden::Post> {
    return Fail(NewJSError(codes::kExtractError).WithNeedCookie());
  };
  auto post = extractor_.Post(Context(), "https://client-only.test/v", "single", "sid=bad");
  ASSERT_FALSE(post);
  ASSERT_NE(post.error().AsJS(), nullptr);
  EXPECT_TRUE(post.error().AsJS()->NeedCookie);
  // A cookie that did not help must not be kept, or later calls for the site would pick it up
  // again.
  EXPECT_FALSE(kv_.Has(GetCookieKVKey("https://client-only.test/v")));
  EXPECT_FALSE(fs::exists(local_->cookie_file));
}

// A server-first rule normally falls back to the local extractor, but a 403 ends the call: one
// request, no local run, and the status is handed on to the caller.
TEST_F(ExtractorTest, ServerForbiddenOnServerFirstReturnsAtOnce) {
  api_.SetResponse(std::string(FakeApiServer::kPostPath), 403, R"({"message":"forbidden","code":"FORBIDDEN"})");
  auto post = extractor_.Post(Context(), "https://server-first.test/v", "single", "");
  ASSERT_FALSE(post);
  ASSERT_NE(post.error().FindJS(), nullptr);
  EXPECT_EQ(post.error().FindJS()->HttpCode, 403);
  EXPECT_EQ(local_->posts, 0);
  EXPECT_EQ(ApiCalls(FakeApiServer::kPostPath), 1u);
}

TEST_F(ExtractorTest, EmptyMediasFromBothIsExtractError) {
  // The call itself succeeds, but with no medias it is treated as a failure, so the server is
  // asked next. Its 200 with an empty list fails in the same way.
  local_->post_answer = [](std::string_view) { return garden::Post{}; };
  api_.SetResponse(std::string(FakeApiServer::kPostPath), 200, R"({"id":"1","medias":[]})");
  auto post = extractor_.Post(Context(), "https://example.com/v", "single", "");
  ASSERT_FALSE(post);
  EXPECT_EQ(Code(post.error()), "extractError");
  EXPECT_EQ(local_->posts, 1);
  EXPECT_EQ(ApiCalls(FakeApiServer::kPostPath), 1u);
}

TEST_F(ExtractorTest, SessionFromContextReachesTheServer) {
  // The Douyin link is server-only here, so the request that should carry the header is certain to
  // be sent.
  auto post = extractor_.Post(ContextWithSessionID(Context(), "S-1"), "https://www.douyin.com/video/1", "cli", "");
  ASSERT_TRUE(post);
  EXPECT_EQ(api_.LastRequest(FakeApiServer::kPostPath)->Header("G-Session-ID"), "S-1");
}

TEST_F(ExtractorTest, BulkSceneWaitEndsWithTheContext) {
  // The semaphore is made with 0 and the context is cancelled before the call, so no second thread
  // is needed to end the wait. The zero local count shows that extraction never began.
  auto sem = task::NewFairSemaphore(0);
  Extractor bulk{config_, kv_, local_, sem};
  bulk.SetDirectProbe(nullptr);
  auto [ctx, cancel] = Context::WithCancel(Context());
  cancel.Cancel();
  auto post = bulk.Post(ctx, "https://example.com/v", "bulk", "");
  ASSERT_FALSE(post);
  EXPECT_EQ(local_->posts, 0);
}

TEST_F(ExtractorTest, UnreachableServiceKeepsTheLocalAnswer) {
  UseUnreachableService();
  local_->post_answer = [](std::string_view) -> Result<garden::Post> {
    return Fail(NewJSError(codes::kUnsupportedLink).WithNeedCookie());
  };
  auto post = extractor_.Post(Context(), "https://example.com/v", "cli", "");
  ASSERT_FALSE(post);
  // The service could not be reached, so its connection error would tell the user nothing about
  // the link. The local error is returned with its NeedCookie flag intact.
  EXPECT_EQ(Code(post.error()), "unsupportedLink");
  EXPECT_TRUE(post.error().AsJS()->NeedCookie);

  // A server that answers keeps its own error.
  SetUp();
  api_.SetResponse(std::string(FakeApiServer::kPostPath), 500, R"({"message":"boom","code":"INTERNAL"})");
  post = extractor_.Post(Context(), "https://example.com/v", "cli", "");
  ASSERT_FALSE(post);
  EXPECT_EQ(post.error().FindJS()->HttpCode, 500);
}

// The form of the cursor tells who issued it, and the next page must come from the same side,
// because neither can read the other's cursor.
TEST_F(ExtractorTest, PlaylistCursorChoosesTheExtractor) {
  local_->playlist_answer = [](std::string_view) {
    garden::Playlist pl;
    pl.Posts.push_back(PostWithMedia("https://cdn/1.mp4"));
    return pl;
  };
  // Not Base64 JSON: the server's cursor.
  auto server = extractor_.Playlist(Context(), {"https://example.com/list", "server-token"});
  ASSERT_TRUE(server) << server.error().Text();
  EXPECT_EQ(local_->playlists, 0);
  EXPECT_EQ(ApiCalls(FakeApiServer::kPlaylistPath), 1u);
  // A local cursor goes to the local extractor, even for a server-first site.
  auto local = extractor_.Playlist(Context(), {"https://server-first.test/list", ytdlp::EncodeCursor(31)});
  ASSERT_TRUE(local) << local.error().Text();
  EXPECT_EQ(local_->playlists, 1);
  EXPECT_EQ(local_->last_cursor, ytdlp::EncodeCursor(31));
  // Still 1 from the first call, so the local cursor took precedence over the server-first rule.
  EXPECT_EQ(ApiCalls(FakeApiServer::kPlaylistPath), 1u);
}

TEST_F(ExtractorTest, PlaylistFirstPageFallsBackAndAdjustsYouTubeURL) {
  // The 500 is set for the whole test. The first call does not notice it because the local
  // extractor succeeds; the second one runs into it.
  api_.SetResponse(std::string(FakeApiServer::kPlaylistPath), 500, "{}");
  local_->playlist_answer = [](std::string_view) {
    garden::Playlist pl;
    pl.Posts.push_back(PostWithMedia("https://cdn/1.mp4"));
    return pl;
  };
  auto pl = extractor_.Playlist(Context(), {"https://www.youtube.com/@chan", ""});
  ASSERT_TRUE(pl) << pl.error().Text();
  // The channel link is rewritten to its videos tab before it reaches the local extractor.
  EXPECT_EQ(local_->last_url, "https://www.youtube.com/@chan/videos");
  EXPECT_EQ(ApiCalls(FakeApiServer::kPlaylistPath), 0u);  // clientFirst: local succeeded

  local_->playlist_answer = nullptr;  // local fails: the server is asked, and its 500 is final
  auto failed = extractor_.Playlist(Context(), {"https://example.com/list", ""});
  ASSERT_FALSE(failed);
  EXPECT_EQ(ApiCalls(FakeApiServer::kPlaylistPath), 1u);
  // The log text means "extraction failed"; it must be written when both sides have given up.
  EXPECT_NE(logs_.Find("提取失败"), nullptr);
}

TEST_F(ExtractorTest, ThreeLocalPlaylistFailuresMarkTheDomainDead) {
  local_->playlist_answer = [](std::string_view) -> Result<garden::Playlist> {
    return Fail(NewJSError(codes::kExtractError));
  };
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(extractor_.Playlist(Context(), {"https://flaky.test/list", ""}));
  EXPECT_EQ(local_->playlists, 3);
  EXPECT_TRUE(kv_.Has(GetPlaylistDeadKVKey("flaky.test")));
  // Posts and playlists keep separate marks, so a host whose lists fail can still have its posts
  // extracted locally.
  EXPECT_FALSE(kv_.Has(GetPostDeadKVKey("flaky.test")));
  ASSERT_TRUE(extractor_.Playlist(Context(), {"https://flaky.test/list", ""}));
  EXPECT_EQ(local_->playlists, 3);
  // As with posts, three fallbacks and one direct call make 4, and the fourth round leaves the
  // local count at 3.
  EXPECT_EQ(ApiCalls(FakeApiServer::kPlaylistPath), 4u);
}

TEST_F(ExtractorTest, PlaylistEmptyUrlIsInvalidParameter) {
  auto pl = extractor_.Playlist(Context(), {"", ""});
  ASSERT_FALSE(pl);
  EXPECT_EQ(Code(pl.error()), "invalidParameterError");
  // The detail names the parameter that is wrong, so the caller can tell which one was missing.
  EXPECT_EQ(pl.error().FindJS()->Detail, "url");
}

TEST(ExtractKeys, Texts) {
  // A known site is keyed by its site ID, an unknown host by the host itself without the port. The
  // other keys take the domain exactly as it is passed in.
  EXPECT_EQ(GetCookieKVKey("https://www.youtube.com/watch?v=1"), "cookie_youtube");
  EXPECT_EQ(GetCookieKVKey("http://127.0.0.1:8080/page.html"), "cookie_127.0.0.1");
  EXPECT_EQ(GetPostDeadKVKey("a.com"), "post_dead_a.com");
  EXPECT_EQ(GetPostLocalExtractErrCountKVKey("a.com"), "post_local_extract_err_count_a.com");
  EXPECT_EQ(GetPlaylistDeadKVKey("a.com"), "playlist_dead_a.com");
  EXPECT_EQ(GetPlaylistLocalExtractErrCountKVKey("a.com"), "playlist_local_extract_err_count_a.com");
  Context ctx = ContextWithSessionID(Context(), "S");
  // Stops here on a null pointer, because the next line dereferences the value.
  ASSERT_NE(ctx.Value(kSessionIDKey), nullptr);
  EXPECT_EQ(*ctx.Value(kSessionIDKey), "S");
}

}  // namespace
}  // namespace corvida::extract
