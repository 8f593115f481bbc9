#include "services/media_merge_service.h"

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/events.h"
#include "core/records/client_codes.h"
#include "media/ffmpeg/tools.h"
#include "platform/subprocess.h"
#include "unit/services/recording_reporter.h"
#include "unit/services/stream_events.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace corvida::services {
namespace {

namespace fs = std::filesystem;
using corvida::testing::Eventually;
using corvida::testing::TempDir;
using corvida::testing::WriteFile;
using nlohmann::json;

void MustRun(std::vector<std::string> argv) {
  platform::ProcessOptions o;
  o.argv = std::move(argv);
  auto r = platform::Run(Context::Background(), o);
  ASSERT_TRUE(r && r->status.ok()) << o.argv[0] << ": " << (r ? r->err : r.error().Text());
}

// ffmpeg generating `out` from lavfi sources: {"testsrc2=...", "sine=..."} and codec options.
void Generate(const fs::path& out, const std::vector<std::string>& sources, const std::vector<std::string>& codecs) {
  std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
  for (const auto& s : sources) argv.insert(argv.end(), {"-f", "lavfi", "-i", s});
  for (size_t i = 0; i < sources.size(); ++i) argv.insert(argv.end(), {"-map", std::to_string(i)});
  argv.insert(argv.end(), codecs.begin(), codecs.end());
  argv.push_back(out.string());
  MustRun(argv);
}

// The codec names of the streams ffprobe finds in `path`, in order.
std::vector<std::string> Codecs(const fs::path& path) {
  platform::ProcessOptions o;
  o.argv = {"ffprobe", "-v", "error", "-show_streams", "-of", "json", path.string()};
  auto r = platform::Run(Context::Background(), o);
  if (!r || !r->status.ok()) return {"<ffprobe failed>"};
  std::vector<std::string> out;
  const json probe = json::parse(r->out);
  for (const auto& s : probe["streams"]) out.push_back(s.value("codec_name", ""));
  return out;
}

std::vector<std::string> Entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class Progress : public StreamEvents {
 public:
  explicit Progress(EventBus& bus) : StreamEvents(bus, MediaMergeService::kProgressEvent) {}
};

types::MediaMergeTask Task(std::string id, std::string dir, std::string name,
                           std::vector<types::MediaStreamSelectionInput> inputs) {
  types::MediaMergeTask t;
  t.TaskID = std::move(id);
  t.OutputDir = std::move(dir);
  t.StreamInput.Name = std::move(name);
  t.StreamInput.Input = std::move(inputs);
  return t;
}

class MediaMergeServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fixtures_ = new TempDir();
    const TempDir& f = *fixtures_;
    // Video and audio in one file, two audio tracks in another, subtitles in a third.
    Generate(f / "video.mp4", {"testsrc2=s=64x48:r=10:d=2", "sine=d=2"},
             {"-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac"});
    Generate(f / "audio.mka", {"sine=f=440:d=2", "sine=f=880:d=2"}, {"-c:a:0", "aac", "-c:a:1", "libmp3lame"});
    Generate(f / "other.mkv", {"testsrc2=s=64x48:r=10:d=2", "sine=d=2"}, {"-c:v", "mpeg4", "-c:a", "libopus"});
    WriteFile(f / "subs.srt", "1\n00:00:00,000 --> 00:00:01,000\nHello\n\n2\n00:00:01,000 --> 00:00:02,000\nWorld\n");
  }
  static void TearDownTestSuite() {
    delete fixtures_;
    fixtures_ = nullptr;
  }
  void SetUp() override {
    media::SetToolVersionProvider([] { return media::ToolVersions{}; });
    telemetry::Install(reporter);
    svc.Start(WithEmitter(Context::Background(), bus));
  }
  void TearDown() override {
    EXPECT_TRUE(Eventually([&] { return manager.Size() == 0; }, std::chrono::seconds(60)));
    telemetry::Install(nullptr);
    media::SetToolVersionProvider(nullptr);
  }
  static std::string F(const std::string& name) { return (*fixtures_ / name).string(); }
  bool WaitFinal(const std::string& id) {
    return Eventually([&] { return !progress.Final(id).empty(); }, std::chrono::seconds(120));
  }

  static TempDir* fixtures_;
  TempDir out;
  std::shared_ptr<EventBus> bus = std::make_shared<EventBus>();
  std::shared_ptr<RecordingReporter> reporter = std::make_shared<RecordingReporter>();
  Progress progress{*bus};
  storage::ConfigStorage config{storage::LocalStorage(out / "preferences.yaml")};
  task::Manager manager;
  std::shared_ptr<task::FairSemaphore> sem = task::NewFairSemaphore(1);
  MediaMergeService svc{config, manager, sem};
};
TempDir* MediaMergeServiceTest::fixtures_ = nullptr;

TEST_F(MediaMergeServiceTest, ListsEveryStreamOfEachFileAndLeavesImagesOut) {
  MustRun({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=32x32:d=1",
           "-frames:v", "1", (out / "still.png").string()});
  auto info = svc.GetMediaStreamInfo({F("video.mp4"), (out / "still.png").string(), F("subs.srt")});
  ASSERT_TRUE(info) << info.error().Text();
  ASSERT_EQ(info->size(), 2u);
  EXPECT_EQ((*info)[0].Name, "video.mp4");
  ASSERT_EQ((*info)[0].Children.size(), 2u);
  EXPECT_EQ((*info)[0].Children[0].CodecType, "video");
  EXPECT_EQ((*info)[0].Children[0].CodecName, "h264");
  EXPECT_EQ((*info)[0].Children[1].CodecName, "aac");
  EXPECT_EQ((*info)[0].Children[1].ID, 1);
  EXPECT_FALSE((*info)[0].Children[0].Duration.empty());
  EXPECT_EQ((*info)[0].Children[0].Duration, (*info)[0].Children[1].Duration);  // the file's duration
  EXPECT_EQ((*info)[1].Children.at(0).CodecName, "subrip");

  auto missing = svc.GetMediaStreamInfo({(out / "none.mp4").string()});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().AsJS()->ClientCode, codes::kFileReadFileError);
}

TEST_F(MediaMergeServiceTest, MergesExactlyTheChosenStreams) {
  struct Case {
    std::string name;
    std::vector<types::MediaStreamSelectionInput> inputs;
    std::vector<std::string> codecs;
  };
  const Case cases[] = {
      // Matroska holds every codec: video and audio are copied as they are.
      {"clip.mkv", {{F("video.mp4"), {0}}, {F("audio.mka"), {1}}, {F("subs.srt"), {0}}}, {"h264", "mp3", "subrip"}},
      // MP4 takes H.264 and AAC as they are, re-encodes the rest, and writes its own subtitles.
      {"clip.mp4", {{F("video.mp4"), {0}}, {F("audio.mka"), {0}}, {F("subs.srt"), {0}}}, {"h264", "aac", "mov_text"}},
      {"other.mp4", {{F("other.mkv"), {1, 0}}}, {"aac", "h264"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "m-" + c.name.substr(0, c.name.find('.')) + "-" + c.name.substr(c.name.find('.') + 1);
    auto r = svc.MergeMedia(Task(id, out.path().string(), c.name, c.inputs));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, id);
    ASSERT_TRUE(WaitFinal(id));
    const json final = progress.Final(id).front();
    ASSERT_FALSE(final.contains("error")) << final.dump();
    const fs::path merged = out / ("[Merged]" + c.name);
    EXPECT_EQ(final["data"], merged.string());
    EXPECT_EQ(Codecs(merged), c.codecs);
  }
  EXPECT_FALSE(fs::exists(out / ".corvida"));
  // Usage events carry the selection.
  auto events = reporter->Events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["name"], "合并成功");
  EXPECT_EQ(events[0]["props"]["合并"]["name"], "clip.mkv");

  // The same name again gets the next free one.
  auto again = svc.MergeMedia(Task("again", out.path().string(), "clip.mp4", {{F("video.mp4"), {0}}}));
  ASSERT_TRUE(again);
  ASSERT_TRUE(WaitFinal("again"));
  EXPECT_EQ(progress.Final("again").front().value("data", ""), (out / "[Merged]clip_1.mp4").string());
}

TEST_F(MediaMergeServiceTest, RefusesBadRequestsBeforeAnythingRuns) {
  struct Case {
    types::MediaMergeTask t;
    std::string_view code;
    std::string detail;
  };
  const std::string dir = out.path().string();
  const Case cases[] = {
      {Task("", dir, "a.mkv", {{F("video.mp4"), {0}}}), codes::kInvalidParameterError, "taskID"},
      {Task("../x", dir, "a.mkv", {{F("video.mp4"), {0}}}), codes::kInvalidParameterError, "taskID"},
      {Task("t", dir, "a.mkv", {}), codes::kInvalidParameterError, "steamInput.input"},
      {Task("t", dir, "a.mkv", {{F("video.mp4"), {}}}), codes::kInvalidParameterError, "steamInput.input"},
      {Task("t", dir, "../a.mkv", {{F("video.mp4"), {0}}}), codes::kInvalidParameterError, "steamInput.name"},
      {Task("t", dir, "-a.mkv", {{F("video.mp4"), {0}}}), codes::kInvalidParameterError, "steamInput.name"},
      {Task("t", dir, ".mkv", {{F("video.mp4"), {0}}}), codes::kInvalidParameterError, "steamInput.name"},
      {Task("t", dir, "a", {{F("video.mp4"), {0}}}), codes::kInvalidParameterError, "steamInput.name"},
      {Task("t", dir, "a.m_v", {{F("video.mp4"), {0}}}), codes::kInvalidParameterError, "steamInput.name"},
      // A stream id the file does not have.
      {Task("t", dir, "a.mkv", {{F("video.mp4"), {0}}, {F("subs.srt"), {1}}}), codes::kInvalidParameterError,
       "steamInput.input[1].ids"},
      {Task("t", dir, "a.mkv", {{F("video.mp4"), {-1}}}), codes::kInvalidParameterError, "steamInput.input[0].ids"},
      {Task("t", dir, "a.mkv", {{F("video.mp4"), {0}}, {(out / "none.mp4").string(), {0}}}),
       codes::kFileNotFoundError, (out / "none.mp4").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail + " " + c.t.StreamInput.Name);
    auto r = svc.MergeMedia(c.t);
    ASSERT_FALSE(r);
    const JSError* js = r.error().AsJS();
    ASSERT_NE(js, nullptr);
    EXPECT_EQ(js->ClientCode, c.code);
    EXPECT_EQ(js->Detail, c.detail);
  }
  EXPECT_EQ(manager.Size(), 0u);
  EXPECT_EQ(Entries(out.path()), std::vector<std::string>{});  // no output, no work folder
  EXPECT_TRUE(progress.All().empty());
}

TEST_F(MediaMergeServiceTest, MergesRunOneAfterAnotherInArrivalOrder) {
  // The slot is held while three merges arrive, so all of them queue.
  ASSERT_TRUE(sem->Acquire(Context::Background()));
  const std::vector<std::string> ids = {"first", "second", "third"};
  for (size_t i = 0; i < ids.size(); ++i) {
    ASSERT_TRUE(svc.MergeMedia(Task(ids[i], out.path().string(), "same.mkv", {{F("video.mp4"), {0, 1}}})));
    ASSERT_TRUE(Eventually([&] { return sem->Waiting() == i + 1; }));
  }
  sem->Release();
  for (const auto& id : ids) ASSERT_TRUE(WaitFinal(id));
  // Each merge ended before the next one reported anything, and they took the names in order.
  std::vector<std::string> order;
  for (const auto& e : progress.All()) {
    const std::string id = e.value("taskID", "");
    if (order.empty() || order.back() != id) order.push_back(id);
  }
  EXPECT_EQ(order, ids);
  EXPECT_EQ(progress.Final("first").front().value("data", ""), (out / "[Merged]same.mkv").string());
  EXPECT_EQ(progress.Final("second").front().value("data", ""), (out / "[Merged]same_1.mkv").string());
  EXPECT_EQ(progress.Final("third").front().value("data", ""), (out / "[Merged]same_2.mkv").string());
}

TEST_F(MediaMergeServiceTest, ACancelledMergeLeavesNothingBehind) {
  // Long enough to be re-encoded for seconds: MPEG-4 video into MP4 becomes H.264.
  Generate(out / "long.mkv", {"testsrc2=s=320x240:r=25:d=60"}, {"-c:v", "mpeg4", "-q:v", "5"});
  const fs::path dir = out / "merged";
  ASSERT_TRUE(svc.MergeMedia(Task("cancel-me", dir.string(), "long.mp4", {{(out / "long.mkv").string(), {0}}})));
  // FFmpeg has started writing its output.
  ASSERT_TRUE(Eventually(
      [&] {
        std::error_code ec;
        return !fs::is_empty(dir / ".corvida" / "cancel-me", ec) && !ec;
      },
      std::chrono::seconds(60)));
  svc.Cancel("cancel-me");
  ASSERT_TRUE(WaitFinal("cancel-me"));
  const json final = progress.Final("cancel-me").front();
  const auto error = json::parse(final.value("error", ""), nullptr, false);
  ASSERT_TRUE(error.is_object()) << final.dump();
  EXPECT_EQ(error.value("clientCode", ""), codes::kMergeError);
  EXPECT_EQ(Entries(dir), std::vector<std::string>{});
  EXPECT_TRUE(reporter->Events().empty());
  EXPECT_TRUE(reporter->Exceptions().empty());
}

}  // namespace
}  // namespace corvida::services
