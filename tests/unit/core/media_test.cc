/*
 * Checks the helpers that map a frame size to a quality tier, a tier to its display text, and file
 * extensions to MIME types and back. The tests are mostly tables whose rows sit on tie points and
 * odd spellings. An unknown extension or MIME type is answered with an empty string, not an error.
 */
#include "core/media.h"

#include <gtest/gtest.h>

namespace corvida::media {
namespace {

TEST(MediaTest, CalculateVideoQuality) {
  struct Case {
    int64_t width, height, want;
  };
  // The shorter side is matched to the nearest tier, with 0 as the lowest candidate. For 100x60
  // the distances are 60 to 0 and 84 to 144, so 0 wins; at 100x72 both are 72 and the tie goes up.
  // A shorter side above 4320 stays at 4320.
  const Case cases[] = {
      {1920, 1080, 1080},
      {720, 1280, 720},    // portrait: the shorter side counts
      {1280, 718, 720},
      {0, 1080, 0},
      {1920, 0, 0},
      {-1920, 1080, 0},
      {3000, 1700, 1440},  // nearer to 1440 than to 2160
      {3200, 1800, 2160},  // as far from 2160 as from 1440: the larger wins
      {2000, 1260, 1440},  // as far from 1440 as from 1080: the larger wins
      {100, 72, 144},      // as far from 144 as from 0
      {100, 60, 0},
      {80, 50, 0},
      {7680, 4320, 4320},
      {20000, 10000, 4320},
      {854, 480, 480},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CalculateVideoQuality(c.width, c.height), c.want) << c.width << "x" << c.height;
  }
}

TEST(MediaTest, GetVideoQualityText) {
  struct Case {
    int64_t quality;
    const char* want;
  };
  const Case cases[] = {
      {0, "Unknown"}, {144, "144p"}, {1080, "1080p"}, {1440, "2K"}, {2160, "4K"}, {4320, "8K"},
  };
  for (const Case& c : cases) EXPECT_EQ(GetVideoQualityText(c.quality), c.want) << c.quality;
}

TEST(MediaTest, TypeByExtension) {
  struct Case {
    const char* ext;
    const char* want;
  };
  const Case cases[] = {
      {".m3u8", "video"},  // registered as an application type
      {"m3u8", "video"},
      {".mp4", "video"},
      {".MP4", "video"},
      {".webm", "video"},
      {".mkv", "video"},
      {".mp3", "audio"},
      {".m4a", "audio"},
      {".jpg", "image"},
      {".png", "image"},
      {".pdf", "application"},
      {"", ""},
      {".", ""},
      {".no-such-extension", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(TypeByExtension(c.ext), c.want) << c.ext;
}

TEST(MediaTest, MimeTypeByExtension) {
  EXPECT_EQ(MimeTypeByExtension(".mp4"), "video/mp4");
  EXPECT_EQ(MimeTypeByExtension("JPG"), "image/jpeg");
  EXPECT_EQ(MimeTypeByExtension(".no-such-extension"), "");
}

TEST(MediaTest, ExtensionByMimeType) {
  EXPECT_EQ(ExtensionByMimeType("video/mp4"), ".mp4");
  EXPECT_EQ(ExtensionByMimeType("Audio/MPEG; charset=binary"), ".mp3");
  EXPECT_EQ(ExtensionByMimeType("image/jpeg"), ".jpg");
  EXPECT_EQ(ExtensionByMimeType("image/png"), ".png");
  EXPECT_EQ(ExtensionByMimeType("application/x-unheard-of"), "");
}

TEST(MediaTest, ParseMimeTypes) {
  // Fields may be split by runs of tabs, a '#' ends the data even in mid-line, and CRLF endings
  // are accepted. Extensions become lower-case keys while the type keeps its spelling, so JPG is
  // stored as jpg with image/JPEG. A type without extensions adds no entry.
  const auto table = detail::ParseMimeTypes(
      "# comment line with video/mp4 mp4\n"
      "\n"
      "application/x-empty\n"
      "audio/x-gsm\t\t\tgsm\n"
      "model/vnd.gdl gdl gsm   # the first line naming gsm wins\n"
      "image/JPEG JPG jpeg\r\n");
  const std::unordered_map<std::string, std::string> want = {
      {"gsm", "audio/x-gsm"}, {"gdl", "model/vnd.gdl"}, {"jpg", "image/JPEG"}, {"jpeg", "image/JPEG"}};
  EXPECT_EQ(table, want);
}

}  // namespace
}  // namespace corvida::media
