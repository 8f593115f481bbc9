// Real edits of small generated clips, checked by measuring the result:
// sizes, durations, streams and decoded pixels.

#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/records/client_codes.h"
#include "media/edit/edit.h"
#include "media/ffmpeg/probe.h"
#include "platform/subprocess.h"
#include "support/temp_dir.h"
#include "fixtures.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace corvida::media::edit {
namespace {

namespace fs = std::filesystem;
using corvida::testing::TempDir;
using corvida::testing::WriteFile;
using media::testing::FFmpeg;
using media::testing::PathTools;

constexpr double kFrame = 1.0 / 30;

// 320x180 at 30 frames a second, a key frame every second, a solid red
// band over the left 40 columns, a 440 Hz tone.
void MakeClip(const fs::path& p, int seconds, bool audio = true) {
  std::vector<std::string> args = {"-f", "lavfi", "-i",
                                   fmt::format("testsrc2=s=320x180:r=30:d={},drawbox=x=0:y=0:w=40:h=180:color=red:t=fill",
                                               seconds)};
  if (audio) args.insert(args.end(), {"-f", "lavfi", "-i", fmt::format("sine=f=440:d={}", seconds)});
  args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-g", "30", "-pix_fmt", "yuv420p"});
  if (audio) args.insert(args.end(), {"-c:a", "aac", "-shortest"});
  args.push_back(p.string());
  FFmpeg(args);
}

// Tone for 2 s, silence for 2 s, tone for 2 s.
void MakeGappedClip(const fs::path& p) {
  FFmpeg({"-f", "lavfi", "-i", "testsrc2=s=320x180:r=30:d=6", "-f", "lavfi", "-i",
          "sine=f=440:d=6,volume=enable='between(t,2,4)':volume=0", "-c:v", "libx264", "-preset", "ultrafast",
          "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", p.string()});
}

// A 2x2x2 cube: red out = lo + (1 - lo) * red in; green and blue unchanged.
void WriteCube(const fs::path& p, double lo) {
  std::string text = "LUT_3D_SIZE 2\n";
  for (int b = 0; b < 2; ++b) {
    for (int g = 0; g < 2; ++g) {
      for (int r = 0; r < 2; ++r) text += fmt::format("{:f} {} {}\n", r ? 1.0 : lo, g, b);
    }
  }
  WriteFile(p, text);
}

struct Probe {
  int64_t width = 0, height = 0;
  double video_seconds = 0, audio_seconds = 0;
  std::vector<std::string> codecs;  // "video:h264", "audio:aac"
  bool has_audio = false;
};

Probe ProbeFile(const fs::path& p) {
  Probe out;
  auto res = GetFFProbeRes(Context::Background(), p.string(), "");
  if (!res) {
    ADD_FAILURE() << res.error().Text();
    return out;
  }
  for (const auto& s : res->Streams) {
    out.codecs.push_back(s.CodecType + ":" + s.CodecName);
    const double secs = static_cast<double>(ParseDurationMicros(s.Duration)) / 1e6;
    if (s.CodecType == "video") {
      out.width = s.Width;
      out.height = s.Height;
      out.video_seconds = secs;
    }
    if (s.CodecType == "audio") {
      out.has_audio = true;
      out.audio_seconds = secs;
    }
  }
  return out;
}

// One decoded frame as RGB.
struct Frame {
  int64_t w = 0, h = 0;
  std::string rgb;
  // Mean of channel c (0 red, 1 green, 2 blue) over the box [x0, x1) x [y0, y1).
  double Mean(int c, int64_t x0, int64_t y0, int64_t x1, int64_t y1) const {
    double sum = 0;
    for (int64_t y = y0; y < y1; ++y) {
      for (int64_t x = x0; x < x1; ++x) sum += static_cast<unsigned char>(rgb[static_cast<size_t>((y * w + x) * 3 + c)]);
    }
    return sum / static_cast<double>((x1 - x0) * (y1 - y0));
  }
  // Standard deviation of the green channel over the box.
  double Spread(int64_t x0, int64_t y0, int64_t x1, int64_t y1) const {
    const double m = Mean(1, x0, y0, x1, y1);
    double sq = 0;
    for (int64_t y = y0; y < y1; ++y) {
      for (int64_t x = x0; x < x1; ++x) {
        const double d = static_cast<unsigned char>(rgb[static_cast<size_t>((y * w + x) * 3 + 1)]) - m;
        sq += d * d;
      }
    }
    return std::sqrt(sq / static_cast<double>((x1 - x0) * (y1 - y0)));
  }
};

Frame Grab(const fs::path& p, double at) {
  Frame f;
  auto probe = ProbeFile(p);
  f.w = probe.width;
  f.h = probe.height;
  platform::ProcessOptions o;
  o.argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-ss", fmt::format("{:f}", at), "-i", p.string(),
            "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"};
  auto r = platform::Run(Context::Background(), o);
  if (!r || !r->status.ok()) {
    ADD_FAILURE() << (r ? r->err : r.error().Text());
    return f;
  }
  f.rgb = std::move(r->out);
  EXPECT_EQ(f.rgb.size(), static_cast<size_t>(f.w * f.h * 3));
  return f;
}

EditSource SourceOf(const fs::path& p) {
  auto info = GetMediaInfo(Context::Background(), p.string());
  EXPECT_TRUE(info) << info.error().Text();
  return {.path = p.string(), .duration_us = info->Info.Duration, .width = info->Info.Width,
          .height = info->Info.Height, .has_audio = info->Info.HasAudio};
}

class EditRenderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    suite_dir_ = new TempDir();
    MakeClip(suite_dir_->path() / "clip.mp4", 3);
  }
  static void TearDownTestSuite() {
    delete suite_dir_;
    suite_dir_ = nullptr;
  }

  // Copies the shared clip to `name` in a fresh folder and edits it.
  fs::path Edit(const VideoEditSettings& s, const fs::path& source) {
    auto res = StartEdit(Context::Background(), SourceOf(source), s,
                         {.encoder = "libx264", .x264_preset = "ultrafast"});
    EXPECT_TRUE(res) << res.error().Text();
    if (!res) return {};
    EXPECT_TRUE(fs::exists(res->output));
    EXPECT_EQ(res->output.filename().string(), "[new]" + source.filename().string());
    return res->output;
  }
  fs::path Clip(const std::string& name = "clip.mp4") {
    fs::path p = dir.path() / name;
    fs::copy_file(suite_dir_->path() / "clip.mp4", p);
    return p;
  }

  PathTools tools;
  TempDir dir;
  static TempDir* suite_dir_;
};
TempDir* EditRenderTest::suite_dir_ = nullptr;

struct RenderCase {
  const char* name;
  std::function<void(VideoEditSettings&, const fs::path& dir)> set;
  std::function<void(const Probe& in, const Probe& out, const Frame& src, const Frame& got)> check;
};

class EditRenderTableTest : public EditRenderTest, public ::testing::WithParamInterface<RenderCase> {};

TEST_P(EditRenderTableTest, MeasuresAsPromised) {
  const fs::path source = Clip();
  VideoEditSettings s;
  GetParam().set(s, dir.path());
  const fs::path out = Edit(s, source);
  ASSERT_FALSE(out.empty());
  const Probe in = ProbeFile(source), got = ProbeFile(out);
  GetParam().check(in, got, Grab(source, 0.5), Grab(out, 0.5));
}

void Near(double got, double want, double tolerance, const char* what) {
  EXPECT_NEAR(got, want, tolerance) << what;
}

INSTANTIATE_TEST_SUITE_P(
    Settings, EditRenderTableTest,
    ::testing::Values(
        RenderCase{"Canvas9x16ColourFill",
                   [](auto& s, auto&) {
                     s.Scene.Scale = "9:16";
                     s.Scene.Fill = {kFillColor, "#00FF00"};
                   },
                   [](const Probe&, const Probe& out, const Frame&, const Frame& f) {
                     EXPECT_EQ(out.width * 16, out.height * 9);
                     // The pad above the picture: pure green.
                     Near(f.Mean(0, 0, 0, f.w, 200), 0, 8, "red");
                     Near(f.Mean(1, 0, 0, f.w, 200), 255, 8, "green");
                     Near(f.Mean(2, 0, 0, f.w, 200), 0, 8, "blue");
                   }},
        RenderCase{"BlurFill",
                   [](auto& s, auto&) {
                     s.Scene.Scale = "90:160";
                     s.Scene.Fill = {kFillBlur, "10"};
                   },
                   [](const Probe&, const Probe& out, const Frame&, const Frame& f) {
                     EXPECT_EQ(out.width, 320);
                     EXPECT_EQ(out.height, 570);
                     EXPECT_GT(f.Spread(0, 0, f.w, 150), 8) << "the pad area is a blurred picture, not a plain fill";
                   }},
        RenderCase{"ImageFill",
                   [](auto& s, auto& d) {
                     FFmpeg({"-f", "lavfi", "-i", "color=c=blue:s=64x64", "-frames:v", "1", (d / "bg.png").string()});
                     s.Scene.Scale = "90:160";
                     s.Scene.Fill = {kFillImage, (d / "bg.png").string()};
                   },
                   [](const Probe& in, const Probe& out, const Frame&, const Frame& f) {
                     EXPECT_EQ(out.height, 570);
                     Near(out.video_seconds, in.video_seconds, 2 * kFrame, "the still background ends with the video");
                     Near(f.Mean(2, 0, 0, f.w, 150), 255, 10, "blue above the picture");
                     Near(f.Mean(0, 0, 0, f.w, 150), 0, 10, "no red above the picture");
                   }},
        RenderCase{"Watermark",
                   [](auto& s, auto& d) {
                     FFmpeg({"-f", "lavfi", "-i", "color=c=white:s=40x40", "-frames:v", "1", (d / "mark.png").string()});
                     s.Element = {.ElementFilePath = (d / "mark.png").string(), .PositionX = 75, .PositionY = 50,
                                  .Size = 20, .Transparency = 100, .Width = 40, .Height = 40};
                   },
                   [](const Probe&, const Probe&, const Frame&, const Frame& f) {
                     // 36x36 (20 % of the 180 rows) centred at (240, 90).
                     for (int c = 0; c < 3; ++c) Near(f.Mean(c, 228, 78, 252, 102), 255, 6, "white mark");
                   }},
        RenderCase{"Mirror",
                   [](auto& s, auto&) { s.Scene.HorizontalMirror = true; },
                   [](const Probe& in, const Probe& out, const Frame& src, const Frame& f) {
                     EXPECT_EQ(out.width, in.width);
                     EXPECT_GT(src.Mean(0, 5, 0, 35, 180), 200);
                     EXPECT_GT(f.Mean(0, f.w - 35, 0, f.w - 5, 180), 200) << "the red band moved right";
                     EXPECT_LT(f.Mean(1, f.w - 35, 0, f.w - 5, 180), 40);
                     EXPECT_GT(std::abs(f.Mean(1, 5, 0, 35, 180) - src.Mean(1, 5, 0, 35, 180)), 40);
                   }},
        RenderCase{"IdentityLut",
                   [](auto& s, auto& d) {
                     WriteCube(d / "same.cube", 0);
                     s.Filter.LutsPath = (d / "same.cube").string();
                   },
                   [](const Probe&, const Probe&, const Frame& src, const Frame& f) {
                     for (int c = 0; c < 3; ++c) Near(f.Mean(c, 60, 0, 320, 180), src.Mean(c, 60, 0, 320, 180), 4, "channel");
                   }},
        RenderCase{"RedLiftingLut",
                   [](auto& s, auto& d) {
                     WriteCube(d / "warm.cube", 0.5);
                     s.Filter.LutsPath = (d / "warm.cube").string();
                   },
                   [](const Probe&, const Probe&, const Frame& src, const Frame& f) {
                     // red' = 128 + red / 2 (on 0..255); green and blue stay.
                     const double red = src.Mean(0, 60, 0, 320, 180);
                     Near(f.Mean(0, 60, 0, 320, 180), 127.5 + red / 2, 8, "red");
                     Near(f.Mean(1, 60, 0, 320, 180), src.Mean(1, 60, 0, 320, 180), 5, "green");
                     Near(f.Mean(2, 60, 0, 320, 180), src.Mean(2, 60, 0, 320, 180), 5, "blue");
                   }},
        RenderCase{"MuteWithMirror",
                   [](auto& s, auto&) {
                     s.Audio.Mute = true;
                     s.Scene.HorizontalMirror = true;
                   },
                   [](const Probe& in, const Probe& out, const Frame&, const Frame&) {
                     EXPECT_TRUE(in.has_audio);
                     EXPECT_FALSE(out.has_audio);
                   }},
        RenderCase{"MuteCopy",
                   [](auto& s, auto&) { s.Audio.Mute = true; },
                   [](const Probe& in, const Probe& out, const Frame&, const Frame&) {
                     EXPECT_FALSE(out.has_audio);
                     Near(out.video_seconds, in.video_seconds, kFrame, "duration");
                   }},
        RenderCase{"TrimBothEnds",
                   [](auto& s, auto&) {
                     s.OpeningEnding = {.Trim = true, .StartDuration = 1, .EndDuration = 1};
                     s.Scene.HorizontalMirror = true;
                   },
                   [](const Probe& in, const Probe& out, const Frame&, const Frame&) {
                     Near(out.video_seconds, in.video_seconds - 2, kFrame, "video");
                     Near(out.audio_seconds, in.audio_seconds - 2, 0.05, "audio");
                   }},
        RenderCase{"TrimByCopy",
                   [](auto& s, auto&) { s.OpeningEnding = {.Trim = true, .StartDuration = 1, .EndDuration = 1}; },
                   [](const Probe& in, const Probe& out, const Frame&, const Frame&) {
                     Near(out.video_seconds, in.video_seconds - 2, kFrame, "video");
                   }},
        RenderCase{"DoubleSpeed",
                   [](auto& s, auto&) { s.Speed.Speed = 2; },
                   [](const Probe& in, const Probe& out, const Frame&, const Frame&) {
                     Near(out.video_seconds, in.video_seconds / 2, kFrame, "video");
                     Near(out.audio_seconds, in.audio_seconds / 2, 0.05, "audio");
                   }},
        RenderCase{"QuarterSpeedChainsTempo",
                   [](auto& s, auto&) { s.Speed.Speed = 0.4; },
                   [](const Probe& in, const Probe& out, const Frame&, const Frame&) {
                     Near(out.video_seconds, in.video_seconds / 0.4, 2 * kFrame, "video");
                     Near(out.audio_seconds, in.audio_seconds / 0.4, 0.1, "audio");
                   }}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(EditRenderTest, SilenceRemovalCutsTheSilentGap) {
  const fs::path source = dir.path() / "gap.mp4";
  MakeGappedClip(source);
  VideoEditSettings s;
  s.Audio = {.RemoveSilence = true, .MinSilenceTime = 1};
  const fs::path out = Edit(s, source);
  ASSERT_FALSE(out.empty());
  const Probe in = ProbeFile(source), got = ProbeFile(out);
  Near(got.video_seconds, in.video_seconds - 2, 0.25, "video");
  Near(got.audio_seconds, in.audio_seconds - 2, 0.25, "audio");
}

TEST_F(EditRenderTest, OpeningAndEndingAddUpWithMatchingStreams) {
  const fs::path source = Clip();
  const fs::path opening = dir.path() / "opening.mkv", ending = dir.path() / "ending.mp4";
  FFmpeg({"-f", "lavfi", "-i", "testsrc2=s=640x360:r=25:d=1", "-f", "lavfi", "-i", "sine=f=880:d=1:sample_rate=48000",
          "-ac", "2", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-shortest", opening.string()});
  MakeClip(ending, 2, /*audio=*/false);
  VideoEditSettings s;
  s.OpeningEnding.OpeningFileinfo = types::VideoInfo{.FilePath = opening.string(), .Duration = 1'000'000, .HasVideo = true};
  s.OpeningEnding.EndingFileinfo = types::VideoInfo{.FilePath = ending.string(), .Duration = 2'000'000};
  const fs::path out = Edit(s, source);
  ASSERT_FALSE(out.empty());
  const Probe in = ProbeFile(source), got = ProbeFile(out);
  EXPECT_EQ(got.codecs, (std::vector<std::string>{"video:h264", "audio:aac"}));
  EXPECT_EQ(got.width, in.width);
  EXPECT_EQ(got.height, in.height);
  // Each join may round by a frame.
  Near(got.video_seconds, in.video_seconds + 3, 3 * kFrame, "video");
  Near(got.audio_seconds, in.audio_seconds + 3, 0.1, "audio");
}

TEST_F(EditRenderTest, NamesWithFilterSyntaxEditCorrectly) {
  const fs::path folder = dir.path() / "d'i:r,[y];";
  fs::create_directories(folder);
  const fs::path source = folder / "a'b:c,[x].mp4";
  fs::copy_file(Clip(), source);
  WriteCube(folder / "l'u:t,[1];.cube", 0.5);
  VideoEditSettings s;
  s.Scene.HorizontalMirror = true;
  s.Filter.LutsPath = (folder / "l'u:t,[1];.cube").string();
  const fs::path out = Edit(s, source);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.parent_path(), folder);
  const Frame src = Grab(source, 0.5), f = Grab(out, 0.5);
  EXPECT_GT(f.Mean(0, f.w - 35, 0, f.w - 5, 180), 200) << "mirrored";
  Near(f.Mean(0, 0, 0, 280, 180), 127.5 + src.Mean(0, 40, 0, 320, 180) / 2, 8, "the table applied");

  // A second edit of the same file gets a name of its own.
  auto again = StartEdit(Context::Background(), SourceOf(source), s, {.encoder = "libx264", .x264_preset = "ultrafast"});
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_NE(again->output, out);
  EXPECT_TRUE(fs::exists(again->output));
}

TEST_F(EditRenderTest, FailedAndCancelledEditsLeaveNothing) {
  const fs::path source = Clip();
  VideoEditSettings s;
  s.Filter.LutsPath = (dir.path() / "missing.cube").string();
  auto failed = StartEdit(Context::Background(), SourceOf(source), s, {.encoder = "libx264"});
  ASSERT_FALSE(failed);

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  s.Filter.LutsPath.clear();
  s.Scene.HorizontalMirror = true;
  auto cancelled = StartEdit(ctx, SourceOf(source), s, {.encoder = "libx264"});
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().FindJS() && cancelled.error().FindJS()->ClientCode == codes::kVideoEditCancelError)
      << cancelled.error().Text();
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"clip.mp4"}));
}

TEST_F(EditRenderTest, PreviewFrameShowsTheCanvas) {
  const fs::path source = Clip();
  VideoEditSettings s;
  s.Scene.Scale = "90:160";
  s.Scene.Fill = {kFillColor, "blue"};
  s.Scene.HorizontalMirror = true;
  const fs::path png = dir.path() / "preview.png";
  ASSERT_TRUE(RenderPreview(Context::Background(), SourceOf(source), s, 1.5, png));
  const Frame f = Grab(png, 0);
  EXPECT_EQ(f.w, 320);
  EXPECT_EQ(f.h, 570);
  Near(f.Mean(2, 0, 0, f.w, 100), 255, 8, "blue pad");
  EXPECT_GT(f.Mean(0, f.w - 35, 250, f.w - 5, 320), 200) << "mirrored";
}

}  // namespace
}  // namespace corvida::media::edit
