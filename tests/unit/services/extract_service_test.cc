#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "core/events.h"
#include "core/records/client_codes.h"
#include "corvida/build_config.h"
#include "extract/ytdlp/client.h"
#include "platform/subprocess.h"
#include "services/extract_service.h"
#include "support/eventually.h"
#include "support/fake_api_server.h"
#include "support/http_test_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace corvida::services {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FakeApiServer;

// Collects the events of the bus.
class Events {
 public:
  explicit Events(EventBus& bus)
      : sub_(bus.Subscribe(std::string(ExtractService::kPostEvent), [this](std::string_view, const json& d) {
          std::lock_guard lk(mu_);
          events_.push_back(d);
        })) {}
  std::vector<json> All() {
    std::lock_guard lk(mu_);
    return events_;
  }
  // The events of `id`, once its "done" event arrived.
  std::vector<json> Of(const std::string& id) {
    std::vector<json> out;
    EXPECT_TRUE(testing::Eventually([&] {
      out.clear();
      for (const auto& e : All()) {
        if (e.value("taskID", "") == id) out.push_back(e);
      }
      return !out.empty() && out.back().value("done", false);
    }));
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<json> events_;
  Subscription sub_;
};

class ExtractServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!platform::LookPath("yt-dlp") || !platform::LookPath("ffmpeg")) return;
    site_ = new testing::TempDir();
    const fs::path dir = site_->path();
    platform::ProcessOptions o;
    o.argv = {"ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=64x48:rate=10",
              "-t", "1", "-c:v", "libx264", (dir / "clip.mp4").string()};
    ASSERT_TRUE(platform::Run(Context(), o).value().status.ok());
    testing::WriteFile(dir / "page.html", "<html><head><title>Clip</title></head><body><video src=\"clip.mp4\"></video></body></html>");
    testing::WriteFile(dir / "plain.html", "<html><head><title>Nothing</title></head><body>text</body></html>");
    origin_ = new testing::HttpTestServer([dir](const testing::HttpRequest& req) {
      testing::HttpResponse r;
      const std::string name = req.target.substr(1, req.target.find('?') - 1);
      if (name.empty() || name.find("..") != std::string::npos || !fs::is_regular_file(dir / name)) {
        r.status = 404;
        return r;
      }
      r.body = testing::ReadFile(dir / name);
      r.headers = {{"Content-Type", name.ends_with(".html") ? "text/html" : "video/mp4"}};
      return r;
    });
  }
  static void TearDownTestSuite() {
    delete origin_;
    delete site_;
    origin_ = nullptr;
    site_ = nullptr;
  }

  void SetUp() override {
    extract::ytdlp::ClientConfig yc;
    yc.env = {{"HOME", home_.path().string()},
              {"XDG_CONFIG_HOME", (home_ / "config").string()},
              {"XDG_CACHE_HOME", (home_ / "cache").string()}};
    yc.post_timeout = std::chrono::seconds(60);
    service_ = std::make_unique<ExtractService>(config_, kv_, manager_,
                                                std::make_shared<extract::ytdlp::Client>(yc));
    service_->Inject(WithEmitter(Context(), bus_), Api(api_.BaseURL()));
    service_->Register(bindings_);
    // The made-up hosts below must not be looked up; the probe's own tests turn it on.
    service_->SetDirectProbe(nullptr);
  }
  void TearDown() override {
    // Tasks hold the service: wait until every one has left the manager.
    EXPECT_TRUE(testing::Eventually([&] { return manager_.Size() == 0; }));
  }

  std::shared_ptr<net::Client> Api(const std::string& base) {
    net::ClientConfig c;
    c.base_api = base;
    c.wrenfetch_api = base;
    c.config_dir = tmp_.path();
    c.language = [] { return std::string("en-US"); };
    c.device_id = [] { return std::string("DEVICE"); };
    c.time_zone = [] { return std::string("UTC"); };
    c.signing_secret = build::kSigningSecret;
    return std::make_shared<net::Client>(c);
  }
  std::string Unreachable() { return "http://127.0.0.1:" + std::to_string(testing::PickFreePort()); }
  bool HaveTools() const { return origin_ != nullptr; }

  testing::TempDir tmp_;
  testing::TempDir home_;
  testing::LogCapture logs_;
  storage::ConfigStorage config_{storage::LocalStorage(tmp_ / "preferences.yaml")};
  storage::KVStorage kv_{storage::LocalStorage(tmp_ / "kv.json")};
  task::Manager manager_;
  std::shared_ptr<EventBus> bus_ = std::make_shared<EventBus>();
  Events events_{*bus_};
  FakeApiServer api_;
  shell::Bindings bindings_;
  std::unique_ptr<ExtractService> service_;
  static inline testing::TempDir* site_ = nullptr;
  static inline testing::HttpTestServer* origin_ = nullptr;
};

TEST_F(ExtractServiceTest, PostTaskFindsTheVideoWithYtDlp) {
  if (!HaveTools()) GTEST_SKIP() << "yt-dlp or ffmpeg missing";
  const std::string page = origin_->URL("/page.html");
  auto ids = bindings_.Call(Context(), "ExtractService.Post", json::array({json::array({page}), "single"}));
  ASSERT_TRUE(ids) << ids.error().Text();
  ASSERT_EQ(ids->size(), 1u);
  auto evs = events_.Of((*ids)[0].get<std::string>());
  ASSERT_EQ(evs.size(), 2u);
  ASSERT_TRUE(evs[0].contains("data")) << evs[0].dump();
  EXPECT_EQ(evs[0]["data"]["post_url"], page);
  EXPECT_EQ(evs[0]["data"]["medias"][0]["resource_url"], origin_->URL("/clip.mp4"));
  EXPECT_TRUE(evs[1]["done"].get<bool>());
  EXPECT_EQ(api_.Requests().size(), 0u);  // clientFirst: yt-dlp answered
}

TEST_F(ExtractServiceTest, DirectFileSkipsYtDlpAndPagesStillReachIt) {
  if (!HaveTools()) GTEST_SKIP() << "yt-dlp or ffmpeg missing";
  std::atomic<int> runs{0};
  extract::ytdlp::ClientConfig yc;
  yc.env = {{"HOME", home_.path().string()},
            {"XDG_CONFIG_HOME", (home_ / "config").string()},
            {"XDG_CACHE_HOME", (home_ / "cache").string()}};
  yc.post_timeout = std::chrono::seconds(60);
  yc.run = [&runs](const Context& c, const platform::ProcessOptions& o) {
    ++runs;
    return platform::Run(c, o);
  };
  ExtractService svc(config_, kv_, manager_, std::make_shared<extract::ytdlp::Client>(yc));
  svc.Inject(WithEmitter(Context(), bus_), Api(Unreachable()));

  auto direct = svc.Post(Context(), origin_->URL("/clip.mp4"), "cli", "");
  ASSERT_TRUE(direct) << direct.error().Text();
  EXPECT_EQ(runs.load(), 0);
  ASSERT_EQ(direct->Medias.size(), 1u);
  EXPECT_EQ(direct->Medias[0].MediaType, "video");
  EXPECT_EQ(direct->Medias[0].ResourceURL, origin_->URL("/clip.mp4"));
  EXPECT_EQ(direct->Medias[0].Variants.at(0).VideoFilesize, static_cast<int64_t>(fs::file_size(site_->path() / "clip.mp4")));
  EXPECT_EQ(direct->Title, "clip");

  auto page = svc.Post(Context(), origin_->URL("/page.html"), "cli", "");
  ASSERT_TRUE(page) << page.error().Text();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(page->Medias.at(0).ResourceURL, origin_->URL("/clip.mp4"));
}

TEST_F(ExtractServiceTest, PageWithoutMediaAndNoApiServiceSaysSo) {
  if (!HaveTools()) GTEST_SKIP() << "yt-dlp or ffmpeg missing";
  service_->Inject(WithEmitter(Context(), bus_), Api(Unreachable()));
  auto post = service_->Post(Context(), origin_->URL("/plain.html"), "cli", "");
  ASSERT_FALSE(post);
  ASSERT_NE(post.error().AsJS(), nullptr);
  EXPECT_EQ(post.error().AsJS()->ClientCode, codes::kNoMediaFound);
  EXPECT_FALSE(post.error().AsJS()->NeedCookie);
}

TEST_F(ExtractServiceTest, FailedTaskSendsErrorThenDone) {
  // The URL has no host: yt-dlp refuses it and so does the service.
  api_.SetResponse(std::string(FakeApiServer::kPostPath), 404, R"({"message":"not found","code":"NOT_FOUND"})");
  auto ids = service_->Post({"http://[::1]:1/x", "http://[::1]:1/y"}, "bulk");
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_NE(ids[0], ids[1]);
  for (const auto& id : ids) {
    auto evs = events_.Of(id);
    ASSERT_EQ(evs.size(), 2u);
    ASSERT_TRUE(evs[0].contains("error")) << evs[0].dump();
    EXPECT_NE(evs[0]["error"].get<std::string>().find("\"httpCode\":404"), std::string::npos);
  }
}

TEST_F(ExtractServiceTest, CancelEndsTheTask) {
  // The fake service stalls until the task is cancelled.
  api_.SetHandler(std::string(FakeApiServer::kPostPath), [](const testing::HttpRequest&) {
    testing::HttpResponse r;
    r.stream = [](testing::BodyStream& s) { s.Sleep(std::chrono::seconds(30)); };
    return r;
  });
  auto prefs = config_.GetPreferences();
  prefs.App.ExtractRule.RouteRules = {{{"post"}, {"stall.test"}, "serverOnly"}};
  ASSERT_TRUE(config_.SetPreferences(prefs));
  auto ids = service_->Post({"https://stall.test/v"}, "single");
  ASSERT_TRUE(testing::Eventually([&] { return !api_.Requests().empty(); }));
  ASSERT_TRUE(bindings_.Call(Context(), "ExtractService.Cancel", json::array({ids[0]})));
  auto evs = events_.Of(ids[0]);
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_TRUE(evs[0].contains("error"));
}

TEST_F(ExtractServiceTest, PlaylistAndKeysThroughBindings) {
  auto pl = bindings_.Call(Context(), "ExtractService.Playlist",
                           json::array({{{"url", "https://example.com/list"}, {"cursor", "server-token"}}}));
  ASSERT_TRUE(pl) << pl.error().Text();
  EXPECT_EQ((*pl)["next_cursor"], "server-token+");
  auto bad = bindings_.Call(Context(), "ExtractService.Playlist", json::array({{{"url", ""}}}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(shell::FormatError(bad.error())["clientCode"], "invalidParameterError");
  EXPECT_EQ(*bindings_.Call(Context(), "ExtractService.GetCookieKVKey", json::array({"https://youtu.be/x"})),
            "cookie_youtube");
  EXPECT_EQ(*bindings_.Call(Context(), "ExtractService.GetPostDeadKVKey", json::array({"a.com"})), "post_dead_a.com");
  EXPECT_EQ(*bindings_.Call(Context(), "ExtractService.GetPlaylistLocalExtractErrCountKVKey", json::array({"a.com"})),
            "playlist_local_extract_err_count_a.com");
}

TEST_F(ExtractServiceTest, SessionIDFromContext) {
  auto prefs = config_.GetPreferences();
  prefs.App.ExtractRule.RouteRules = {{{"post"}, {"example.com"}, "serverOnly"}};
  ASSERT_TRUE(config_.SetPreferences(prefs));
  auto post = service_->Post(ExtractService::ContextWithSessionID(Context(), "S-42"), "https://example.com/v", "cli", "");
  ASSERT_TRUE(post) << post.error().Text();
  EXPECT_EQ(api_.LastRequest(FakeApiServer::kPostPath)->Header("G-Session-ID"), "S-42");
}

}  // namespace
}  // namespace corvida::services
