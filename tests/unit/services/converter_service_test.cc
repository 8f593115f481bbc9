#include "services/converter_service.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/contextx.h"
#include "core/events.h"
#include "core/records/client_codes.h"
#include "core/telemetry.h"
#include "media/ffmpeg/tools.h"
#include "platform/subprocess.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "unit/services/recording_reporter.h"
#include "unit/services/stream_events.h"

namespace corvida::services {
namespace {

namespace fs = std::filesystem;
using corvida::testing::Eventually;
using corvida::testing::TempDir;
using corvida::testing::WriteFile;
using nlohmann::json;

void MakeClip(const fs::path& p, const std::string& seconds = "1") {
  platform::ProcessOptions o;
  o.argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
            "testsrc2=s=64x48:r=10:d=" + seconds, "-f", "lavfi", "-i", "sine=d=" + seconds,
            "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-shortest", p.string()};
  auto r = platform::Run(Context::Background(), o);
  ASSERT_TRUE(r && r->status.ok()) << (r ? r->err : r.error().Text());
}

types::ConverterTask Req(std::string in, std::string dir, std::string name, std::string id = "") {
  types::ConverterTask t;
  t.TaskID = std::move(id);
  t.InputFilePath = std::move(in);
  t.OutputDir = std::move(dir);
  t.OutputName = std::move(name);
  return t;
}

// The conversion events of a bus.
class Events : public StreamEvents {
 public:
  explicit Events(EventBus& bus) : StreamEvents(bus, ConverterService::kProgressEvent) {}
};

class ConverterServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    media::SetToolVersionProvider([] { return media::ToolVersions{}; });
    telemetry::Install(reporter);
    ctx = WithEmitter(Context::Background(), bus);
  }
  void TearDown() override {
    // Tasks hold the service: they must be over before it goes.
    EXPECT_TRUE(Eventually([&] { return manager.Size() == 0; }));
    svc_.reset();
    telemetry::Install(nullptr);
    media::SetToolVersionProvider(nullptr);
  }
  ConverterService& Make(media::Client client = {}) {
    svc_ = std::make_unique<ConverterService>(manager, task::NewFairSemaphore(1), std::move(client));
    svc_->Inject(ctx);
    return *svc_;
  }

  std::shared_ptr<EventBus> bus = std::make_shared<EventBus>();
  std::shared_ptr<RecordingReporter> reporter = std::make_shared<RecordingReporter>();
  Context ctx;
  task::Manager manager;
  TempDir tmp;
  std::unique_ptr<ConverterService> svc_;
};

TEST_F(ConverterServiceTest, RefusesBadRequestsBeforeStarting) {
  ConverterService& svc = Make();
  struct Case {
    types::ConverterTask t;
    const char* detail;
  };
  const std::string in = (tmp / "a.mkv").string(), dir = tmp.path().string();
  const Case cases[] = {
      {Req("", "", "", ""), "inputFilePath"},
      {Req(in, "", "b.mp4"), "outputDir"},
      {Req(in, dir, ""), "outputName"},
      {Req(in, dir, "../b.mp4"), "outputName"},
      {Req(in, dir, "sub/b.mp4"), "outputName"},
      {Req(in, dir, "noext"), "outputName"},
      {Req(in, dir, ".mp4"), "outputName"},
      {Req(in, dir, "b.mp4/"), "outputName"},
      {Req(in, dir, "b.m p4"), "outputName"},
      {Req(in, dir, "b.abcdefghijk"), "outputName"},
      {Req(in, dir, "b.mp4", "../x"), "task_id"},
      {Req(in, dir, "b.mp4", std::string(65, 'a')), "task_id"},
  };
  for (const auto& c : cases) {
    auto r = svc.Submit(c.t);
    ASSERT_FALSE(r) << c.detail << " " << c.t.OutputName;
    const JSError* js = r.error().AsJS();
    ASSERT_NE(js, nullptr);
    EXPECT_EQ(js->ClientCode, codes::kInvalidParameterError);
    EXPECT_EQ(js->Detail, c.detail) << c.t.OutputName << " " << c.t.TaskID;
  }
  EXPECT_EQ(manager.Size(), 0u);
  auto ok = svc.Submit(Req(in, dir, "b.abcdefghij", "Task_1-x"));
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(*ok, "Task_1-x");
}

TEST_F(ConverterServiceTest, ConvertsNextToTheInputUnderUniqueNamesOneAtATime) {
  std::atomic<int> running{0}, most{0};
  media::Client client([&](const Context& c, media::FFMpeg& cmd) -> Status {
    int now = ++running;
    most = std::max(most.load(), now);
    auto s = cmd.Run(c);
    --running;
    return s;
  });
  ConverterService& svc = Make(client);
  Events events(*bus);
  MakeClip(tmp / "clip.mkv");
  const types::ConverterTask req = Req((tmp / "clip.mkv").string(), tmp.path().string(), "clip.mp4");
  auto a = svc.Submit(req);
  auto b = svc.Submit(req);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  ASSERT_TRUE(Eventually([&] { return events.Final(*a).size() == 1 && events.Final(*b).size() == 1; }));
  std::set<std::string> outputs = {events.Final(*a)[0].value("data", ""), events.Final(*b)[0].value("data", "")};
  EXPECT_EQ(outputs, (std::set<std::string>{(tmp / "clip.mp4").string(), (tmp / "clip(1).mp4").string()}));
  EXPECT_FALSE(events.Final(*a)[0].contains("error"));
  EXPECT_EQ(most.load(), 1);
  for (const auto& e : fs::directory_iterator(tmp.path())) {
    EXPECT_NE(e.path().filename().string().front(), '.') << e.path();
  }
  ASSERT_TRUE(Eventually([&] { return reporter->Events().size() == 2; }));
  EXPECT_EQ(reporter->Events()[0], (json{{"name", "转换成功"}, {"props", {{"格式", ".mkv -> .mp4"}, {"source", "desktop"}}}}));
  EXPECT_TRUE(Eventually([&] { return manager.Size() == 0; }));
}

TEST_F(ConverterServiceTest, EverySubmittedTaskIsAnnouncedBeforeItsProgress) {
  ConverterService& svc = Make();
  std::mutex mu;
  std::vector<std::pair<std::string, json>> seen;  // event name, payload, in order
  auto record = [&](std::string_view name, const json& d) {
    std::lock_guard lk(mu);
    seen.emplace_back(std::string(name), d);
  };
  auto added = bus->Subscribe(ConverterService::kAddedEvent, record);
  auto progress = bus->Subscribe(ConverterService::kProgressEvent, record);
  MakeClip(tmp / "clip.mkv");
  // From the page (an identifier of its own) and from elsewhere (none).
  auto a = svc.Submit(Req((tmp / "clip.mkv").string(), (tmp / "out").string(), "clip.mp3", "page-task"));
  auto b = svc.SubmitWithContext(contextx::WithSource(ctx, "cli"),
                                 Req((tmp / "clip.mkv").string(), tmp.path().string(), "clip.webm"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, "page-task");
  auto finished = [&](const std::string& id) {
    std::lock_guard lk(mu);
    return std::any_of(seen.begin(), seen.end(), [&](const auto& e) {
      return e.first == ConverterService::kProgressEvent && e.second.value("taskID", "") == id && e.second.value("done", false);
    });
  };
  ASSERT_TRUE(Eventually([&] { return finished(*a) && finished(*b); }));
  struct Want {
    std::string id, dir, name, to;
  };
  for (const Want& w : {Want{*a, (tmp / "out").string(), "clip.mp3", "mp3"}, Want{*b, tmp.path().string(), "clip.webm", "webm"}}) {
    std::lock_guard lk(mu);
    auto first = std::find_if(seen.begin(), seen.end(), [&](const auto& e) { return e.second.value("taskID", "") == w.id; });
    ASSERT_NE(first, seen.end());
    EXPECT_EQ(first->first, ConverterService::kAddedEvent) << "announced before anything else of the task";
    EXPECT_EQ(first->second["data"], (json{{"taskID", w.id}, {"inputPath", (tmp / "clip.mkv").string()}, {"outputDir", w.dir},
                                           {"outputName", w.name}, {"to", w.to}}));
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [&](const auto& e) {
                return e.first == ConverterService::kAddedEvent && e.second.value("taskID", "") == w.id;
              }),
              1);
  }
}

TEST_F(ConverterServiceTest, RelativePathsAreResolvedNeverReadAsProtocols) {
  ConverterService& svc = Make();
  Events events(*bus);
  MakeClip(tmp / "clip.mkv");
  const fs::path rel_in = fs::relative(tmp / "clip.mkv", fs::current_path());
  const fs::path rel_out = fs::relative(tmp / "out", fs::current_path());
  auto id = svc.Submit(Req(rel_in.string(), rel_out.string(), "clip.mkv"));
  ASSERT_TRUE(id);
  ASSERT_TRUE(Eventually([&] { return events.Final(*id).size() == 1; }));
  EXPECT_EQ(events.Final(*id)[0].value("data", ""), (fs::current_path() / rel_out / "clip.mkv").string());
  EXPECT_TRUE(fs::exists(tmp / "out" / "clip.mkv"));

  // Not a file: FFmpeg never gets to see it.
  auto proto = svc.Submit(Req("concat:/etc/hosts|/etc/hosts", tmp.path().string(), "x.mp4"));
  ASSERT_TRUE(proto);
  ASSERT_TRUE(Eventually([&] { return events.Final(*proto).size() == 1; }));
  EXPECT_NE(events.Final(*proto)[0].value("error", "").find("fileNotFoundError"), std::string::npos);
}

TEST_F(ConverterServiceTest, FailureEmitsTheErrorAndReportsIt) {
  ConverterService& svc = Make();
  Events events(*bus);
  auto cli = contextx::WithSource(ctx, "cli");
  auto id = svc.SubmitWithContext(cli, Req((tmp / "missing.mkv").string(), tmp.path().string(), "x.mp4"));
  ASSERT_TRUE(id);
  ASSERT_TRUE(Eventually([&] { return events.Final(*id).size() == 1; }));
  json fin = events.Final(*id)[0];
  EXPECT_NE(fin.value("error", "").find("fileNotFoundError"), std::string::npos) << fin;
  EXPECT_FALSE(fin.contains("data"));
  ASSERT_TRUE(Eventually([&] { return reporter->Events().size() == 1; }));
  json ev = reporter->Events()[0];
  EXPECT_EQ(ev["name"], "转换失败");
  EXPECT_EQ(ev["props"]["source"], "cli");
  EXPECT_EQ(ev["props"]["格式"], ".mkv -> .mp4");
  EXPECT_TRUE(ev["props"].contains("error"));
  std::lock_guard lk(reporter->mu);
  ASSERT_EQ(reporter->exceptions.size(), 1u);
  EXPECT_TRUE(reporter->exceptions[0].starts_with("格式转换失败: ")) << reporter->exceptions[0];
}

TEST_F(ConverterServiceTest, ProgressReportsBecomeEvents) {
  media::Client client([&](const Context& c, media::FFMpeg& cmd) -> Status {
    cmd.Callback()(task::ProgressState{.Total = 2'000'000, .Done = 500'000, .DoneBytes = 0, .Speed = 500'000,
                                       .RemainingTime = 3});
    return cmd.Run(c);
  });
  ConverterService& svc = Make(client);
  Events events(*bus);
  MakeClip(tmp / "clip.mkv");
  auto id = svc.Submit(Req((tmp / "clip.mkv").string(), tmp.path().string(), "clip.mp4"));
  ASSERT_TRUE(id);
  ASSERT_TRUE(Eventually([&] { return events.Final(*id).size() == 1; }));
  auto all = events.All();
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[0], (json{{"taskID", *id},
                          {"data", {{"total", 2'000'000}, {"done", 500'000}, {"speed", 500'000}, {"remainingTime", 3}}}}));
}

TEST_F(ConverterServiceTest, CancellingARunningConversionLeavesNothingBehind) {
  // The realtime filter makes the 5-second clip take 5 seconds to convert.
  media::Client client([&](const Context& c, media::FFMpeg& cmd) -> Status {
    cmd.AddArgs({"-vf", "realtime"});
    return cmd.Run(c);
  });
  ConverterService& svc = Make(client);
  MakeClip(tmp / "long.mp4", "5");
  std::string id = "cancel-me";
  std::atomic<bool> cancelled{false};
  // Cancelled from the first progress event, i.e. while FFmpeg runs.
  auto sub = bus->Subscribe(ConverterService::kProgressEvent, [&](std::string_view, const json& d) {
    if (!d.value("done", false) && !cancelled.exchange(true)) svc.Cancel({id});
  });
  Events events(*bus);
  ASSERT_TRUE(svc.Submit(Req((tmp / "long.mp4").string(), (tmp / "out").string(), "long.webm", id)));
  ASSERT_TRUE(Eventually([&] { return events.Final(id).size() == 1; }));
  EXPECT_TRUE(cancelled);
  EXPECT_NE(events.Final(id)[0].value("error", "").find("convertCancelError"), std::string::npos) << events.Final(id)[0];
  EXPECT_TRUE(fs::is_empty(tmp / "out"));
  EXPECT_TRUE(reporter->Events().empty());
  std::lock_guard lk(reporter->mu);
  EXPECT_TRUE(reporter->exceptions.empty());
}

TEST_F(ConverterServiceTest, ATaskCancelledWhileWaitingEndsWithoutEvent) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false, entered = false;
  media::Client client([&](const Context&, media::FFMpeg&) -> Status {
    std::unique_lock lk(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
    return {};
  });
  ConverterService& svc = Make(client);
  Events events(*bus);
  MakeClip(tmp / "clip.mkv");
  types::ConverterTask req = Req((tmp / "clip.mkv").string(), tmp.path().string(), "c.mkv");
  req.TaskID = "first";
  ASSERT_TRUE(svc.Submit(req));
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(20), [&] { return entered; }));
  }
  req.TaskID = "second";
  ASSERT_TRUE(svc.Submit(req));
  svc.Cancel({"second"});
  ASSERT_TRUE(Eventually([&] { return manager.Get("second") == std::nullopt; }));
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(Eventually([&] { return events.Final("first").size() == 1; }));
  EXPECT_TRUE(Eventually([&] { return manager.Size() == 0; }));
  for (const auto& e : events.All()) EXPECT_NE(e.value("taskID", ""), "second") << e;
}

TEST_F(ConverterServiceTest, GetMediaInfoOverManyPaths) {
  ConverterService& svc = Make();
  auto empty = svc.GetMediaInfo({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().AsJS()->Detail, "filePaths is empty");

  MakeClip(tmp / "a.mp4");
  MakeClip(tmp / "b.mkv");
  auto two = svc.GetMediaInfo({(tmp / "a.mp4").string(), (tmp / "missing.mp4").string(), (tmp / "b.mkv").string()});
  ASSERT_TRUE(two) << two.error().Text();
  ASSERT_EQ(two->size(), 2u);
  std::set<std::string> paths = {(*two)[0].FilePath, (*two)[1].FilePath};
  EXPECT_EQ(paths, (std::set<std::string>{(tmp / "a.mp4").string(), (tmp / "b.mkv").string()}));
  for (const auto& m : *two) {
    EXPECT_EQ(m.FileType, "video");
    EXPECT_FALSE(m.IsDir);
  }

  WriteFile(tmp / "notes.txt", "words");
  auto bad = svc.GetMediaInfo({(tmp / "a.mp4").string(), (tmp / "notes.txt").string()});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().AsJS()->ClientCode, codes::kGetMediaInfoError);
}

TEST_F(ConverterServiceTest, BoundMethods) {
  ConverterService& svc = Make();
  shell::Bindings b;
  svc.Register(b);
  auto bad = b.Call(ctx, "ConverterService.Submit", json::array({json{{"inputFilePath", ""}}}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().AsJS()->Detail, "inputFilePath");
  auto empty = b.Call(ctx, "ConverterService.GetMediaInfo", json::array({json::array()}));
  ASSERT_FALSE(empty);
  EXPECT_TRUE(b.Call(ctx, "ConverterService.Cancel", json::array({json::array({"x"})})));
}

}  // namespace
}  // namespace corvida::services
