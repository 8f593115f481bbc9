#include "media/ffmpeg/probe.h"

#include <filesystem>

#include <gtest/gtest.h>
#include <vips/vips8>

#include "core/records/client_codes.h"
#include "media/image/jpeg.h"
#include "platform/locale.h"
#include "support/temp_dir.h"
#include "fixtures.h"

namespace corvida::media {
namespace {

namespace fs = std::filesystem;
using corvida::testing::TempDir;
using corvida::testing::WriteFile;
using testing::PathTools;

TEST(ParseFFProbeOutputTest, DecodesStreamsAndCopiesTheFormatIntoEach) {
  auto res = ParseFFProbeOutput(R"({
    "streams": [
      {"index": 0, "codec_name": "h264", "codec_type": "video", "width": 64, "height": 48, "profile": "High",
       "duration": "1.000000", "disposition": {"default": 1, "attached_pic": 0}, "tags": {"language": "und"},
       "unknown_key": [1, 2], "level": null},
      {"index": 1, "codec_name": "aac", "codec_type": "audio", "bit_rate": "128000"}
    ],
    "format": {"filename": "a.mp4", "nb_streams": 2, "format_name": "mov,mp4,m4a,3gp,3g2,mj2",
               "duration": "1.020000", "size": "12345", "bit_rate": "96000", "probe_score": 100,
               "tags": {"major_brand": "isom"}}
  })");
  ASSERT_TRUE(res) << res.error().Text();
  ASSERT_EQ(res->Streams.size(), 2u);
  EXPECT_EQ(res->Streams[0].CodecName, "h264");
  EXPECT_EQ(res->Streams[0].Width, 64);
  EXPECT_EQ(res->Streams[0].Profile, "High");
  EXPECT_EQ(res->Streams[0].Disposition.Default, 1);
  EXPECT_EQ(res->Streams[0].Tags.Language, "und");
  EXPECT_EQ(res->Streams[1].BitRate, "128000");
  ASSERT_TRUE(res->Format);
  EXPECT_EQ(res->Format->Tags.MajorBrand, "isom");
  for (const auto& s : res->Streams) {
    EXPECT_EQ(s.Format.FormatName, "mov,mp4,m4a,3gp,3g2,mj2");
    EXPECT_EQ(s.Format.Size, "12345");
  }
}

TEST(ParseFFProbeOutputTest, AValueOfTheWrongKindFailsTheWholeParse) {
  for (const char* text : {
           R"({"streams": [{"width": "64"}]})",
           R"({"streams": [{"codec_name": 5}]})",
           R"({"streams": [{"index": 1.5}]})",
           R"({"streams": [{"disposition": {"default": "1"}}]})",
           R"({"streams": [{"tags": []}]})",
           R"({"streams": {}})",
           R"({"format": {"size": 12}})",
           R"({"format": "x"})",
           R"([])",
           R"({not json)",
       }) {
    EXPECT_FALSE(ParseFFProbeOutput(text)) << text;
  }
  auto empty = ParseFFProbeOutput("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Streams.empty());
  EXPECT_FALSE(empty->Format);
}

Stream S(std::string type, int64_t w = 0, int64_t h = 0) {
  Stream s;
  s.CodecType = std::move(type);
  s.Width = w;
  s.Height = h;
  return s;
}

TEST(SummarizeStreamsTest, FileTypeAndSizeRules) {
  struct Case {
    const char* name;
    std::vector<Stream> streams;
    const char* type;
    int64_t w, h;
    bool has_audio;
  };
  const Case cases[] = {
      {"no streams", {}, "", 0, 0, false},
      {"image", {S("image", 640, 480)}, "image", 640, 480, false},
      {"cover picture and audio", {S("image", 500, 500), S("audio")}, "audio", 500, 500, true},
      {"video overrides image", {S("image", 10, 10), S("video", 64, 48), S("video", 1, 1)}, "video", 64, 48, false},
      {"first image wins", {S("image", 10, 10), S("image", 20, 20)}, "image", 10, 10, false},
      {"video and audio", {S("audio"), S("video", 32, 24)}, "video", 32, 24, true},
      {"subtitle only", {S("subtitle")}, "", 0, 0, false},
  };
  for (const auto& c : cases) {
    auto m = SummarizeStreams("/x", c.streams);
    EXPECT_EQ(m.Info.FilePath, "/x") << c.name;
    EXPECT_EQ(m.Info.FileType, c.type) << c.name;
    EXPECT_EQ(m.Info.Width, c.w) << c.name;
    EXPECT_EQ(m.Info.Height, c.h) << c.name;
    EXPECT_EQ(m.Info.HasAudio, c.has_audio) << c.name;
  }
}

TEST(SummarizeStreamsTest, FormatDurationSizeAndBitRate) {
  Stream s = S("video", 1, 1);
  s.Format.FormatName = "mov,mp4,m4a";
  s.Format.Duration = "1.5000009";
  s.Format.Size = "2048";
  s.Format.BitRate = "n/a";
  auto m = SummarizeStreams("/x", {s});
  EXPECT_EQ(m.Info.Format, "MOV");
  EXPECT_EQ(m.Info.Duration, 1'500'000);
  EXPECT_EQ(m.Info.Size, 2048);
  EXPECT_EQ(m.Info.Bitrate, 0);
  for (auto [text, want] : {std::pair{"", 0}, std::pair{"abc", 0}, std::pair{"2", 2'000'000}, std::pair{"0.25", 250'000}}) {
    EXPECT_EQ(ParseDurationMicros(text), want) << text;
  }
}

class ProbeTest : public ::testing::Test {
 protected:
  PathTools tools;
  TempDir tmp;
};

TEST_F(ProbeTest, ErrorTexts) {
  auto missing = GetFFProbeRes(Context::Background(), (tmp / "missing.mp4").string(), "");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Text().starts_with("target file not found at " + (tmp / "missing.mp4").string() + ": "))
      << missing.error().Text();

  WriteFile(tmp / "notes.txt", "plain words, not media\n");
  auto bad = GetFFProbeRes(Context::Background(), (tmp / "notes.txt").string(), "");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("run ffprobe: exit status 1, stderr: ")) << bad.error().Text();

  const std::string path = std::getenv("PATH");
  platform::SetEnv("PATH", (tmp / "empty").string());
  auto no_bin = GetFFProbeRes(Context::Background(), (tmp / "notes.txt").string(), "");
  platform::SetEnv("PATH", path);
  ASSERT_FALSE(no_bin);
  EXPECT_TRUE(no_bin.error().Text().starts_with("ffprobe binary not found at ffprobe: ")) << no_bin.error().Text();
}

TEST_F(ProbeTest, MediaInfoOfVideoAudioAndImages) {
  testing::MakeMP4(tmp / "a.mp4");
  auto v = GetMediaInfo(Context::Background(), (tmp / "a.mp4").string());
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(v->Info.FileType, "video");
  EXPECT_EQ(v->Info.Format, "MOV");
  EXPECT_EQ(v->Info.Width, 64);
  EXPECT_EQ(v->Info.Height, 48);
  EXPECT_TRUE(v->Info.HasAudio);
  EXPECT_GT(v->Info.Duration, 900'000);
  EXPECT_EQ(v->Info.Size, static_cast<int64_t>(fs::file_size(tmp / "a.mp4")));
  EXPECT_EQ(v->Streams.size(), 2u);

  testing::MakePNG(tmp / "p.png");
  auto img = GetMediaInfo(Context::Background(), (tmp / "p.png").string());
  ASSERT_TRUE(img) << img.error().Text();
  EXPECT_EQ(img->Info.FileType, "image");
  EXPECT_EQ(img->Info.Width, 64);
  EXPECT_EQ(img->Info.Height, 48);
  ASSERT_EQ(img->Streams.size(), 1u);
  EXPECT_EQ(img->Streams[0].CodecType, "image");

  testing::MakeM4A(tmp / "s.m4a");
  auto a = GetMediaInfo(Context::Background(), (tmp / "s.m4a").string());
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Info.FileType, "audio");
  EXPECT_TRUE(a->Info.HasAudio);

  WriteFile(tmp / "notes.txt", "plain words\n");
  auto bad = GetMediaInfo(Context::Background(), (tmp / "notes.txt").string());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().AsJS()->ClientCode, codes::kGetMediaInfoError);
}

TEST_F(ProbeTest, ImagesFFmpegCannotReadAreDescribedByTheImageDecoder) {
  ASSERT_EQ(VIPS_INIT("media_test"), 0);
  const auto heic = tmp / "p.heic";
  vips::VImage::black(40, 30, vips::VImage::option()->set("bands", 3))
      .linear(1.0, 90.0)
      .heifsave(heic.c_str(), vips::VImage::option()->set("compression", VIPS_FOREIGN_HEIF_COMPRESSION_HEVC));
  auto m = GetMediaInfo(Context::Background(), heic.string());
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->Info.FileType, "image");
  EXPECT_EQ(m->Info.Width, 40);
  EXPECT_EQ(m->Info.Height, 30);
  EXPECT_EQ(m->Info.Format, "HEIF");
}

TEST_F(ProbeTest, FilesStreamKeepsMediaStreamsAndListsEmptyOnes) {
  testing::MakeMP4(tmp / "a.mp4");
  testing::MakePNG(tmp / "p.png");
  auto r = GetFilesStream(Context::Background(), {(tmp / "a.mp4").string(), (tmp / "p.png").string()});
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->Streams.size(), 3u);
  EXPECT_EQ(r->Streams[0].CodecType, "video");
  EXPECT_EQ(r->Streams[1].CodecType, "audio");
  EXPECT_EQ(r->Streams[2].CodecType, "image");
  EXPECT_TRUE(r->PathsWithoutStream.empty());
}

}  // namespace
}  // namespace corvida::media
