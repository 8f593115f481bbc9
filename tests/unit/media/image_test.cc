#include <gif_lib.h>
#include <vips/vips8>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/records/client_codes.h"
#include "media/image/jpeg.h"
#include "media/image/webp.h"
#include "support/temp_dir.h"
#include "fixtures.h"

namespace corvida::media {
namespace {

namespace fs = std::filesystem;
using corvida::testing::TempDir;
using corvida::testing::WriteFile;

std::string Code(const Error& e) {
  const JSError* js = e.FindJS();
  return js ? js->ClientCode : "";
}

struct GifInfo {
  int frames = 0;
  std::vector<int> delays;
  int loop = -1;
  int colors = 0;
};

GifInfo ReadGif(const fs::path& p) {
  GifInfo out;
  int err = 0;
  GifFileType* g = DGifOpenFileName(p.c_str(), &err);
  if (!g) return out;
  if (DGifSlurp(g) == GIF_OK) {
    out.frames = g->ImageCount;
    out.colors = g->SColorMap ? g->SColorMap->ColorCount : 0;
    for (int i = 0; i < g->ImageCount; ++i) {
      GraphicsControlBlock gcb{};
      DGifSavedExtensionToGCB(g, i, &gcb);
      out.delays.push_back(gcb.DelayTime);
    }
    // Extensions before the first frame are kept with that frame.
    const SavedImage& first = g->SavedImages[0];
    for (int i = 0; g->ImageCount > 0 && i + 1 < first.ExtensionBlockCount; ++i) {
      const auto& e = first.ExtensionBlocks[i];
      if (e.Function == APPLICATION_EXT_FUNC_CODE && e.ByteCount == 11 &&
          std::string(reinterpret_cast<char*>(e.Bytes), 11) == "NETSCAPE2.0") {
        const auto& d = first.ExtensionBlocks[i + 1];
        if (d.ByteCount == 3 && d.Bytes[0] == 1) out.loop = d.Bytes[1] | d.Bytes[2] << 8;
      }
    }
  }
  DGifCloseFile(g, &err);
  return out;
}

class ImageTest : public ::testing::Test {
 protected:
  TempDir tmp;
};

TEST_F(ImageTest, AnimatedWebPDetection) {
  testing::MakeAnimatedWebP(tmp / "anim.webp");
  testing::MakeStillWebP(tmp / "still.webp");
  testing::MakePNG(tmp / "p.png");
  auto anim = IsAnimatedWebP((tmp / "anim.webp").string());
  ASSERT_TRUE(anim) << anim.error().Text();
  EXPECT_TRUE(*anim);
  auto still = IsAnimatedWebP((tmp / "still.webp").string());
  ASSERT_TRUE(still) << still.error().Text();
  EXPECT_FALSE(*still);

  const std::string vp8x("RIFF\x10\0\0\0WEBPVP8X", 16);
  WriteFile(tmp / "small.webp", vp8x + std::string("\x03\0\0\0\x02\0\0\0", 8));
  WriteFile(tmp / "flag.webp", vp8x + std::string("\x0a\0\0\0\x02\0\0\0", 8));
  WriteFile(tmp / "noflag.webp", vp8x + std::string("\x0a\0\0\0\x10\0\0\0", 8));
  WriteFile(tmp / "noflags.webp", vp8x + std::string("\x0a\0\0\0", 4));
  WriteFile(tmp / "short.webp", "RIFF");
  struct Case {
    const char* name;
    std::string code;
    std::string cause;
  };
  for (const auto& c : {Case{"p.png", "invalidParameterError", "不是有效的WebP文件 (RIFF/WEBP 签名不匹配)"},
                        Case{"small.webp", "invalidParameterError", "VP8X chunk size too small"},
                        Case{"short.webp", "fileReadFileError", ""}, Case{"noflags.webp", "fileReadFileError", ""},
                        Case{"missing.webp", "fileNotFoundError", ""}}) {
    auto r = IsAnimatedWebP((tmp / c.name).string());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(Code(r.error()), c.code) << c.name;
    if (!c.cause.empty()) {
      EXPECT_EQ(r.error().AsJS()->Cause.Text(), c.cause) << c.name;
      EXPECT_EQ(r.error().AsJS()->Detail, "file") << c.name;
    }
  }
  EXPECT_TRUE(*IsAnimatedWebP((tmp / "flag.webp").string()));
  EXPECT_FALSE(*IsAnimatedWebP((tmp / "noflag.webp").string()));
}

TEST_F(ImageTest, WebpToGifKeepsFramesAndDelaysAndLoopsForever) {
  testing::MakeAnimatedWebP(tmp / "anim.webp", 4);
  auto s = WebpToGIF((tmp / "anim.webp").string(), (tmp / "out.gif").string());
  ASSERT_TRUE(s) << s.error().Text();
  GifInfo g = ReadGif(tmp / "out.gif");
  EXPECT_EQ(g.frames, 4);
  EXPECT_EQ(g.delays, (std::vector<int>{20, 20, 20, 20}));
  EXPECT_EQ(g.loop, 0);
  EXPECT_EQ(g.colors, 256);

  auto missing = WebpToGIF((tmp / "none.webp").string(), (tmp / "x.gif").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(Code(missing.error()), "fileNotFoundError");
  WriteFile(tmp / "junk.webp", "RIFF....WEBPjunkjunkjunk");
  auto junk = WebpToGIF((tmp / "junk.webp").string(), (tmp / "j.gif").string());
  ASSERT_FALSE(junk);
  EXPECT_EQ(Code(junk.error()), "fileReadFileError");
  EXPECT_FALSE(fs::exists(tmp / "j.gif"));
}

TEST(WebSafeTest, PaletteIndexAndDelays) {
  struct Case {
    uint8_t r, g, b;
    int index;
  };
  for (auto c : {Case{0, 0, 0, 0}, Case{255, 255, 255, 215}, Case{25, 26, 0, 6}, Case{0x33, 0, 0, 36},
                 Case{0, 0x66, 0x99, 15}, Case{200, 100, 50, 4 * 36 + 2 * 6 + 1}}) {
    EXPECT_EQ(detail::WebSafeIndex(c.r, c.g, c.b), c.index) << int(c.r) << "," << int(c.g) << "," << int(c.b);
  }
  for (auto [ms, cs] : {std::pair{0, 10}, std::pair{-5, 10}, std::pair{5, 1}, std::pair{200, 20}, std::pair{125, 12}}) {
    EXPECT_EQ(detail::GifDelay(ms), cs) << ms;
  }
}

TEST_F(ImageTest, ToJPEGReadsHeicAndPng) {
  ASSERT_EQ(VIPS_INIT("media_test"), 0);
  const auto heic = tmp / "p.heic";
  vips::VImage::black(40, 30, vips::VImage::option()->set("bands", 3))
      .linear(1.0, 90.0)
      .heifsave(heic.c_str(), vips::VImage::option()->set("compression", VIPS_FOREIGN_HEIF_COMPRESSION_HEVC));
  testing::MakePNG(tmp / "p.png");
  for (auto [in, out] : {std::pair{heic, tmp / "h.jpg"}, std::pair{tmp / "p.png", tmp / "p.jpg"}}) {
    auto s = ToJPEG(in.string(), out.string());
    ASSERT_TRUE(s) << s.error().Text();
    auto h = ReadImageHeader(out.string());
    ASSERT_TRUE(h) << out;
    EXPECT_EQ(h->Format, "jpeg");
  }
  EXPECT_EQ(ReadImageHeader((tmp / "h.jpg").string())->Width, 40);
  WriteFile(tmp / "junk.heic", "not an image");
  EXPECT_FALSE(ToJPEG((tmp / "junk.heic").string(), (tmp / "junk.jpg").string()));
  EXPECT_FALSE(fs::exists(tmp / "junk.jpg"));
}

}  // namespace
}  // namespace corvida::media
