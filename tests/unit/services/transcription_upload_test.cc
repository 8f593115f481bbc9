#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/errs.h"
#include "core/events.h"
#include "core/records/client_codes.h"
#include "media/ffmpeg/tools.h"
#include "platform/subprocess.h"
#include "services/file_service.h"
#include "support/fake_api_server.h"
#include "support/fake_transcription_service.h"
#include "support/temp_dir.h"
#include "unit/services/stream_events.h"
#include "unit/transcribe/fixtures.h"

namespace corvida::services {
namespace {

namespace fs = std::filesystem;
using corvida::testing::TempDir;
using nlohmann::json;

void MakeTone(const fs::path& p, const std::string& codec) {
  platform::ProcessOptions o;
  o.argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "sine=f=440:d=1",
            "-c:a", codec, p.string()};
  auto r = platform::Run(Context::Background(), o);
  ASSERT_TRUE(r && r->status.ok()) << (r ? r->err : r.error().Text());
}

// The work folders in `dir`.
std::vector<fs::path> WorkFolders(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().filename().string().starts_with("corvida-transcription-")) out.push_back(e.path());
  }
  return out;
}

class TranscriptionUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    media::SetToolVersionProvider([] { return media::ToolVersions{}; });
    auto client = corvida::testing::LocalClient(api.BaseURL(), tmp / "config");
    transcribe::UploaderOptions o;
    o.validation_poll = std::chrono::milliseconds(10);
    svc.InjectTranscription(WithEmitter(Context::Background(), bus), std::make_shared<transcribe::Uploader>(client, o),
                            [] { return std::string("SESSION-9"); }, work);
    fs::create_directories(work);
  }
  void TearDown() override {
    media::SetToolVersionProvider(nullptr);
    EXPECT_EQ(manager.Size(), 0u);
    EXPECT_TRUE(WorkFolders(work).empty());  // the work folder went with the call
  }

  TempDir tmp;
  testing::FakeApiServer api;
  testing::FakeTranscriptionService transcription{api};
  std::shared_ptr<EventBus> bus = std::make_shared<EventBus>();
  task::Manager manager;
  FileService svc{manager};
  fs::path work = tmp / "tmp";
};

TEST_F(TranscriptionUploadTest, UploadsTheConvertedTrackAndReportsEveryStage) {
  StreamEvents events(*bus, std::string(FileService::kTranscriptionProgressEvent));
  const fs::path in = tmp / "My talk.aiff";
  MakeTone(in, "pcm_s16be");  // converted to FLAC first
  auto r = svc.UploadTranscriptionFile("t1", in.string());
  ASSERT_TRUE(r) << errs::ErrorChain(r.error());
  EXPECT_EQ(r->Title, "My talk");
  EXPECT_EQ(r->AssetStatus, "ready");
  EXPECT_EQ(r->FileURL, "https://files.example.com/" + r->AssetID);
  EXPECT_EQ(r->Duration, r->DurationSeconds);
  EXPECT_EQ(api.LastRequest("/ai/assets")->Header("G-Session-ID"), "SESSION-9");
  // What arrived is FLAC.
  EXPECT_EQ(transcription.Stored(r->AssetID).substr(0, 4), "fLaC");

  std::vector<std::string> stages;
  for (const json& e : events.All()) {
    EXPECT_EQ(e.value("taskID", ""), "t1");
    const std::string stage = e["data"].value("stage", "");
    if (stages.empty() || stages.back() != stage) stages.push_back(stage);
  }
  EXPECT_EQ(stages, (std::vector<std::string>{"preparing", "converting", "hashing", "uploading", "validating"}));
  const json first = events.All().front()["data"];
  EXPECT_EQ(first, (json{{"stage", "preparing"}, {"total", 0}, {"done", 0}, {"speed", 0}, {"remainingTime", 0}}));
}

TEST_F(TranscriptionUploadTest, RefusesMissingFilesAndBusyTaskIDs) {
  auto r = svc.UploadTranscriptionFile("t1", (tmp / "nothing.mp3").string());
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().FindJS(), nullptr);
  EXPECT_EQ(r.error().FindJS()->ClientCode, codes::kFileNotFoundError);
  EXPECT_EQ(r.error().FindJS()->Detail, (tmp / "nothing.mp3").string());

  const fs::path in = tmp / "a.m4a";
  MakeTone(in, "aac");
  auto busy = task::WithContextTaskID(Context::Background(), "t2");
  ASSERT_TRUE(manager.Add(busy));
  r = svc.UploadTranscriptionFile("t2", in.string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().FindJS()->ClientCode, codes::kInvalidParameterError);
  EXPECT_EQ(r.error().FindJS()->Detail, "taskID");
  EXPECT_FALSE(busy.Ctx.Done());  // the running task is left alone
  manager.Release(busy);
  EXPECT_EQ(api.Requests().size(), 0u);
}

TEST_F(TranscriptionUploadTest, CancellingTheTaskCancelsTheAsset) {
  transcription.Configure({.hold_validation = true});
  const fs::path in = tmp / "a.m4a";
  MakeTone(in, "aac");
  auto call = std::async(std::launch::async, [&] { return svc.UploadTranscriptionFile("t3", in.string()); });
  transcription.WaitValidating();
  EXPECT_EQ(WorkFolders(work).size(), 1u);
  svc.Cancel("t3");
  auto r = call.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(errs::Is(r.error(), codes::kDownloadCanceledError)) << errs::ErrorChain(r.error());
  EXPECT_EQ(transcription.Cancelled().size(), 1u);
}

}  // namespace
}  // namespace corvida::services
