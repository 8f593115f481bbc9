// Runs the installed yt-dlp against pages served on 127.0.0.1. yt-dlp gets
// a private HOME and XDG folders (and "--ignore-config"), so no user
// configuration or cache is read, and it only ever sees loopback URLs.

#include <gtest/gtest.h>

#include <filesystem>

#include "core/records/client_codes.h"
#include "extract/ytdlp/client.h"
#include "platform/subprocess.h"
#include "support/http_test_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace corvida::extract::ytdlp {
namespace {

namespace fs = std::filesystem;
using testing::HttpRequest;
using testing::HttpResponse;

class YtDlpIntegration : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!platform::LookPath("yt-dlp") || !platform::LookPath("ffmpeg")) return;
    site_ = new testing::TempDir();
    const fs::path dir = site_->path();
    platform::ProcessOptions o;
    o.argv = {"ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=64x48:rate=10", "-f", "lavfi",
              "-i", "sine", "-t", "1", "-c:v", "libx264", "-c:a", "aac", "-shortest", (dir / "clip.mp4").string()};
    ASSERT_TRUE(platform::Run(Context(), o).value().status.ok());
    o.argv = {"ffmpeg", "-loglevel", "error", "-y", "-i", (dir / "clip.mp4").string(), "-c", "copy", "-f", "hls",
              "-hls_time", "1", "-hls_playlist_type", "vod", (dir / "index.m3u8").string()};
    ASSERT_TRUE(platform::Run(Context(), o).value().status.ok());
    testing::WriteFile(dir / "page.html",
                       "<html><head><title>Clip page</title></head><body><video src=\"clip.mp4\"></video></body></html>");
    testing::WriteFile(dir / "hls.html",
                       "<html><head><title>HLS page</title></head><body><video>"
                       "<source src=\"index.m3u8\" type=\"application/x-mpegURL\"></video></body></html>");
    testing::WriteFile(dir / "two.html",
                       "<html><head><title>Two clips</title></head><body><video src=\"clip.mp4\"></video>"
                       "<video src=\"index.m3u8\"></video></body></html>");
    testing::WriteFile(dir / "plain.html", "<html><head><title>Nothing</title></head><body>text</body></html>");
    server_ = new testing::HttpTestServer([dir](const HttpRequest& req) {
      HttpResponse r;
      std::string name = req.target.substr(1, req.target.find('?') - 1);
      const fs::path file = dir / name;
      if (name.empty() || name.find("..") != std::string::npos || !fs::is_regular_file(file)) {
        r.status = 404;
        return r;
      }
      r.body = testing::ReadFile(file);
      const std::string ext = file.extension().string();
      r.headers = {{"Content-Type", ext == ".html"   ? "text/html"
                                    : ext == ".m3u8" ? "application/vnd.apple.mpegurl"
                                    : ext == ".mp4"  ? "video/mp4"
                                                     : "video/mp2t"}};
      if (req.method == "HEAD") r.body.clear();
      return r;
    });
  }
  static void TearDownTestSuite() {
    delete server_;
    delete site_;
    server_ = nullptr;
    site_ = nullptr;
  }
  void SetUp() override {
    if (!server_) GTEST_SKIP() << "yt-dlp or ffmpeg missing";
  }

  Client Make() {
    ClientConfig c;
    c.env = {{"HOME", home_.path().string()},
             {"XDG_CONFIG_HOME", (home_ / "config").string()},
             {"XDG_CACHE_HOME", (home_ / "cache").string()},
             {"http_proxy", ""},
             {"https_proxy", ""},
             {"HTTP_PROXY", ""},
             {"HTTPS_PROXY", ""}};
    // A loaded CI machine can make yt-dlp's start-up slow.
    c.post_timeout = std::chrono::seconds(60);
    return Client(c);
  }

  static std::string URL(const std::string& path) { return server_->URL(path); }

  testing::TempDir home_;
  testing::LogCapture logs_;
  static inline testing::TempDir* site_ = nullptr;
  static inline testing::HttpTestServer* server_ = nullptr;
};

TEST_F(YtDlpIntegration, VideoTagPage) {
  auto post = Make().Post(Context(), URL("/page.html"), LocalOptions{"direct"});
  ASSERT_TRUE(post) << post.error().Text();
  ASSERT_EQ(post->Medias.size(), 1u);
  EXPECT_EQ(post->Medias[0].MediaType, "video");
  EXPECT_EQ(post->Medias[0].ResourceURL, URL("/clip.mp4"));
  EXPECT_EQ(post->Medias[0].Headers.count("User-Agent"), 1u);
  EXPECT_FALSE(post->ID.empty());
  EXPECT_EQ(post->Overseas, 0);
}

TEST_F(YtDlpIntegration, HlsSourcePage) {
  auto post = Make().Post(Context(), URL("/hls.html"), LocalOptions{"system"});
  ASSERT_TRUE(post) << post.error().Text();
  ASSERT_EQ(post->Medias.size(), 1u);
  EXPECT_EQ(post->Medias[0].MediaType, "video");
  EXPECT_EQ(post->Medias[0].ResourceURL, URL("/index.m3u8"));
}

TEST_F(YtDlpIntegration, PageTitleWithoutEntryNumber) {
  auto post = Make().Post(Context(), URL("/page.html"), LocalOptions{"direct"});
  ASSERT_TRUE(post) << post.error().Text();
  EXPECT_EQ(post->Title, "Clip page");  // yt-dlp itself says "Clip page (1)"
}

TEST_F(YtDlpIntegration, PageWithTwoVideosGivesBothMedias) {
  auto post = Make().Post(Context(), URL("/two.html"), LocalOptions{"direct"});
  ASSERT_TRUE(post) << post.error().Text();
  EXPECT_EQ(post->Title, "Two clips");
  ASSERT_EQ(post->Medias.size(), 2u);
  EXPECT_EQ(post->Medias[0].ResourceURL, URL("/clip.mp4"));
  EXPECT_EQ(post->Medias[1].ResourceURL, URL("/index.m3u8"));
}

TEST_F(YtDlpIntegration, FailuresSayWhatWentWrong) {
  const int closed = testing::PickFreePort();  // nothing listens there
  struct Case {
    std::string url;
    std::string_view code;
    nlohmann::json detail;
  } cases[] = {
      {URL("/plain.html"), codes::kNoMediaFound, nullptr},
      {URL("/missing.html"), codes::kServerError, 404},
      {"http://127.0.0.1:" + std::to_string(closed) + "/p.html", codes::kConnectionRefusedError,
       "127.0.0.1:" + std::to_string(closed)},
  };
  for (const auto& c : cases) {
    auto post = Make().Post(Context(), c.url, LocalOptions{"direct"});
    ASSERT_FALSE(post) << c.url;
    const JSError* js = post.error().FindJS();
    ASSERT_NE(js, nullptr) << c.url;
    EXPECT_EQ(js->ClientCode, c.code) << c.url << ": " << post.error().Text();
    EXPECT_EQ(js->Detail, c.detail) << c.url;
    EXPECT_FALSE(js->NeedCookie) << c.url;
  }
}

TEST_F(YtDlpIntegration, CancelledContextEndsTheRun) {
  auto [ctx, cancel] = Context::WithCancel(Context());
  cancel.Cancel();
  auto post = Make().Post(ctx, URL("/page.html"), LocalOptions{"direct"});
  ASSERT_FALSE(post);
  EXPECT_EQ(post.error().FindJS()->ClientCode, codes::kExtractError);
}

}  // namespace
}  // namespace corvida::extract::ytdlp
