#include "services/video_edit_service.h"

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/events.h"
#include "core/hash.h"
#include "core/records/client_codes.h"
#include "core/telemetry.h"
#include "recording_reporter.h"
#include "support/eventually.h"
#include "support/origin_server.h"
#include "support/temp_dir.h"
#include "unit/media/fixtures.h"

namespace corvida::services {
namespace {

namespace fs = std::filesystem;
using corvida::testing::Eventually;
using corvida::testing::TempDir;
using corvida::testing::WriteFile;
using media::testing::FFmpeg;
using nlohmann::json;

// 320x180, 30 frames a second, with a tone.
void MakeClip(const fs::path& p, int seconds) {
  FFmpeg({"-f", "lavfi", "-i", fmt::format("testsrc2=s=320x180:r=30:d={}", seconds), "-f", "lavfi", "-i",
          fmt::format("sine=d={}", seconds), "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a",
          "aac", "-shortest", p.string()});
}

// Every editor event, in order.
class EditEvents {
 public:
  explicit EditEvents(EventBus& bus) {
    for (const char* name : {VideoEditService::kStatusEvent, VideoEditService::kOutputEvent}) {
      subs_.push_back(bus.Subscribe(name, [this](std::string_view n, const json& d) {
        std::function<void(const json&)> hook;
        {
          std::lock_guard lk(mu_);
          all_.push_back({{"name", n}, {"data", d}});
          hook = on_status_;
        }
        if (n == VideoEditService::kStatusEvent && hook) hook(d);
      }));
    }
  }
  void OnStatus(std::function<void(const json&)> f) {
    std::lock_guard lk(mu_);
    on_status_ = std::move(f);
  }
  std::vector<std::string> Statuses(const std::string& id) const {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& e : all_) {
      if (e["name"] == VideoEditService::kStatusEvent && e["data"]["taskId"] == id) {
        const std::string s = e["data"]["status"];
        if (out.empty() || out.back() != s) out.push_back(s);
      }
    }
    return out;
  }
  std::optional<json> Output(const std::string& id) const {
    std::lock_guard lk(mu_);
    for (const auto& e : all_) {
      if (e["name"] == VideoEditService::kOutputEvent && e["data"].value("taskID", "") == id) return e["data"];
    }
    return std::nullopt;
  }
  // Task ids in the order their output events came.
  std::vector<std::string> Finished() const {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& e : all_) {
      if (e["name"] == VideoEditService::kOutputEvent) out.push_back(e["data"].value("taskID", ""));
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<json> all_;
  std::function<void(const json&)> on_status_;
  std::vector<Subscription> subs_;
};

class VideoEditServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    telemetry::Install(reporter);
    svc.Start(WithEmitter(Context::Background(), bus));
  }
  void TearDown() override { telemetry::Install(nullptr); }

  types::VideoInfo Info(const fs::path& p) {
    auto infos = svc.GetVideoInfo({p.string()});
    EXPECT_TRUE(infos) << infos.error().Text();
    return infos && !infos->empty() ? infos->front() : types::VideoInfo{};
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir.path())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  media::testing::PathTools tools;
  TempDir dir;
  std::shared_ptr<EventBus> bus = std::make_shared<EventBus>();
  EditEvents events{*bus};
  std::shared_ptr<RecordingReporter> reporter = std::make_shared<RecordingReporter>();
  VideoEditService svc{{.luts_dir = dir.path() / "luts", .luts_host = "https://files.example", .x264_preset = "ultrafast"}};
};

TEST_F(VideoEditServiceTest, BatchRunsInOrderAndReportsEachResult) {
  MakeClip(dir.path() / "one.mp4", 2);
  fs::copy_file(dir.path() / "one.mp4", dir.path() / "two.mp4");
  fs::copy_file(dir.path() / "one.mp4", dir.path() / "three.mkv");
  VideoEditTaskReq req;
  for (const char* name : {"one.mp4", "two.mp4", "three.mkv"}) {
    req.Tasks.push_back({.TaskID = fs::path(name).stem().string(), .VideoInfo = Info(dir.path() / name)});
  }
  req.Settings.Scene.HorizontalMirror = true;
  req.Settings.Speed.Speed = 2;
  svc.Submit(req);
  ASSERT_TRUE(Eventually([&] { return events.Finished().size() == 3; }, std::chrono::seconds(120)));

  EXPECT_EQ(events.Finished(), (std::vector<std::string>{"one", "two", "three"}));
  for (const char* id : {"one", "two", "three"}) {
    const auto out = *events.Output(id);
    EXPECT_TRUE(out.value("done", false));
    EXPECT_FALSE(out.contains("error")) << out.dump();
    const auto info = out["data"].get<types::VideoInfo>();
    EXPECT_EQ(fs::path(info.FilePath).filename().string().rfind("[new]", 0), 0u) << info.FilePath;
    EXPECT_TRUE(fs::exists(info.FilePath));
    EXPECT_NEAR(static_cast<double>(info.Duration) / 1e6, 1.0, 0.1);
    EXPECT_TRUE(info.HasVideo) << "audio kept";
    ASSERT_GT(info.Thumbnail.size(), 8u);
    EXPECT_EQ(info.Thumbnail[1], 'P');
    auto st = events.Statuses(id);
    ASSERT_GE(st.size(), 2u);
    EXPECT_EQ(st.front(), "pending");
    EXPECT_EQ(st.back(), "complete");
  }
  int successes = 0;
  for (const auto& e : reporter->Events()) {
    if (e["name"] == "视频剪辑成功") {
      ++successes;
      EXPECT_EQ(e["props"]["剪辑功能"], "水平镜像,画面比例=origin,视频倍速=2.000000");
      EXPECT_EQ(e["props"]["编码器"], "libx264");
      EXPECT_EQ(e["props"]["视频时长（秒）"], 2);
    }
  }
  EXPECT_EQ(successes, 3);
}

TEST_F(VideoEditServiceTest, CancelOneMidwayTheOthersFinish) {
  MakeClip(dir.path() / "a.mp4", 2);
  fs::copy_file(dir.path() / "a.mp4", dir.path() / "c.mp4");
  MakeClip(dir.path() / "long.mp4", 20);
  VideoEditTaskReq req;
  req.Tasks = {{.TaskID = "a", .VideoInfo = Info(dir.path() / "a.mp4")},
               {.TaskID = "long", .VideoInfo = Info(dir.path() / "long.mp4")},
               {.TaskID = "c", .VideoInfo = Info(dir.path() / "c.mp4")}};
  // A tall canvas with a blurred fill: the long clip takes many seconds to encode.
  req.Settings.Scene.Scale = "9:16";
  req.Settings.Scene.Fill = {.Type = media::edit::kFillBlur, .Arg = ""};
  events.OnStatus([&](const json& s) {
    if (s["taskId"] == "long" && s["status"] == "processing") svc.Cancel({{.TaskID = "long", .FilePath = ""}});
  });
  svc.Submit(req);
  ASSERT_TRUE(Eventually([&] { return events.Finished().size() == 3; }, std::chrono::seconds(180)));

  const auto cancelled = *events.Output("long");
  EXPECT_NE(cancelled.value("error", "").find("videoEditCancelError"), std::string::npos) << cancelled.dump();
  EXPECT_EQ(events.Statuses("long"), (std::vector<std::string>{"pending", "processing", "failed"}));
  for (const char* id : {"a", "c"}) {
    EXPECT_FALSE(events.Output(id)->contains("error")) << events.Output(id)->dump();
    EXPECT_EQ(events.Statuses(id).back(), "complete");
  }
  EXPECT_EQ(Names(), (std::vector<std::string>{"[new]a.mp4", "[new]c.mp4", "a.mp4", "c.mp4", "long.mp4"}));
  bool tracked = false;
  for (const auto& e : reporter->Events()) tracked = tracked || e["name"] == "用户取消剪辑";
  EXPECT_TRUE(tracked);
  EXPECT_TRUE(reporter->Exceptions().empty()) << "a cancel is not a crash report";
}

TEST_F(VideoEditServiceTest, AJobBeyondTheQueueIsRefusedWithItsOwnOutput) {
  MakeClip(dir.path() / "long.mp4", 20);
  const auto info = Info(dir.path() / "long.mp4");
  VideoEditTaskReq req;
  std::vector<VideoEditCancel> all;
  for (int i = 0; i < 102; ++i) {
    req.Tasks.push_back({.TaskID = fmt::format("t{}", i), .VideoInfo = info});
    all.push_back({.TaskID = fmt::format("t{}", i), .FilePath = info.FilePath});
  }
  req.Settings.Scene.Scale = "9:16";
  svc.Submit(req);
  // One runs and 100 wait: whatever comes after is refused at once.
  const auto refused = events.Output("t101");
  ASSERT_TRUE(refused.has_value());
  EXPECT_NE(refused->value("error", "").find("job queue is full"), std::string::npos) << refused->dump();
  svc.Cancel(all);
  ASSERT_TRUE(Eventually([&] { return events.Finished().size() == 102; }, std::chrono::seconds(120)));
  for (const auto& e : all) EXPECT_TRUE(events.Output(e.TaskID)->contains("error")) << e.TaskID;
  EXPECT_EQ(Names(), (std::vector<std::string>{"long.mp4"}));
}

TEST_F(VideoEditServiceTest, FailedEditsReportTheirReason) {
  MakeClip(dir.path() / "short.mp4", 2);
  VideoEditTaskReq req;
  req.Tasks = {{.TaskID = "trim", .VideoInfo = Info(dir.path() / "short.mp4")}, {.TaskID = "../bad", .VideoInfo = {}}};
  req.Settings.Scene.HorizontalMirror = true;
  req.Settings.OpeningEnding.Trim = true;
  req.Settings.OpeningEnding.StartDuration = 1;
  req.Settings.OpeningEnding.EndDuration = 1;
  svc.Submit(req);
  ASSERT_TRUE(Eventually([&] { return events.Finished().size() == 2; }, std::chrono::seconds(60)));
  EXPECT_NE(events.Output("trim")->value("error", "").find("videoEditTrimTimeError"), std::string::npos);
  EXPECT_NE(events.Output("../bad")->value("error", "").find("invalidParameterError"), std::string::npos);
  EXPECT_EQ(events.Statuses("trim"), (std::vector<std::string>{"pending", "failed"}));
  EXPECT_EQ(reporter->Exceptions().size(), 1u);
  EXPECT_EQ(Names(), (std::vector<std::string>{"short.mp4"}));
}

TEST_F(VideoEditServiceTest, VideoInfoKeepsVideosAndRefusesALoneOtherFile) {
  MakeClip(dir.path() / "v.mp4", 2);
  WriteFile(dir.path() / "notes.txt", "text");
  auto lone = svc.GetVideoInfo({(dir.path() / "notes.txt").string()});
  ASSERT_FALSE(lone);
  EXPECT_EQ(lone.error().FindJS()->ClientCode, codes::kGetMediaInfoError);

  auto mixed = svc.GetVideoInfo({(dir.path() / "notes.txt").string(), (dir.path() / "v.mp4").string()});
  ASSERT_TRUE(mixed) << mixed.error().Text();
  ASSERT_EQ(mixed->size(), 1u);
  const auto& v = mixed->front();
  EXPECT_EQ(v.Format, "MP4");
  EXPECT_EQ(v.Width, 320);
  EXPECT_EQ(v.Height, 180);
  EXPECT_TRUE(v.HasVideo);
  EXPECT_NEAR(static_cast<double>(v.Duration) / 1e6, 2, 0.1);
  ASSERT_GT(v.Thumbnail.size(), 24u);
  EXPECT_EQ(std::string(v.Thumbnail.begin() + 1, v.Thumbnail.begin() + 4), "PNG");

  // The extension in capitals, as cameras write it.
  fs::copy_file(dir.path() / "v.mp4", dir.path() / "CLIP.MP4");
  auto upper = svc.GetVideoInfo({(dir.path() / "CLIP.MP4").string()});
  ASSERT_TRUE(upper) << upper.error().Text();
  EXPECT_EQ(upper->size(), 1u);

  auto missing = svc.GetVideoInfo({(dir.path() / "v.mp4").string(), (dir.path() / "gone.mp4").string()});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().FindJS()->ClientCode, codes::kFileNotFoundError);
  auto empty = svc.GetVideoInfo({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().FindJS()->Detail, "filePaths is empty");

  auto wh = svc.GetMediaWH((dir.path() / "v.mp4").string());
  ASSERT_TRUE(wh);
  EXPECT_EQ(*wh, (std::pair<int64_t, int64_t>{320, 180}));
  EXPECT_FALSE(svc.GetMediaWH((dir.path() / "notes.txt").string()));
}

TEST_F(VideoEditServiceTest, FileInfoOfAPictureAndAVideo) {
  FFmpeg({"-f", "lavfi", "-i", "color=c=red:s=48x32", "-frames:v", "1", (dir.path() / "logo.png").string()});
  MakeClip(dir.path() / "clip.mp4", 6);
  auto pic = svc.GetFileinfo((dir.path() / "logo.png").string());
  ASSERT_TRUE(pic) << pic.error().Text();
  EXPECT_EQ(pic->Filename, "logo.png");
  EXPECT_EQ(pic->Filetype, "image");
  EXPECT_EQ(pic->Width, 48);
  EXPECT_EQ(pic->Height, 32);
  EXPECT_EQ(static_cast<int64_t>(pic->Filebytes.size()), pic->Filesize);

  auto clip = svc.GetFileinfo((dir.path() / "clip.mp4").string());
  ASSERT_TRUE(clip) << clip.error().Text();
  EXPECT_EQ(clip->Filetype, "video");
  EXPECT_EQ(clip->Width, 320);
  // The bytes are a short preview clip, not the file.
  ASSERT_FALSE(clip->Filebytes.empty());
  EXPECT_LT(static_cast<int64_t>(clip->Filebytes.size()), clip->Filesize);

  auto gone = svc.GetFileinfo((dir.path() / "gone.png").string());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().FindJS()->ClientCode, codes::kFileReadFileError);
}

TEST_F(VideoEditServiceTest, PreviewFrameIsTheEditedPicture) {
  MakeClip(dir.path() / "p.mp4", 2);
  VideoEditPreviewReq req{.VideoInfo = Info(dir.path() / "p.mp4"), .Settings = {}, .Seconds = 1};
  req.Settings.Scene.Scale = "90:160";
  req.Settings.Scene.Fill = {.Type = media::edit::kFillBlur, .Arg = ""};
  auto png = svc.GetPreviewFrame(req);
  ASSERT_TRUE(png) << png.error().Text();
  ASSERT_GT(png->size(), 24u);
  auto be32 = [&](size_t at) {
    return ((*png)[at] << 24) | ((*png)[at + 1] << 16) | ((*png)[at + 2] << 8) | (*png)[at + 3];
  };
  EXPECT_EQ(be32(16), 320);  // IHDR width
  EXPECT_EQ(be32(20), 570);  // IHDR height

  // Through the page's binding the picture travels as base64 text.
  shell::Bindings b;
  svc.Register(b);
  auto called = b.Call(Context::Background(), "VideoEditService.GetPreviewFrame", json::array({json(req)}));
  ASSERT_TRUE(called) << called.error().Text();
  ASSERT_TRUE(called->is_string()) << called->dump().substr(0, 80);
  EXPECT_EQ(called->get<std::string>().rfind("iVBORw0KGgo", 0), 0u);

  req.Settings.Scene.Fill = {.Type = media::edit::kFillColor, .Arg = "red;[x]"};
  auto bad = svc.GetPreviewFrame(req);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().FindJS()->ClientCode, codes::kInvalidParameterError);
}

TEST_F(VideoEditServiceTest, LutCatalogueFollowsDownloads) {
  corvida::testing::OriginServer origin;
  origin.SetFile("/wrenfetch/luts/F-8130-STD.cube", "LUT_3D_SIZE 2\n0 0 0\n1 0 0\n0 1 0\n1 1 0\n0 0 1\n1 0 1\n0 1 1\n1 1 1\n");
  auto installed = [&](const std::string& id) {
    for (const auto& e : svc.GetLutsList()) {
      if (e.ID == id) return e.Installed;
    }
    return false;
  };
  auto list = svc.GetLutsList();
  ASSERT_EQ(list.size(), 13u);
  EXPECT_EQ(list[0].ID, "None");
  EXPECT_TRUE(list[0].Installed);
  EXPECT_EQ(list[0].Thumbnail, "https://files.example/wrenfetch/luts/thumbnail/none.png");
  EXPECT_EQ(list[1].DownloadURL, "https://files.example/wrenfetch/luts/F-8130-STD.cube");
  EXPECT_EQ(list[1].Filepath, (dir.path() / "luts" / "F-8130-STD.cube").string());
  EXPECT_FALSE(installed("F-8130-STD"));

  ASSERT_TRUE(svc.Download(origin.URL("/wrenfetch/luts/F-8130-STD.cube"), list[1].FileDir, "F-8130-STD.cube"));
  EXPECT_TRUE(installed("F-8130-STD"));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(list[1].FileDir)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"F-8130-STD.cube"})) << "no temporary file left";
  fs::remove(list[1].Filepath);
  EXPECT_FALSE(installed("F-8130-STD"));

  origin.SetFile("/dir/", "x");
  ASSERT_TRUE(svc.Download(origin.URL("/dir/"), (dir.path() / "d").string(), " "));
  EXPECT_TRUE(fs::exists(dir.path() / "d" / hash::MD5Hex(origin.URL("/dir/"))));

  auto code = [](const Status& s) { return s ? std::string() : s.error().FindJS()->Detail.get<std::string>(); };
  EXPECT_EQ(code(svc.Download("", "/tmp", "x")), "url is empty");
  EXPECT_EQ(code(svc.Download(origin.URL("/a"), " ", "x")), "saveDir is empty");
  EXPECT_EQ(code(svc.Download("http://files.example/a.cube", dir.path().string(), "x")), "invalid url");
  EXPECT_EQ(code(svc.Download("not a url", dir.path().string(), "x")), "invalid url");
  EXPECT_FALSE(svc.Download(origin.URL("/missing.cube"), (dir.path() / "m").string(), "../escape.cube"));
  EXPECT_FALSE(fs::exists(dir.path() / "escape.cube"));
}

}  // namespace
}  // namespace corvida::services
