// Pictures of posts fetched for the page: the host's headers go along, a
// picture is fetched once, the folder stays within its bound, and nothing
// that is not a picture is kept.

#include "net/thumbnail_cache.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/records/client_codes.h"
#include "platform/fs.h"
#include "support/origin_server.h"
#include "support/temp_dir.h"

namespace corvida::net {
namespace {

namespace fs = std::filesystem;

std::string Jpeg(size_t n, char fill = 'x') { return std::string("\xFF\xD8\xFF\xE0", 4) + std::string(n, fill); }

int64_t FolderBytes(const fs::path& dir) {
  int64_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) n += static_cast<int64_t>(e.file_size());
  return n;
}

class ThumbnailCacheTest : public ::testing::Test {
 protected:
  fs::path Dir() const { return tmp_ / "thumbnails"; }
  corvida::testing::TempDir tmp_;
  corvida::testing::OriginServer origin_;
};

TEST_F(ThumbnailCacheTest, FetchesOnceWithTheHostsHeaders) {
  const std::string body = Jpeg(1000);
  origin_.SetFile("/p/cover.jpg", body, "image/jpeg");
  ThumbnailCache cache(Dir());
  const std::map<std::string, std::string> headers{{"Referer", "https://site.test/post/1"}};
  for (int i = 0; i < 3; ++i) {
    auto t = cache.Get(Context::Background(), origin_.URL("/p/cover.jpg"), headers);
    ASSERT_TRUE(t) << t.error().Text();
    EXPECT_EQ(t->MimeType, "image/jpeg");
    EXPECT_TRUE(t->Bytes == body);
  }
  EXPECT_EQ(origin_.RequestCount("/p/cover.jpg"), 1) << "later pictures come from the folder";
  ASSERT_FALSE(origin_.Requests().empty());
  EXPECT_EQ(origin_.Requests().back().Header("Referer"), "https://site.test/post/1");
  auto t = cache.Get(Context::Background(), origin_.URL("/p/cover.jpg"), {});
  EXPECT_TRUE(ThumbnailCache::DataURL(*t).starts_with("data:image/jpeg;base64,/9j/4H"));
}

TEST_F(ThumbnailCacheTest, KeepsNothingThatIsNotAPictureFromTheRightPlace) {
  origin_.SetFile("/page.html", "<!doctype html><title>x</title>", "text/html");
  origin_.SetFile("/huge.jpg", Jpeg(8192), "image/jpeg");
  origin_.SetFile("/denied.jpg", Jpeg(10), "image/jpeg");
  origin_.SetFault("/denied.jpg", {.status = 403});
  ThumbnailCache cache(Dir(), {.max_bytes = 1 << 20, .max_image = 4096});
  struct Case {
    std::string url, code;
  } cases[] = {
      {"file:///etc/passwd", std::string(codes::kInvalidParameterError)},
      {"ftp://127.0.0.1/x.jpg", std::string(codes::kInvalidParameterError)},
      {origin_.URL("/missing.jpg"), std::string(codes::kNetworkError)},
      {origin_.URL("/denied.jpg"), std::string(codes::kNetworkError)},
      {origin_.URL("/huge.jpg"), std::string(codes::kNetworkError)},
      {origin_.URL("/page.html"), std::string(codes::kFileReadFileError)},
  };
  for (const auto& c : cases) {
    auto t = cache.Get(Context::Background(), c.url, {});
    ASSERT_FALSE(t) << c.url;
    ASSERT_TRUE(t.error().FindJS()) << c.url;
    EXPECT_EQ(t.error().FindJS()->ClientCode, c.code) << c.url;
  }
  EXPECT_TRUE(!fs::exists(Dir()) || fs::is_empty(Dir()));
}

TEST_F(ThumbnailCacheTest, TheFolderStaysWithinItsBoundAndKeepsWhatWasUsedLast) {
  ThumbnailCache cache(Dir(), {.max_bytes = 10'000, .max_image = 4096});
  for (int i = 0; i < 12; ++i) origin_.SetFile("/t" + std::to_string(i) + ".jpg", Jpeg(2996, 'a' + i), "image/jpeg");
  ASSERT_TRUE(cache.Get(Context::Background(), origin_.URL("/t0.jpg"), {}));
  for (int i = 1; i < 12; ++i) {
    ASSERT_TRUE(cache.Get(Context::Background(), origin_.URL("/t" + std::to_string(i) + ".jpg"), {}));
    // The first one is used again and again: it stays.
    ASSERT_TRUE(cache.Get(Context::Background(), origin_.URL("/t0.jpg"), {}));
    EXPECT_LE(FolderBytes(Dir()), 10'000) << "after " << i;
  }
  EXPECT_EQ(origin_.RequestCount("/t0.jpg"), 1);
  ASSERT_TRUE(cache.Get(Context::Background(), origin_.URL("/t11.jpg"), {}));
  EXPECT_EQ(origin_.RequestCount("/t11.jpg"), 1) << "the newest is kept";
  ASSERT_TRUE(cache.Get(Context::Background(), origin_.URL("/t1.jpg"), {}));
  EXPECT_EQ(origin_.RequestCount("/t1.jpg"), 2) << "an old one went and comes again";
}

TEST_F(ThumbnailCacheTest, ADamagedFileInTheFolderIsFetchedAgain) {
  origin_.SetFile("/c.png", std::string("\x89PNG\r\n\x1A\n", 8) + "rest", "image/png");
  ThumbnailCache cache(Dir());
  ASSERT_TRUE(cache.Get(Context::Background(), origin_.URL("/c.png"), {}));
  for (const auto& e : fs::directory_iterator(Dir())) ASSERT_TRUE(platform::WriteFileAtomic(e.path(), "garbage"));
  auto t = cache.Get(Context::Background(), origin_.URL("/c.png"), {});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->MimeType, "image/png");
  EXPECT_EQ(origin_.RequestCount("/c.png"), 2);
}

TEST(SniffImageTypeTest, KnowsTheCommonPictureTypes) {
  struct Case {
    std::string head, type;
  } cases[] = {{std::string("\xFF\xD8\xFF\xDB", 4), "image/jpeg"},
               {std::string("\x89PNG\r\n\x1A\n", 8), "image/png"},
               {"GIF89a....", "image/gif"},
               {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
               {std::string("\0\0\0\x1C" "ftypavif", 12), "image/avif"},
               {"<svg xmlns=", ""},
               {std::string("RIFF\x10\0\0\0WAVE", 12), ""},
               {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(SniffImageType(c.head), c.type) << c.head;
}

}  // namespace
}  // namespace corvida::net
