// The filter graph and arguments an edit becomes, as text.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/errs.h"
#include "core/records/client_codes.h"
#include "media/edit/graph.h"
#include "media/edit/settings.h"
#include "fixtures.h"

// Settings are written as designated initialisers naming only what a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace corvida::media::edit {
namespace {

using Strings = std::vector<std::string>;
using media::testing::HasArg;
using media::testing::HasPair;

const EditSource kHD{.path = "/v/in.mp4", .duration_us = 10'000'000, .width = 1920, .height = 1080, .has_audio = true};

std::string Code(const Error& e) { return e.FindJS() ? e.FindJS()->ClientCode : ""; }

EditCommand Filter(const VideoEditSettings& s, const EditSource& src = kHD,
                   const std::vector<SilentInterval>& silences = {}) {
  auto cmd = BuildFilterCommand(s, src, silences);
  EXPECT_TRUE(cmd) << cmd.error().Text();
  return cmd ? *cmd : EditCommand{};
}

TEST(EditGraphTest, MirrorAloneIsOneChainAndCopiesTheAudio) {
  VideoEditSettings s;
  s.Scene.HorizontalMirror = true;
  auto cmd = Filter(s);
  EXPECT_EQ(cmd.graph, "[0:v]hflip,scale=iw:ih,fps=30,setsar=1[scene]");
  EXPECT_EQ(cmd.args, (Strings{"-i", "/v/in.mp4", "-filter_complex", cmd.graph, "-map", "[scene]", "-map", "0:a?",
                               "-c:a", "copy", "-c:v", "libx264", "-pix_fmt", "yuv420p"}));
}

// Each case: settings on the 1920x1080 source with audio, and pieces the
// graph must hold, in this order.
struct GraphCase {
  const char* name;
  std::function<void(VideoEditSettings&)> set;
  Strings pieces;
  std::string video_label;
  std::string audio_label;
};

class GraphTableTest : public ::testing::TestWithParam<GraphCase> {};

TEST_P(GraphTableTest, HoldsThePieces) {
  VideoEditSettings s;
  GetParam().set(s);
  auto cmd = Filter(s);
  size_t at = 0;
  for (const auto& p : GetParam().pieces) {
    auto found = cmd.graph.find(p, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << p << "\nin: " << cmd.graph;
    at = found + p.size();
  }
  EXPECT_EQ(cmd.video_label, GetParam().video_label);
  EXPECT_EQ(cmd.audio_label, GetParam().audio_label);
  EXPECT_TRUE(HasPair(cmd.args, "-map", cmd.video_label));
  if (!cmd.audio_label.empty()) {
    EXPECT_TRUE(HasPair(cmd.args, "-map", cmd.audio_label));
    EXPECT_TRUE(HasPair(cmd.args, "-c:a", "aac"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Settings, GraphTableTest,
    ::testing::Values(
        GraphCase{"ColourFill16x9",
                  [](auto& s) {
                    s.Scene.Scale = "16:9";
                    s.Scene.Fill = {kFillColor, "black"};
                  },
                  {"[0:v]scale=1920:1080:force_original_aspect_ratio=decrease,fps=30,setsar=1[scene]",
                   ";[scene]pad=1920:1080:(ow-iw)/2:(oh-ih)/2:black[canvas]"},
                  "[canvas]",
                  ""},
        GraphCase{"BlurFill9x16",
                  [](auto& s) {
                    s.Scene.Scale = "9:16";
                    s.Scene.Fill = {kFillBlur, ""};
                  },
                  {"[0:v]split=2[origin][blurred];[blurred]scale=1080:1920:force_original_aspect_ratio=increase,"
                   "crop=1080:1920,format=yuv420p,setsar=1,boxblur=20[bg]",
                   "[origin]scale=1080:1920:force_original_aspect_ratio=decrease,fps=30,setsar=1[scene]",
                   "[bg][scene]overlay=(W-w)/2:(H-h)/2[canvas]"},
                  "[canvas]",
                  ""},
        GraphCase{"BlurFollowsTheSpeed",
                  [](auto& s) {
                    s.Scene.Scale = "1:1";
                    s.Scene.Fill = {kFillBlur, "10:2"};
                    s.Speed.Speed = 3;
                  },
                  {"setsar=1,setpts=PTS/3.000000,boxblur=10:2[bg]", "[origin]setpts=PTS/3.000000,scale=1080:1080"},
                  "[canvas]",
                  "[aout]"},
        GraphCase{"ImageFill",
                  [](auto& s) {
                    s.Scene.Scale = "4:3";
                    s.Scene.Fill = {kFillImage, "/i/bg.png"};
                    s.Filter.LutsPath = "/l/x.cube";
                  },
                  {"[1:v]scale=1440:1080,lut3d=file=/l/x.cube[bg]", "lut3d=file=/l/x.cube[scene]",
                   "[bg][scene]overlay=(W-w)/2:(H-h)/2:shortest=1[canvas]"},
                  "[canvas]",
                  ""},
        GraphCase{"NoFillStillMakesTheShape",
                  [](auto& s) { s.Scene.Scale = "3:4"; },
                  {"[scene]pad=1080:1440:(ow-iw)/2:(oh-ih)/2:black[canvas]"},
                  "[canvas]",
                  ""},
        GraphCase{"CustomRatio",
                  [](auto& s) { s.Scene.Scale = "21:9"; },
                  {"scale=2520:1080:force_original_aspect_ratio=decrease", "pad=2520:1080"},
                  "[canvas]",
                  ""},
        GraphCase{"SpeedFour",
                  [](auto& s) { s.Speed.Speed = 4; },
                  {"[0:v]setpts=PTS/4.000000,scale=iw:ih,fps=30,setsar=1[scene]",
                   ";[0:a]atempo=2,atempo=2.000000[aout]"},
                  "[scene]",
                  "[aout]"},
        GraphCase{"SpeedQuarter",
                  [](auto& s) { s.Speed.Speed = 0.25; },
                  {"[0:a]atempo=0.5,atempo=0.500000[aout]"},
                  "[scene]",
                  "[aout]"},
        GraphCase{"SpeedInRange",
                  [](auto& s) { s.Speed.Speed = 1.5; },
                  {"[0:a]atempo=1.500000[aout]"},
                  "[scene]",
                  "[aout]"},
        GraphCase{"TrimWithMirror",
                  [](auto& s) {
                    s.Scene.HorizontalMirror = true;
                    s.OpeningEnding.Trim = true;
                    s.OpeningEnding.StartDuration = 2;
                    s.OpeningEnding.EndDuration = 3;
                  },
                  {"[0:v]trim=start=2.000000:end=7.000000,setpts=PTS-STARTPTS[vtrim]",
                   "[0:a]atrim=start=2.000000:end=7.000000,asetpts=PTS-STARTPTS[atrim]", "[vtrim]hflip,"},
                  "[scene]",
                  "[atrim]"},
        GraphCase{"Element",
                  [](auto& s) {
                    s.Element = {.ElementFilePath = "/e/logo.png", .PositionX = 25, .PositionY = 75, .Size = 10,
                                 .Transparency = 50, .Width = 200, .Height = 100};
                  },
                  {"[1:v]scale=-1:96.000000,format=rgba,colorchannelmixer=aa=0.500000[wm]",
                   "[scene][wm]overlay=x='max(0,min(main_w-overlay_w,main_w*0.250000-overlay_w/2))':"
                   "y='max(0,min(main_h-overlay_h,main_h*0.750000-overlay_h/2))'[vout]"},
                  "[vout]",
                  ""},
        GraphCase{"TallElementOnCanvas",
                  [](auto& s) {
                    s.Scene.Scale = "9:16";
                    s.Scene.Fill = {kFillColor, "#102030"};
                    s.Element = {.ElementFilePath = "/e/clip.mkv", .Size = 50, .Width = 100, .Height = 400};
                  },
                  {"[1:v]scale=240.000000:-1,format=rgba", "pad=1080:1920:(ow-iw)/2:(oh-ih)/2:#102030[canvas]",
                   "[canvas][wm]overlay=", ":shortest=1[vout]"},
                  "[vout]",
                  ""},
        GraphCase{"OpeningWithoutAudioAndEndingWithAudio",
                  [](auto& s) {
                    s.OpeningEnding.OpeningFileinfo = types::VideoInfo{.FilePath = "/o.mp4", .Duration = 2'500'000};
                    s.OpeningEnding.EndingFileinfo =
                        types::VideoInfo{.FilePath = "/e.mp4", .Duration = 1'000'000, .HasVideo = true};
                  },
                  {"[1:v]scale=1920:1080,setsar=1,fps=30[opening];anullsrc=cl=stereo:r=44100:d=2.500000[opening_a]",
                   "[2:v]scale=1920:1080,setsar=1,fps=30[ending];[2:a]aresample=44100,aformat=cl=stereo[ending_a]",
                   "[0:a]aresample=44100,aformat=cl=stereo[asample]",
                   "[opening][opening_a][scene][asample][ending][ending_a]concat=n=3:v=1:a=1[vconcat][aconcat]"},
                  "[vconcat]",
                  "[aconcat]"},
        GraphCase{"MutedEndingConcatenatesPictureOnly",
                  [](auto& s) {
                    s.Audio.Mute = true;
                    s.OpeningEnding.EndingFileinfo = types::VideoInfo{.FilePath = "/e.mp4", .HasVideo = true};
                  },
                  {"[1:v]scale=1920:1080,setsar=1,fps=30[ending]", "[scene][ending]concat=n=2:v=1:a=0[vconcat]"},
                  "[vconcat]",
                  ""}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(EditGraphTest, MuteDropsAudioAndOpeningForcesAac) {
  VideoEditSettings s;
  s.Audio.Mute = true;
  s.Scene.HorizontalMirror = true;
  auto muted = Filter(s);
  EXPECT_TRUE(HasArg(muted.args, "-an"));
  EXPECT_FALSE(HasArg(muted.args, "-c:a"));

  VideoEditSettings o;
  o.OpeningEnding.OpeningFileinfo = types::VideoInfo{.FilePath = "/o.mp4", .Duration = 1'000'000};
  auto silent_source = kHD;
  silent_source.has_audio = false;
  auto cmd = Filter(o, silent_source);
  EXPECT_NE(cmd.graph.find("anullsrc=cl=stereo:sample_rate=44100:d=10.000000[asample]"), std::string::npos)
      << cmd.graph;
  EXPECT_TRUE(HasPair(cmd.args, "-c:a", "aac"));
  EXPECT_TRUE(HasPair(cmd.args, "-i", "/o.mp4"));
}

TEST(EditGraphTest, InputsAreNumberedElementFillOpeningEnding) {
  VideoEditSettings s;
  s.Element = {.ElementFilePath = "/e/loop.webm", .Width = 10, .Height = 10};
  s.Scene.Scale = "1:1";
  s.Scene.Fill = {kFillImage, "/i/bg.jpg"};
  s.OpeningEnding.OpeningFileinfo = types::VideoInfo{.FilePath = "/o.mp4"};
  s.OpeningEnding.EndingFileinfo = types::VideoInfo{.FilePath = "/e.mp4"};
  auto cmd = Filter(s);
  const Strings head(cmd.args.begin(), cmd.args.begin() + 15);
  EXPECT_EQ(head, (Strings{"-i", "/v/in.mp4", "-stream_loop", "-1", "-i", "/e/loop.webm", "-loop", "1", "-i",
                           "/i/bg.jpg", "-i", "/o.mp4", "-i", "/e.mp4", "-filter_complex"}));
  EXPECT_NE(cmd.graph.find("[2:v]scale=1080:1080[bg]"), std::string::npos);
  EXPECT_NE(cmd.graph.find("[3:v]scale=1080:1080,setsar=1,fps=30[opening]"), std::string::npos);
  EXPECT_NE(cmd.graph.find("[4:v]scale=1080:1080,setsar=1,fps=30[ending]"), std::string::npos);
}

TEST(EditGraphTest, SilenceRemovalKeepsTheSpokenParts) {
  EXPECT_EQ(GetRemoveSilenceFilterComplex({{1.0, 2.0}, {2.05, 3.0}}, 10),
            "[0:v]trim=start=0.000000:end=1.000000,setpts=PTS-STARTPTS[v0];"
            "[0:a]atrim=start=0.000000:end=1.000000,asetpts=PTS-STARTPTS[a0];"
            "[0:v]trim=start=3.000000:end=10.000000,setpts=PTS-STARTPTS[v1];"
            "[0:a]atrim=start=3.000000:end=10.000000,asetpts=PTS-STARTPTS[a1];"
            "[v0][a0][v1][a1]concat=n=2:v=1:a=1[remove_out_v][remove_out_a];");
  EXPECT_EQ(GetRemoveSilenceFilterComplex({}, 10), "");

  VideoEditSettings s;
  s.Audio.RemoveSilence = true;
  s.Speed.Speed = 2;
  auto cmd = Filter(s, kHD, {{1.0, 2.0}});
  EXPECT_NE(cmd.graph.find("[remove_out_v]setpts=PTS/2.000000,scale=iw:ih"), std::string::npos) << cmd.graph;
  EXPECT_NE(cmd.graph.find("[remove_out_a]atempo=2.000000[aout]"), std::string::npos) << cmd.graph;

  // Nothing silent: the graph reads the source itself.
  auto none = Filter(s, kHD, {});
  EXPECT_EQ(none.graph.find("remove_out"), std::string::npos);
  EXPECT_NE(none.graph.find("[0:a]atempo=2.000000[aout]"), std::string::npos);
}

TEST(EditGraphTest, SilenceRemovalWithTrimKeepsOnlyTheTrimmedRange) {
  VideoEditSettings s;
  s.Audio.RemoveSilence = true;
  s.OpeningEnding = {.Trim = true, .StartDuration = 1.5, .EndDuration = 2};
  auto cmd = Filter(s, kHD, {{3, 4}});
  EXPECT_NE(cmd.graph.find("trim=start=1.500000:end=3.000000"), std::string::npos) << cmd.graph;
  EXPECT_NE(cmd.graph.find("trim=start=4.000000:end=8.000000"), std::string::npos) << cmd.graph;
  EXPECT_EQ(cmd.graph.find("[vtrim]"), std::string::npos);

  auto all = BuildFilterCommand(s, kHD, {{0, 10}});
  ASSERT_FALSE(all);
  EXPECT_EQ(Code(all.error()), codes::kVideoEditError);
}

TEST(EditGraphTest, TrimLongerThanTheVideoFailsBeforeAnythingRuns) {
  VideoEditSettings s;
  s.Scene.HorizontalMirror = true;
  s.OpeningEnding = {.Trim = true, .StartDuration = 5, .EndDuration = 5};
  auto src = kHD;
  src.duration_us = 9'900'000;
  auto cmd = BuildFilterCommand(s, src, {});
  ASSERT_FALSE(cmd);
  EXPECT_EQ(Code(cmd.error()), codes::kVideoEditTrimTimeError);

  s.Scene.HorizontalMirror = false;
  auto simple = BuildSimpleCommand(s, src);
  ASSERT_FALSE(simple);
  EXPECT_EQ(Code(simple.error()), codes::kVideoEditTrimTimeError);
}

TEST(EditGraphTest, CopyPathArguments) {
  VideoEditSettings mute;
  mute.Audio.Mute = true;
  EXPECT_FALSE(NeedsFilter(mute));
  EXPECT_EQ(BuildSimpleCommand(mute, kHD)->args, (Strings{"-i", "/v/in.mp4", "-c:v", "copy", "-an"}));

  VideoEditSettings trim;
  trim.OpeningEnding = {.Trim = true, .StartDuration = 1, .EndDuration = 2};
  EXPECT_EQ(BuildSimpleCommand(trim, kHD)->args,
            (Strings{"-ss", "1.000000", "-to", "8.000000", "-i", "/v/in.mp4", "-c", "copy"}));
  trim.Audio.Mute = true;
  EXPECT_EQ(BuildSimpleCommand(trim, kHD)->args,
            (Strings{"-ss", "1.000000", "-to", "8.000000", "-i", "/v/in.mp4", "-an", "-c:v", "copy"}));

  auto nothing = BuildSimpleCommand(VideoEditSettings{}, kHD);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(Code(nothing.error()), codes::kInvalidParameterError);
}

TEST(EditGraphTest, PathsAreEscapedForBothParsers) {
  EXPECT_EQ(EscapeVFPath("/plain/x.cube"), "/plain/x.cube");
  EXPECT_EQ(EscapeVFPath("/t/a'b:c,[x];d\\e.cube"), R"(/t/a\\\'b\\:c\,\[x\]\;d\\\\e.cube)");
  VideoEditSettings s;
  s.Filter.LutsPath = "/l/a,b].cube";
  auto cmd = Filter(s);
  EXPECT_EQ(cmd.graph, R"([0:v]scale=iw:ih,fps=30,setsar=1,lut3d=file=/l/a\,b\].cube[scene])");
}

TEST(EditGraphTest, CanvasSizes) {
  struct Row {
    std::string scale;
    int64_t w, h;
    std::string canvas;
  };
  for (const auto& r : std::vector<Row>{{"origin", 1920, 1080, "iw:ih"},
                                        {"1:1", 1920, 1080, "1080:1080"},
                                        {"9:16", 640, 360, "1080:1920"},
                                        {"21:9", 1920, 1080, "2520:1080"},
                                        {"9:16", 320, 180, "1080:1920"},
                                        {"4:5", 1001, 1001, "1002:1252"},
                                        {"2:1", 100, 100, "200:100"}}) {
    EXPECT_EQ(CanvasSize(r.scale, r.w, r.h), r.canvas) << r.scale << " " << r.w << "x" << r.h;
  }
  EXPECT_EQ(CanvasSize("90:160", 320, 180), "320:570");
}

TEST(EditGraphTest, ValidationNamesTheField) {
  struct Row {
    const char* name;
    std::function<void(VideoEditSettings&)> set;
    std::string field;
  };
  const std::vector<Row> rows = {
      {"colour with graph syntax", [](auto& s) { s.Scene.Fill = {kFillColor, "red[x];"}; }, "scene.fill.arg"},
      {"short hex colour", [](auto& s) { s.Scene.Fill = {kFillColor, "#12345"}; }, "scene.fill.arg"},
      {"blur with text", [](auto& s) { s.Scene.Fill = {kFillBlur, "20,hflip"}; }, "scene.fill.arg"},
      {"ratio of zero", [](auto& s) { s.Scene.Scale = "0:5"; }, "scene.scale"},
      {"ratio of words", [](auto& s) { s.Scene.Scale = "a:b"; }, "scene.scale"},
      {"one number", [](auto& s) { s.Scene.Scale = "16"; }, "scene.scale"},
      {"extreme ratio", [](auto& s) { s.Scene.Scale = "100:1"; }, "scene.scale"},
      {"speed zero", [](auto& s) { s.Speed.Speed = 0; }, "videoEditSpeedSettings.speed"},
      {"speed huge", [](auto& s) { s.Speed.Speed = 100; }, "videoEditSpeedSettings.speed"},
      {"speed nan", [](auto& s) { s.Speed.Speed = std::nan(""); }, "videoEditSpeedSettings.speed"},
      {"silence zero", [](auto& s) { s.Audio = {.RemoveSilence = true, .MinSilenceTime = 0}; }, "audio.minSilenceTime"},
      {"negative trim", [](auto& s) { s.OpeningEnding = {.Trim = true, .StartDuration = -1}; }, "startDuration"},
      {"element off the frame",
       [](auto& s) { s.Element = {.ElementFilePath = "/e.png", .PositionX = 101, .Width = 1, .Height = 1}; },
       "positionX"},
      {"element without size", [](auto& s) { s.Element = {.ElementFilePath = "/e.png"}; }, "width"},
      {"opening without path", [](auto& s) { s.OpeningEnding.OpeningFileinfo = types::VideoInfo{}; }, "opening"},
  };
  for (const auto& r : rows) {
    VideoEditSettings s;
    r.set(s);
    auto ok = Validate(s);
    ASSERT_FALSE(ok) << r.name;
    EXPECT_EQ(Code(ok.error()), codes::kInvalidParameterError) << r.name;
    EXPECT_NE(ok.error().FindJS()->Detail.get<std::string>().find(r.field), std::string::npos) << r.name;
    EXPECT_FALSE(BuildFilterCommand(s, kHD, {})) << r.name;
  }
  VideoEditSettings fine;
  fine.Scene.Fill = {kFillColor, "#A0b1C2ff"};
  fine.Scene.Scale = "2.35:1";
  EXPECT_TRUE(Validate(fine));
}

TEST(EditGraphTest, SettingsDecodeFromThePageAndDescribeThemselves) {
  auto j = nlohmann::json::parse(R"({
    "scene": {"horizontalMirror": true, "scale": "9:16", "fill": {"type": 2, "arg": "20"}},
    "filter": {"lutsPath": "/d/luts/C-8690-STD.cube"},
    "audio": {"mute": true, "removeSilence": true, "minSilenceTime": 0.5},
    "videoEditOpeningEndingSettings": {"trim": true, "startDuration": 1, "endDuration": 2,
      "openingFileinfo": {"filePath": "/o.mp4", "duration": 1000000, "hasVideo": true}, "endingFileinfo": null},
    "videoEditElementSettings": {"elementFilePath": "", "positionX": 10},
    "videoEditSpeedSettings": {"speed": 1.5}})");
  auto s = j.get<VideoEditSettings>();
  EXPECT_TRUE(s.Scene.HorizontalMirror);
  EXPECT_EQ(s.Scene.Fill.Type, kFillBlur);
  ASSERT_TRUE(s.OpeningEnding.OpeningFileinfo);
  EXPECT_TRUE(s.OpeningEnding.OpeningFileinfo->HasVideo);
  EXPECT_FALSE(s.OpeningEnding.EndingFileinfo);
  EXPECT_EQ(s.String(),
            "水平镜像,画面比例=9:16,模糊虚化,滤镜=柔暖胶片,原视频静音,剔除无声片段=0.500000,去除片头片尾,添加片头,"
            "视频倍速=1.500000");
  EXPECT_EQ(VideoEditSettings{}.String(), "画面比例=origin");
}

TEST(EditGraphTest, SilenceLinesPairInOrder) {
  auto iv = ParseSilenceIntervals(
      "[silencedetect @ 0x1] silence_start: 1.5\n[silencedetect @ 0x1] silence_end: 3.25 | silence_duration: 1.75\n"
      "[silencedetect @ 0x1] silence_start: 7\n");
  ASSERT_EQ(iv.size(), 1u);
  EXPECT_DOUBLE_EQ(iv[0].Start, 1.5);
  EXPECT_DOUBLE_EQ(iv[0].End, 3.25);
}

TEST(EditGraphTest, PreviewIsOnePictureThroughTheSameCanvas) {
  VideoEditSettings s;
  s.Scene.Scale = "9:16";
  s.Scene.Fill = {kFillBlur, ""};
  s.Speed.Speed = 2;
  s.OpeningEnding.Trim = true;
  s.OpeningEnding.EndDuration = 1;
  s.OpeningEnding.OpeningFileinfo = types::VideoInfo{.FilePath = "/o.mp4"};
  auto cmd = BuildPreviewCommand(s, kHD, 4.5);
  ASSERT_TRUE(cmd) << cmd.error().Text();
  EXPECT_EQ(Strings(cmd->args.begin(), cmd->args.begin() + 4), (Strings{"-ss", "4.500000", "-i", "/v/in.mp4"}));
  EXPECT_EQ(cmd->graph.find("setpts=PTS/"), std::string::npos);
  EXPECT_EQ(cmd->graph.find("opening"), std::string::npos);
  EXPECT_EQ(cmd->graph.find("trim"), std::string::npos);
  EXPECT_NE(cmd->graph.find("[bg][scene]overlay=(W-w)/2:(H-h)/2[canvas]"), std::string::npos);
  EXPECT_TRUE(HasPair(cmd->args, "-frames:v", "1"));
  EXPECT_TRUE(HasPair(cmd->args, "-map", "[canvas]"));
}

}  // namespace
}  // namespace corvida::media::edit
