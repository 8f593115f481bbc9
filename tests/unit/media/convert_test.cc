#include "media/convert/convert.h"

#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>
#include <vips/vips8>

#include "core/records/client_codes.h"
#include "support/temp_dir.h"
#include "fixtures.h"

namespace corvida::media {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
using corvida::testing::TempDir;
using corvida::testing::WriteFile;
using testing::HasArg;
using testing::HasPair;

std::string Code(const Error& e) {
  const JSError* js = e.FindJS();
  return js ? js->ClientCode : "";
}

// Records every command, then runs it for real (or not, when `run` is false).
struct Recorder {
  std::mutex mu;
  std::vector<Strings> commands;
  bool run = true;
  Status result;

  Client MakeClient() {
    return Client([this](const Context& ctx, FFMpeg& cmd) -> Status {
      {
        std::lock_guard lk(mu);
        commands.push_back(cmd.CommandArgs());
      }
      if (!run) return result;
      return cmd.Run(ctx);
    });
  }
  Strings Last() {
    std::lock_guard lk(mu);
    return commands.empty() ? Strings{} : commands.back();
  }
  size_t Count() {
    std::lock_guard lk(mu);
    return commands.size();
  }
};

class ConvertTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    testing::MakeMP4(*dir_ / "av.mp4");
    testing::MakeVideoOnlyMP4(*dir_ / "v.mp4");
    testing::MakeOpus(*dir_ / "a.webm");
    testing::MakeM4A(*dir_ / "a.m4a");
  }
  static void TearDownTestSuite() { delete dir_; }
  static std::string In(const std::string& name) { return (*dir_ / name).string(); }

  testing::PathTools tools;
  TempDir out;
  Recorder rec;
  Client client = rec.MakeClient();
  static TempDir* dir_;
};
TempDir* ConvertTest::dir_ = nullptr;

TEST_F(ConvertTest, H264AacToMkvCopiesBothStreams) {
  auto s = client.Convert(Context::Background(), In("av.mp4"), out.path().string(), "r.mkv");
  ASSERT_TRUE(s) << s.error().Text();
  Strings args = rec.Last();
  EXPECT_TRUE(HasPair(args, "-c:v", "copy"));
  EXPECT_TRUE(HasPair(args, "-c:a", "copy"));
  EXPECT_EQ(testing::Codecs(out / "r.mkv", "video"), Strings{"h264"});
  EXPECT_EQ(testing::Codecs(out / "r.mkv", "audio"), Strings{"aac"});
}

TEST_F(ConvertTest, ToAviCopiesVideoAndReencodesAudio) {
  auto s = client.Convert(Context::Background(), In("av.mp4"), (out / "new/dir").string(), "r.avi");
  ASSERT_TRUE(s) << s.error().Text();
  Strings args = rec.Last();
  EXPECT_TRUE(HasPair(args, "-c:v", "copy"));
  EXPECT_FALSE(HasArg(args, "-c:a"));
  EXPECT_EQ(testing::Codecs(out / "new/dir/r.avi", "video"), Strings{"h264"});
  EXPECT_EQ(testing::Codecs(out / "new/dir/r.avi", "audio"), Strings{"mp3"});
}

TEST_F(ConvertTest, FormatOptionsByExtension) {
  rec.run = false;
  struct Case {
    const char* name;
    Strings tail;
  };
  for (const auto& c : {Case{"r.m4r", {"-f", "ipod"}}, Case{"r.amr", {"-ar", "8000", "-ac", "1"}},
                        Case{"r.3g2", {"-s", "1408x1152", "-ar", "8000", "-ac", "1"}},
                        Case{"r.ico", {"-vf", "scale='min(256,iw):min(256,ih)'"}}}) {
    ASSERT_TRUE(client.Convert(Context::Background(), In("av.mp4"), out.path().string(), c.name)) << c.name;
    Strings args = rec.Last();
    auto at = std::find(args.begin(), args.end(), (out / c.name).string());
    ASSERT_NE(at, args.end());
    EXPECT_EQ(Strings(at - static_cast<long>(c.tail.size()), at), c.tail) << c.name;
  }
  // The m4r row also allows copying AAC.
  ASSERT_TRUE(client.Convert(Context::Background(), In("a.m4a"), out.path().string(), "r.m4r"));
  EXPECT_TRUE(HasPair(rec.Last(), "-c:a", "copy"));
}

TEST_F(ConvertTest, RefusalsBeforeFFmpegStarts) {
  auto alac = client.Convert(Context::Background(), In("av.mp4"), out.path().string(), "r.alac");
  ASSERT_FALSE(alac);
  EXPECT_EQ(Code(alac.error()), codes::kUnsupportedConvertType);

  auto missing = client.Convert(Context::Background(), In("nope.mp4"), out.path().string(), "r.mkv");
  ASSERT_FALSE(missing);
  EXPECT_EQ(Code(missing.error()), codes::kFileNotFoundError);
  EXPECT_EQ(missing.error().AsJS()->Detail, In("nope.mp4"));

  WriteFile(out / "notes.txt", "words");
  auto bad = client.Convert(Context::Background(), (out / "notes.txt").string(), out.path().string(), "r.mkv");
  ASSERT_FALSE(bad);
  EXPECT_EQ(Code(bad.error()), codes::kGetMediaInfoError);

  WriteFile(out / "file", "x");
  auto no_dir = client.Convert(Context::Background(), In("av.mp4"), (out / "file/sub").string(), "r.mkv");
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(Code(no_dir.error()), codes::kFileWriteFileError);
  EXPECT_EQ(no_dir.error().AsJS()->Cause.Text(), "创建输出文件夹失败");
  EXPECT_EQ(rec.Count(), 0u);
}

TEST_F(ConvertTest, FFmpegFailuresKeepTheirCodeUnderConvertError) {
  rec.run = false;
  rec.result = Fail(NewJSError(codes::kConvertCancelError));
  auto s = client.Convert(Context::Background(), In("av.mp4"), out.path().string(), "r.mkv");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().AsJS()->ClientCode, codes::kConvertError);
  EXPECT_EQ(s.error().AsJS()->Cause.AsJS()->ClientCode, codes::kConvertCancelError);
}

TEST_F(ConvertTest, AnimatedWebPToGifSkipsFFmpegAndStillWebPUsesIt) {
  testing::MakeAnimatedWebP(out / "anim.webp");
  testing::MakeStillWebP(out / "still.webp");
  auto a = client.Convert(Context::Background(), (out / "anim.webp").string(), out.path().string(), "anim.gif");
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(rec.Count(), 0u);
  EXPECT_TRUE(fs::exists(out / "anim.gif"));
  auto s = client.Convert(Context::Background(), (out / "still.webp").string(), out.path().string(), "still.gif");
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(rec.Count(), 1u);
}

TEST_F(ConvertTest, ReportsProgressTotalFromTheInput) {
  rec.run = false;
  ASSERT_TRUE(client.Convert(Context::Background(), In("av.mp4"), out.path().string(), "r.mkv",
                             {WithReportCallback([](const task::ProgressState&) {})}));
  Strings args = rec.Last();
  EXPECT_TRUE(HasPair(args, "-progress", "pipe:1"));
}

// --- DownloadConvert ---

TEST_F(ConvertTest, SeparateVideoAndOpusAudio) {
  auto mp4 = client.DownloadConvert(Context::Background(), In("v.mp4"), In("a.webm"), (out / "w/o.mp4").string(),
                                    "video", {WithDeleteVideoDefaultAudio(true)});
  ASSERT_TRUE(mp4) << mp4.error().Text();
  EXPECT_EQ(*mp4, ".mp4");
  Strings args = rec.Last();
  EXPECT_TRUE(HasPair(args, "-c:v", "copy"));
  EXPECT_TRUE(HasPair(args, "-c:a", "aac"));
  EXPECT_TRUE(HasPair(args, "-map", "0:v:0"));
  EXPECT_TRUE(HasPair(args, "-map", "1:a:0"));
  EXPECT_EQ(testing::Codecs(out / "w/o.mp4", "audio"), Strings{"aac"});

  // WebM takes VP9 video; FFmpeg picks the audio encoder itself.
  testing::FFmpeg(testing::Cat(testing::kVideoIn, {"-c:v", "libvpx-vp9", "-deadline", "realtime", (out / "v.webm").string()}));
  auto webm = client.DownloadConvert(Context::Background(), (out / "v.webm").string(), In("a.webm"),
                                     (out / "w/o.webm").string(), "video");
  ASSERT_TRUE(webm) << webm.error().Text();
  EXPECT_EQ(*webm, ".webm");
  args = rec.Last();
  EXPECT_TRUE(HasPair(args, "-c:v", "copy"));
  EXPECT_FALSE(HasArg(args, "-c:a"));
  EXPECT_FALSE(HasArg(args, "-c"));
}

TEST_F(ConvertTest, SingleVideoContainers) {
  struct Case {
    const char* wish;
    const char* got;
  };
  for (auto c : {Case{".mov", ".mkv"}, Case{".avi", ".mkv"}, Case{".flv", ".mp4"}, Case{".MP4", ".mp4"},
                 Case{".m4s", ".mp4"}, Case{".txt", ".mp4"}}) {
    const fs::path wish = out / (std::string("o") + c.wish);
    auto r = client.DownloadConvert(Context::Background(), In("av.mp4"), "", wish.string(), "video");
    ASSERT_TRUE(r) << c.wish << ": " << r.error().Text();
    EXPECT_EQ(*r, c.got) << c.wish;
    EXPECT_TRUE(HasPair(rec.Last(), "-c", "copy")) << c.wish;
    EXPECT_EQ(rec.Last().back() == "-y" ? rec.Last()[rec.Last().size() - 2] : "",
              (out / (std::string("o") + c.got)).string());
    EXPECT_TRUE(fs::exists(out / (std::string("o") + c.got))) << c.wish;
  }
}

TEST_F(ConvertTest, AudioOnlyDownloads) {
  auto r = client.DownloadConvert(Context::Background(), In("a.m4a"), "", (out / "o.mp4").string(), "audio");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, ".m4a");
  EXPECT_TRUE(HasPair(rec.Last(), "-c", "copy"));
  EXPECT_TRUE(fs::exists(out / "o.m4a"));

  auto mp3 = client.DownloadConvert(Context::Background(), In("a.webm"), "", (out / "o.mp3").string(), "audio");
  ASSERT_TRUE(mp3) << mp3.error().Text();
  EXPECT_EQ(*mp3, ".mp3");
  EXPECT_FALSE(HasArg(rec.Last(), "-c"));
  EXPECT_EQ(testing::Codecs(out / "o.mp3", "audio"), Strings{"mp3"});
}

TEST_F(ConvertTest, ImageDownloads) {
  ASSERT_EQ(VIPS_INIT("media_test"), 0);
  const auto heic = out / "dl.heic";
  vips::VImage::black(40, 30, vips::VImage::option()->set("bands", 3))
      .linear(1.0, 90.0)
      .heifsave(heic.c_str(), vips::VImage::option()->set("compression", VIPS_FOREIGN_HEIF_COMPRESSION_HEVC));
  auto h = client.DownloadConvert(Context::Background(), heic.string(), "", (out / "c/o.heic").string(), "image");
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_EQ(*h, ".jpg");
  EXPECT_TRUE(fs::exists(out / "c/o.jpg"));

  testing::MakePNG(out / "p.png");
  auto j = client.DownloadConvert(Context::Background(), (out / "p.png").string(), "", (out / "c/p.JPEG").string(),
                                  "image");
  ASSERT_TRUE(j) << j.error().Text();
  EXPECT_EQ(*j, ".jpg");
  EXPECT_TRUE(fs::exists(out / "c/p.jpg"));

  testing::MakeAnimatedWebP(out / "anim.webp");
  auto a = client.DownloadConvert(Context::Background(), (out / "anim.webp").string(), "", (out / "c/a.jpg").string(),
                                  "image");
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(*a, ".webp");
  EXPECT_TRUE(fs::exists(out / "c/a.webp"));
  EXPECT_FALSE(fs::exists(out / "anim.webp"));
  EXPECT_EQ(rec.Count(), 0u);

  // A still image into another image format goes through FFmpeg without copy options.
  auto png = client.DownloadConvert(Context::Background(), (out / "p.png").string(), "", (out / "c/p.bmp").string(),
                                    "image");
  ASSERT_TRUE(png) << png.error().Text();
  EXPECT_EQ(*png, ".bmp");
  EXPECT_FALSE(HasArg(rec.Last(), "-c"));
}

TEST_F(ConvertTest, CancelledDownloadConversionIsADownloadCancel) {
  rec.run = false;
  rec.result = Fail(NewJSError(codes::kConvertCancelError));
  auto r = client.DownloadConvert(Context::Background(), In("av.mp4"), "", (out / "o.mp4").string(), "video");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().AsJS()->ClientCode, codes::kDownloadCanceledError);
  EXPECT_FALSE(r.error().AsJS()->Cause);
  rec.result = Fail(NewJSError(codes::kDiskFullError));
  r = client.DownloadConvert(Context::Background(), In("av.mp4"), "", (out / "o.mp4").string(), "video");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().AsJS()->ClientCode, codes::kConvertError);
  EXPECT_EQ(r.error().AsJS()->Cause.AsJS()->ClientCode, codes::kDiskFullError);
}

TEST_F(ConvertTest, DownloadProgressTotalIsTheStreamDuration) {
  rec.run = false;
  int64_t total = -1;
  Client c([&](const Context&, FFMpeg& cmd) -> Status {
    total = cmd.ProgressTotal();
    return {};
  });
  ASSERT_TRUE(c.DownloadConvert(Context::Background(), In("av.mp4"), "", (out / "o.mp4").string(), "video",
                                {WithReportCallback([](const task::ProgressState&) {})}));
  EXPECT_GT(total, 900'000);
  EXPECT_LT(total, 1'200'000);
}

TEST_F(ConvertTest, ToAudio) {
  ASSERT_TRUE(client.ToAudio(Context::Background(), In("av.mp4"), (out / "x.m4a").string()));
  EXPECT_TRUE(HasPair(rec.Last(), "-map", "0:a:0"));
  EXPECT_TRUE(HasPair(rec.Last(), "-c:a", "copy"));
  ASSERT_TRUE(client.ToAudio(Context::Background(), In("av.mp4"), (out / "x.mp3").string()));
  EXPECT_FALSE(HasArg(rec.Last(), "-c:a"));
  EXPECT_EQ(testing::Codecs(out / "x.mp3", "audio"), Strings{"mp3"});
  auto none = client.ToAudio(Context::Background(), In("v.mp4"), (out / "y.m4a").string());
  ASSERT_FALSE(none);
  EXPECT_EQ(Code(none.error()), codes::kConvertError);
}

TEST_F(ConvertTest, CopyDecisions) {
  auto info = client.GetMediaInfo(Context::Background(), In("av.mp4"));
  ASSERT_TRUE(info);
  EXPECT_TRUE(Client::VideoSupportCopy(*info, ".mkv"));
  EXPECT_TRUE(Client::AudioSupportCopy(*info, "mkv"));
  EXPECT_TRUE(Client::VideoSupportCopy(*info, ".avi"));
  EXPECT_FALSE(Client::AudioSupportCopy(*info, ".avi"));
  EXPECT_FALSE(Client::VideoSupportCopy(*info, ".webm"));
  auto audio = client.GetMediaInfo(Context::Background(), In("a.m4a"));
  ASSERT_TRUE(audio);
  EXPECT_FALSE(Client::VideoSupportCopy(*audio, ".mp4"));  // no video stream
  EXPECT_TRUE(Client::AudioSupportCopy(*audio, ".mp4"));
  MediaInfo image;
  image.Info.FileType = "image";
  image.Streams.push_back(Stream{});
  image.Streams[0].CodecType = "video";
  image.Streams[0].CodecName = "h264";
  EXPECT_FALSE(Client::VideoSupportCopy(image, ".mp4"));  // only video and audio files copy

  EXPECT_EQ(client.DetectAudioCodec(Context::Background(), In("a.webm")), "opus");
  EXPECT_EQ(client.DetectAudioCodec(Context::Background(), In("v.mp4")), "");
  EXPECT_EQ(client.DetectAudioCodec(Context::Background(), ""), "");
  EXPECT_EQ(client.HasAudio(Context::Background(), In("v.mp4")).value_or(true), false);
}

}  // namespace
}  // namespace corvida::media
