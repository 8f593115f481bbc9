/*
 * Runs the corvida::net client against two in-process fake services and a temporary config
 * directory. The tests check the headers and signature of outgoing requests, the decoding of
 * answers, the mapping of failures to JSError fields, and the two cached documents on disk. Tests
 * build a client through the ClientTest fixture, call an endpoint, then read back what the fake
 * received or what landed in the config directory. The cache tests depend on order: files put
 * there before the client is constructed are what its constructor finds. Failure and PathOf let
 * one table drive five endpoints whose result types differ.
 */
#include "net/client.h"

#include <filesystem>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "core/errs.h"
#include "core/hash.h"
#include "core/records/client_codes.h"
#include "corvida/build_config.h"
#include "support/fake_api_server.h"
#include "support/temp_dir.h"

namespace corvida::net {
namespace {

using testing::FakeApiServer;
using testing::HttpRequest;
using testing::HttpResponse;

// Also the first part of the signed text, so a test that recomputes the footer must start from
// this same constant.
constexpr char kLink[] = "https://example.com/p/42";

// Holds one client and everything it talks to. Members are destroyed in reverse order of
// declaration, so client_ goes away while both fake services and the temporary directory still
// exist.
class ClientTest : public ::testing::Test {
 protected:
  // Returns a fresh, complete configuration by value. A test changes the one field it is about and
  // passes the result to Make, so the rest stays equal between tests.
  ClientConfig Config() {
    ClientConfig c;
    // The two services have different base URLs, which lets a test tell from the receiving fake
    // which host a call went to.
    c.base_api = api_.BaseURL();
    c.wrenfetch_api = wrenfetch_.BaseURL();
    c.config_dir = dir_.path() / "config";
    c.language = [] { return "zh-CN"; };
    c.device_id = [] { return "DEVICE-1"; };
    c.time_zone = [] { return "Asia/Shanghai"; };
    // The fake service checks signatures against this same build constant; any other secret is
    // answered with 403, as WrongSecretIsRefusedByTheService shows.
    c.signing_secret = build::kSigningSecret;
    return c;
  }
  // Replaces the client of an earlier Make. The old one is destroyed here, so a reference returned
  // before must not be used afterwards. The new client is constructed first, while the old one
  // still exists.
  Client& Make(ClientConfig c) {
    client_ = std::make_unique<Client>(std::move(c));
    return *client_;
  }
  Client& Make() { return Make(Config()); }

  // Both paths repeat the config_dir set in Config; they have to change together with it.
  std::filesystem::path ComponentsFile() const { return dir_.path() / "config" / "desktop.components.json"; }
  std::filesystem::path ExtensionsFile() const { return dir_.path() / "config" / "desktop.extensions.json"; }

  testing::TempDir dir_;
  FakeApiServer api_;
  FakeApiServer wrenfetch_;  // the second service: another host
  std::unique_ptr<Client> client_;
  Context ctx_ = Context::Background();
};

// A JSError in the chain (the failure of every endpoint has one first).
const JSError& JS(const Error& e) {
  const JSError* js = e.FindJS();
  EXPECT_NE(js, nullptr) << e.Text();
  static const JSError kNone;
  // The reference may point into the error chain, so callers keep the Error in a variable while
  // they read it. The static fallback gives a valid object after a failed expectation, and the
  // test goes on to report its other mismatches.
  return js ? *js : kNone;
}

// Sends two unlike calls per row, GetUserInfo and Post, and expects the same common headers on
// both.
TEST_F(ClientTest, CommonHeadersWithAndWithoutSession) {
  struct Case {
    std::vector<Option> opts;
    const char* session;   // null: header absent
    const char* language;
  };
  // An empty option value counts as not given: WithSessionID("") sends no header at all. In the
  // last row "ja" is set first and then replaced by "", so the language falls back to the
  // configured "zh-CN".
  const Case cases[] = {
      {{}, nullptr, "zh-CN"},
      {{WithSessionID("")}, nullptr, "zh-CN"},
      {{WithSessionID("s-1")}, "s-1", "zh-CN"},
      {{WithSessionID("s-1"), WithAcceptLanguage("en")}, "s-1", "en"},
      {{WithAcceptLanguage("ja"), WithAcceptLanguage("")}, nullptr, "zh-CN"},
  };
  Client& client = Make();
  for (const Case& c : cases) {
    // The options are applied in order, through the initializer-list overload.
    auto call = [&](auto&& fn) {
      // The length of a braced list is fixed in the source, hence one branch per count. The
      // default branch passes exactly two options, so a row with three needs a new branch.
      switch (c.opts.size()) {
        case 0: return fn({});
        case 1: return fn({c.opts[0]});
        default: return fn({c.opts[0], c.opts[1]});
      }
    };
    ASSERT_TRUE(call([&](Client::Options o) { return client.GetUserInfo(ctx_, o); }));
    ASSERT_TRUE(call([&](Client::Options o) { return client.Post(ctx_, kLink, "post", o); }));
    for (auto path : {FakeApiServer::kUserPath, FakeApiServer::kPostPath}) {
      auto req = api_.LastRequest(path);
      ASSERT_TRUE(req);
      EXPECT_EQ(req->Header("Accept-Language"), c.language) << path;
      EXPECT_EQ(req->Header("G-Timezone"), "Asia/Shanghai");
      EXPECT_EQ(req->Header("G-Device-Type"), "desktop");
      EXPECT_EQ(req->Header("G-Device-ID"), "DEVICE-1");
      EXPECT_EQ(req->Header("Origin"), api_.BaseURL());
      // Presence is tested apart from the value, since an absent header and an empty one must not
      // be confused.
      EXPECT_EQ(req->HasHeader("G-Session-ID"), c.session != nullptr) << path;
      if (c.session) {
        EXPECT_EQ(req->Header("G-Session-ID"), c.session);
      }
      // Holds for Post too, although its body is JSON.
      EXPECT_FALSE(req->HasHeader("Content-Type")) << path;
    }
  }
  // Only extraction calls are signed.
  EXPECT_FALSE(api_.LastRequest(FakeApiServer::kUserPath)->HasHeader("G-Footer"));
  EXPECT_TRUE(api_.LastRequest(FakeApiServer::kPostPath)->HasHeader("G-Footer"));
}

// Checks that the version header depends on the host a request goes to, not on the method called:
// ParseGotoURL sends it to the API host and omits it for the other one.
TEST_F(ClientTest, ApiVersionOnlyOnTheApiHost) {
  Client& client = Make();
  ASSERT_TRUE(client.GetDesktopConfig(ctx_));
  // The result is not looked at; the call is made for the request it leaves at the second service.
  client.GetDesktopComponents(ctx_);
  ASSERT_TRUE(client.ParseGotoURL(ctx_, api_.URL("/goto/a")));
  ASSERT_TRUE(client.ParseGotoURL(ctx_, wrenfetch_.URL("/goto/b")));

  EXPECT_EQ(api_.LastRequest(FakeApiServer::kConfigPath)->Header("G-Api-Version"), "2");
  auto components = wrenfetch_.LastRequest(FakeApiServer::kComponentsPath);
  ASSERT_TRUE(components);
  EXPECT_FALSE(components->HasHeader("G-Api-Version"));
  EXPECT_EQ(components->Header("G-Device-ID"), "DEVICE-1");

  auto goto_api = api_.LastRequest("/goto/a");
  ASSERT_TRUE(goto_api);
  EXPECT_EQ(goto_api->Header("G-Api-Version"), "2");
  auto goto_other = wrenfetch_.LastRequest("/goto/b");
  ASSERT_TRUE(goto_other);
  EXPECT_FALSE(goto_other->HasHeader("G-Api-Version"));
  // Goto requests carry none of the common headers.
  for (const HttpRequest& r : {*goto_api, *goto_other}) {
    EXPECT_FALSE(r.HasHeader("G-Device-ID"));
    EXPECT_FALSE(r.HasHeader("Origin"));
    EXPECT_FALSE(r.HasHeader("Accept-Language"));
  }
}

// Checks that the footer covers the language really sent, after any fallback, and not the one the
// caller passed.
TEST_F(ClientTest, FooterSignsTheLanguageSent) {
  // Pins the recipe: the four parts are joined in order with no separator, then hashed with MD5.
  EXPECT_EQ(Footer("a", "b", "c", "d"), hash::MD5Hex("abcd"));
  Client& client = Make();
  std::vector<std::string> footers;
  // For "" the header falls back to "zh-CN", so the signed text is the link, "zh-CN", the
  // timestamp and the secret. Signing the empty option instead would give another digest.
  for (const char* lang : {"en", "ja", ""}) {
    auto post = client.Post(ctx_, kLink, "bulk", {WithAcceptLanguage(lang)});
    ASSERT_TRUE(post) << post.error().Text();  // the fake service verified the signature
    auto req = api_.LastRequest(FakeApiServer::kPostPath);
    ASSERT_TRUE(req);
    const std::string sent_lang = req->Header("Accept-Language");
    EXPECT_EQ(sent_lang, *lang ? lang : "zh-CN");
    const std::string ts = req->Header("G-Timestamp");
    EXPECT_EQ(ts.find_first_not_of("0123456789"), std::string::npos);
    // A count of seconds has 10 digits today, one of milliseconds 13, so the length tells the two
    // units apart.
    EXPECT_GE(ts.size(), 13u);  // milliseconds since 1970
    EXPECT_EQ(req->Header("G-Footer"), hash::MD5Hex(std::string(kLink) + sent_lang + ts + build::kSigningSecret));
    footers.push_back(req->Header("G-Footer"));
  }
  EXPECT_NE(footers[0], footers[1]);
  EXPECT_NE(footers[1], footers[2]);

  auto body = nlohmann::json::parse(api_.LastRequest(FakeApiServer::kPostPath)->body);
  // Compares the whole object, so an extra field fails as well. The language and the signature
  // travel in headers, not in the body.
  EXPECT_EQ(body, (nlohmann::json{{"link", kLink}, {"scene", "bulk"}}));
  ASSERT_TRUE(client.PlayList(ctx_, kLink, "c1"));
  body = nlohmann::json::parse(api_.LastRequest(FakeApiServer::kPlaylistPath)->body);
  EXPECT_EQ(body, (nlohmann::json{{"link", kLink}, {"cursor", "c1"}}));
}

// Changes nothing but the secret, so the refusal can come only from the signature. HttpCode stays
// 0 when an error body cannot be decoded (see ErrorMapping), so 403 here also shows that the
// refusal was decoded.
TEST_F(ClientTest, WrongSecretIsRefusedByTheService) {
  ClientConfig c = Config();
  c.signing_secret = "0123456789";
  Client& client = Make(c);
  auto post = client.Post(ctx_, kLink, "post");
  ASSERT_FALSE(post);
  EXPECT_EQ(JS(post.error()).HttpCode, 403);
}

// Goes through each endpoint's success path, including fields whose JSON names differ from those
// of the records.
TEST_F(ClientTest, SuccessfulAnswersDecode) {
  Client& client = Make();
  auto post = client.Post(ctx_, kLink, "post");
  ASSERT_TRUE(post) << post.error().Text();
  EXPECT_EQ(post->PostURL, kLink);
  ASSERT_EQ(post->Medias.size(), 1u);
  ASSERT_EQ(post->Medias[0].Variants.size(), 1u);  // from "formats"
  EXPECT_EQ(post->Medias[0].Variants[0].QualityLabel, "HD");
  ASSERT_TRUE(post->Author);  // from "user"
  EXPECT_EQ(post->Author->Username, "alice");

  auto page = client.PlayList(ctx_, kLink, "c1");
  ASSERT_TRUE(page);
  // The expected cursor extends the one sent: "c1" becomes "c1+".
  EXPECT_EQ(page->NextCursor, "c1+");
  EXPECT_EQ(page->Posts.size(), 2u);

  auto config = client.GetDesktopConfig(ctx_);
  ASSERT_TRUE(config);
  // Decodes and encodes again, then compares with the full sample, so a sample field lost in
  // either direction shows up.
  EXPECT_EQ(nlohmann::json(*config), FakeApiServer::SampleDesktopConfig());

  auto user = client.GetUserInfo(ctx_);
  ASSERT_TRUE(user);
  EXPECT_EQ(nlohmann::json(*user), FakeApiServer::SampleUserInfo());

  // The link carries a query, while the expected PostURL is the path alone.
  auto goto_post = client.ParseGotoURL(ctx_, api_.URL("/goto/x?y=1"));
  ASSERT_TRUE(goto_post);
  EXPECT_EQ(goto_post->PostURL, "/goto/x");
}

// Names the endpoints so that tables and loops can choose one by value.
enum class Call { kPost, kPlayList, kConfig, kUser, kGoto };

// Reduces the different result types to a plain Error. Success gives an empty Error, which tests
// as false, so the callers' ASSERT_TRUE(err) also catches a call that should have failed and did
// not. The api argument matters to kGoto alone, which needs a full URL.
Error Failure(Client& client, const Context& ctx, Call call, const FakeApiServer& api) {
  switch (call) {
    case Call::kPost: { auto r = client.Post(ctx, kLink, "post"); return r ? Error() : r.error(); }
    case Call::kPlayList: { auto r = client.PlayList(ctx, kLink, ""); return r ? Error() : r.error(); }
    case Call::kConfig: { auto r = client.GetDesktopConfig(ctx); return r ? Error() : r.error(); }
    case Call::kUser: { auto r = client.GetUserInfo(ctx); return r ? Error() : r.error(); }
    case Call::kGoto: { auto r = client.ParseGotoURL(ctx, api.URL("/goto/z")); return r ? Error() : r.error(); }
  }
  return {};
}

// Gives the path on which a test installs its canned answer. It must agree with the request
// Failure makes: for kGoto both spell "/goto/z", and if one changed alone, the answer would be set
// on a path nobody asks for.
std::string PathOf(Call call) {
  switch (call) {
    case Call::kPost: return std::string(FakeApiServer::kPostPath);
    case Call::kPlayList: return std::string(FakeApiServer::kPlaylistPath);
    case Call::kConfig: return std::string(FakeApiServer::kConfigPath);
    case Call::kUser: return std::string(FakeApiServer::kUserPath);
    case Call::kGoto: return "/goto/z";
  }
  return "";
}

// Covers the three ways an answer can go wrong. An undecodable error body gives only a client
// code, a decodable one gives the service's status and code, and a 200 that does not decode gives
// a client code plus the decoder's error as Cause.
TEST_F(ClientTest, ErrorMapping) {
  struct Case {
    Call call;
    int status;
    const char* body;
    std::string_view client_code;
    int64_t http_code;
    const char* server_code;
    bool need_cookie;
    bool wraps_decoder_error;
  };
  const char* unsupported = R"({"message":"no such site","code":"UnsupportedURL","detail":{"k":1}})";
  const char* unknown = R"({"message":"sign in","code":"LoginRequired"})";
  // Take the kPost row with status 400: the service's "UnsupportedURL" becomes "unsupported_url",
  // ClientCode stays empty and HttpCode is 400. "LoginRequired" passes through unchanged.
  // NeedCookie is expected only for kPost and kPlayList with a decodable error. A 200 that does
  // not decode is kJsonParseError for kConfig and kUser, but kExtractError for kPost, kPlayList
  // and kGoto.
  const Case cases[] = {
      // Undecodable error bodies: the endpoint's bare code, no HTTP status.
      {Call::kPost, 500, "<html>oops</html>", codes::kExtractError, 0, "", false, false},
      {Call::kPlayList, 500, "oops", codes::kExtractError, 0, "", false, false},
      {Call::kConfig, 500, "<html>oops</html>", codes::kNetworkError, 0, "", false, false},
      {Call::kUser, 502, "", codes::kNetworkError, 0, "", false, false},
      {Call::kGoto, 500, "oops", codes::kNetworkError, 0, "", false, false},
      // Decodable error bodies: the service's record.
      {Call::kPost, 400, unsupported, "", 400, "unsupported_url", true, false},
      {Call::kPlayList, 422, R"({"message":"x","code":"ExtractFailed"})", "", 422, "extract_failed", true, false},
      {Call::kConfig, 401, unknown, "", 401, "LoginRequired", false, false},
      {Call::kUser, 401, unknown, "", 401, "LoginRequired", false, false},
      {Call::kGoto, 404, R"({"message":"gone","code":"ContentDeleted"})", "", 404, "content_deleted", false, false},
      // 200 answers that do not decode.
      {Call::kPost, 200, "not json", codes::kExtractError, 0, "", false, true},
      {Call::kPlayList, 200, R"({"posts":"x"})", codes::kExtractError, 0, "", false, true},
      {Call::kConfig, 200, R"({"latestVersion":5})", codes::kJsonParseError, 0, "", false, true},
      {Call::kUser, 200, "[", codes::kJsonParseError, 0, "", false, true},
      {Call::kGoto, 200, "nope", codes::kExtractError, 0, "", false, true},
  };
  Client& client = Make();
  for (const Case& c : cases) {
    SCOPED_TRACE(PathOf(c.call) + " " + std::to_string(c.status) + " " + c.body);
    // Starts each row from a reset fake, so the answer set for one row does not decide the next.
    api_.Reset();
    api_.SetResponse(PathOf(c.call), c.status, c.body);
    // Stays in a variable because js below refers into it.
    Error err = Failure(client, ctx_, c.call, api_);
    ASSERT_TRUE(err);
    const JSError& js = JS(err);
    EXPECT_EQ(js.ClientCode, c.client_code);
    EXPECT_EQ(js.HttpCode, c.http_code);
    EXPECT_EQ(js.ServerCode, c.server_code);
    EXPECT_EQ(js.NeedCookie, c.need_cookie);
    EXPECT_EQ(static_cast<bool>(js.Cause), c.wraps_decoder_error);
  }
  api_.Reset();
  api_.SetResponse(PathOf(Call::kPost), 400, unsupported);
  const Error failure = Failure(client, ctx_, Call::kPost, api_);
  const JSError& js = JS(failure);
  EXPECT_EQ(js.Message, "no such site");
  EXPECT_EQ(js.Detail, (nlohmann::json{{"k", 1}}));
}

// Points the client at a local port with no listener, so no HTTP answer ever arrives. Even the
// extraction calls must then report kNetworkError instead of kExtractError.
TEST_F(ClientTest, TransportFailuresAreNetworkErrors) {
  ClientConfig c = Config();
  c.base_api = "http://127.0.0.1:" + std::to_string(testing::PickFreePort());
  Client& client = Make(c);
  for (Call call : {Call::kPost, Call::kPlayList, Call::kConfig, Call::kUser}) {
    Error err = Failure(client, ctx_, call, api_);
    ASSERT_TRUE(err);
    EXPECT_EQ(JS(err).ClientCode, codes::kNetworkError) << PathOf(call);
    EXPECT_TRUE(JS(err).Cause) << "wraps the transport error";
  }
  // Called directly because Failure would build the goto URL from api_, which is up and would
  // answer.
  auto r = client.ParseGotoURL(ctx_, c.base_api + "/goto/z");
  ASSERT_FALSE(r);
  EXPECT_EQ(JS(r.error()).ClientCode, codes::kNetworkError);
}

// A time limit reached during extraction counts as an extraction failure, while the same limit on
// GetDesktopConfig is a network error.
TEST_F(ClientTest, ExtractionDeadlineIsAnExtractError) {
  ClientConfig c = Config();
  // Both limits are lowered, since the loop covers extraction calls as well as an ordinary one.
  c.extract_timeout = std::chrono::milliseconds(300);
  c.call_timeout = std::chrono::milliseconds(300);
  Client& client = Make(c);
  // Promises 10 body bytes and sends none for 30 seconds. The client's 300 ms limit therefore runs
  // out long before the fake is done.
  auto hang = [](const HttpRequest&) {
    HttpResponse r;
    r.stream_length = 10;
    r.stream = [](testing::BodyStream& out) { out.Sleep(std::chrono::seconds(30)); };
    return r;
  };
  for (Call call : {Call::kPost, Call::kPlayList, Call::kConfig}) {
    api_.SetHandler(PathOf(call), hang);
    Error err = Failure(client, ctx_, call, api_);
    ASSERT_TRUE(err);
    const bool extraction = call != Call::kConfig;
    EXPECT_EQ(JS(err).ClientCode, extraction ? codes::kExtractError : codes::kNetworkError) << PathOf(call);
    if (extraction) {
      EXPECT_TRUE(err.Is(ErrDeadlineExceeded()));
    }
  }
  // A caller that cancels is not an extraction failure.
  api_.SetHandler(PathOf(Call::kPost), hang);
  auto [ctx, cancel] = Context::WithCancel(ctx_);
  // The cancel may come before or during the call; the expected code is the same either way.
  // Joining before the checks keeps the thread from outliving the objects it captured by
  // reference.
  std::thread stopper([&] { cancel.Cancel(); });
  Error err = Failure(client, ctx, Call::kPost, api_);
  stopper.join();
  EXPECT_EQ(JS(err).ClientCode, codes::kNetworkError);
}

// No endpoint is called before the files are checked: constructing the client is enough to create
// them.
TEST_F(ClientTest, BuiltInDocumentsAreWrittenPrivately) {
  Client& client = Make();
  for (const auto& path : {ComponentsFile(), ExtensionsFile()}) {
    ASSERT_TRUE(std::filesystem::exists(path)) << path;
    // Owner read and write only, mode 0600. The mask keeps the nine permission bits and ignores
    // special ones such as set-user-ID.
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
        << path;
  }
  auto written = nlohmann::json::parse(testing::ReadFile(ComponentsFile()));
  for (const char* name : {"ffmpeg", "ffprobe", "ytDlp", "deno"}) {
    // Indexing a non-const JSON object adds a missing key as null, so this assertion has to come
    // before the lookups below.
    ASSERT_TRUE(written[name].is_object()) << name;
    EXPECT_FALSE(written[name].contains("linux")) << "the built-in list has no Linux artifacts";
    EXPECT_EQ(written[name]["windows"]["urls"].size(), 2u);
    EXPECT_EQ(written[name]["windows"]["hash"].get<std::string>().size(), 32u);
  }
  EXPECT_EQ(written["ffmpeg"]["version"], "8.0");
  EXPECT_EQ(written["ytDlp"]["version"], "651112");
  EXPECT_EQ(written["deno"]["version"], "2.6.7");

  ChromeExtensionsResp ext = client.GetDesktopExtensionsInfo();
  ASSERT_TRUE(ext.Chrome && ext.Edge);
  EXPECT_EQ(ext.Chrome->Version, "1.0.0");
  EXPECT_TRUE(ext.Chrome->URLs.empty());
  // Chrome extension IDs are 32 letters from a to p.
  EXPECT_EQ(ext.Chrome->ID.find_first_not_of("abcdefghijklmnop"), std::string::npos);
  EXPECT_EQ(ext.Chrome->ID.size(), 32u);
}

// Writes both files before Make, because the constructor would otherwise fill in the built-in
// documents. The versions differ from the built-in ones, 2.0.0 against 1.0.0 and 7.1 against 8.0,
// so a pass shows which source was used.
TEST_F(ClientTest, ExistingCachesAreUsed) {
  testing::WriteFile(ExtensionsFile(), R"({"chrome":{"id":"abc","version":"2.0.0","urls":[],"hash":"h","historyIds":["old"]},"edge":null})");
  testing::WriteFile(ComponentsFile(), R"({"ffmpeg":{"version":"7.1","linux":{"hash":"h","urls":["u"]}}})");
  ClientConfig c = Config();
  // With the second service unreachable, the components can come only from the file.
  c.wrenfetch_api = "http://127.0.0.1:" + std::to_string(testing::PickFreePort());  // offline
  Client& client = Make(c);
  ChromeExtensionsResp ext = client.GetDesktopExtensionsInfo();
  ASSERT_TRUE(ext.Chrome);
  EXPECT_EQ(ext.Chrome->Version, "2.0.0");
  EXPECT_FALSE(ext.Edge);
  DesktopComponentsResp comps = client.GetDesktopComponents(ctx_);
  ASSERT_TRUE(comps.FFmpeg);
  EXPECT_EQ(comps.FFmpeg->Version, "7.1");
  // The cached entry has a "linux" artifact alone, so this lookup succeeds where kComponentOSKey
  // is "linux".
  ASSERT_NE(comps.FFmpeg->ArtifactFor(kComponentOSKey), nullptr);
  EXPECT_EQ(comps.FFmpeg->ArtifactFor(kComponentOSKey)->URLs, std::vector<std::string>{"u"});
}

// Tries two kinds of damage: "{broken" is not JSON at all, while {"chrome": 5} is valid JSON of
// the wrong shape. The constructor must replace both, so the client that Make returns is not
// needed.
TEST_F(ClientTest, UndecodableCachesAreReplacedByTheBuiltInDocuments) {
  testing::WriteFile(ComponentsFile(), "{broken");
  testing::WriteFile(ExtensionsFile(), R"({"chrome": 5})");
  Make();
  const std::string components = testing::ReadFile(ComponentsFile());
  EXPECT_EQ(nlohmann::json::parse(components)["ffmpeg"]["version"], "8.0");
  EXPECT_EQ(nlohmann::json::parse(testing::ReadFile(ExtensionsFile()))["chrome"]["version"], "1.0.0");
}

TEST_F(ClientTest, ComponentsOfflineKeepTheCacheUntouched) {
  ClientConfig online = Config();
  {
    // Lives in its own block because the next Make destroys this client.
    Client& client = Make(online);
    DesktopComponentsResp got = client.GetDesktopComponents(ctx_);
    EXPECT_EQ(nlohmann::json(got), FakeApiServer::SampleComponents());
    ASSERT_TRUE(got.FFmpeg && got.FFmpeg->ArtifactFor("linux"));
  }
  // After a successful fetch the cache holds the service's answer in place of the built-in
  // document. This text is the reference for all later comparisons.
  const std::string cached = testing::ReadFile(ComponentsFile());
  EXPECT_EQ(nlohmann::json::parse(cached), FakeApiServer::SampleComponents());
  const auto mtime = std::filesystem::last_write_time(ComponentsFile());

  ClientConfig offline = Config();
  offline.wrenfetch_api = "http://127.0.0.1:" + std::to_string(testing::PickFreePort());
  Client& client = Make(offline);
  DesktopComponentsResp got = client.GetDesktopComponents(ctx_);
  EXPECT_EQ(nlohmann::json(got), FakeApiServer::SampleComponents());
  EXPECT_EQ(testing::ReadFile(ComponentsFile()), cached);
  // Equal bytes would not reveal a rewrite with the same content; the modification time can.
  EXPECT_EQ(std::filesystem::last_write_time(ComponentsFile()), mtime);

  // Error answers and undecodable ones change nothing either.
  ClientConfig failing = Config();
  Client& c2 = Make(failing);
  // One row fails by status, the other is a 200 whose body is not JSON. In both cases the caller
  // still gets the cached components.
  for (auto [status, body] : {std::pair{500, "down"}, std::pair{200, "{]"}}) {
    wrenfetch_.SetResponse(std::string(FakeApiServer::kComponentsPath), status, body);
    EXPECT_EQ(nlohmann::json(c2.GetDesktopComponents(ctx_)), FakeApiServer::SampleComponents());
  }
  EXPECT_EQ(testing::ReadFile(ComponentsFile()), cached);
}

}  // namespace
}  // namespace corvida::net
