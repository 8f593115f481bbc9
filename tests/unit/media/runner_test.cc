#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <filesystem>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "core/errs.h"
#include "core/telemetry.h"
#include "core/records/client_codes.h"
#include "media/ffmpeg/error_watcher.h"
#include "media/ffmpeg/ffmpeg.h"
#include "media/ffmpeg/line_reader.h"
#include "media/ffmpeg/progress_monitor.h"
#include "media/ffmpeg/tools.h"
#include "platform/locale.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "fixtures.h"

namespace corvida::media {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
using corvida::testing::Eventually;
using corvida::testing::TempDir;
using testing::PathTools;

const JSError* JS(const Error& e) { return e.FindJS(); }

TEST(FFMpegCommandTest, WithoutCallbackTheOutputPrecedesTheGlobalArgs) {
  PathTools tools;
  FFMpeg cmd = NewFFMpeg();
  cmd.Override();
  cmd.AddInput("in.mkv").AddInput("in2.m4a");
  cmd.AddArgs({"-c:v", "copy"});
  cmd.SetOutput("out.mp4");
  EXPECT_EQ(cmd.CommandArgs(), (Strings{"-i", "in.mkv", "-i", "in2.m4a", "-c:v", "copy", "out.mp4", "-y"}));
  EXPECT_EQ(cmd.Type(), "convert");
  auto opts = cmd.Build(Context::Background());
  EXPECT_EQ(opts.argv.front(), platform::LookPath("ffmpeg")->string());
  EXPECT_FALSE(opts.pipe_stdout);
  EXPECT_TRUE(opts.pipe_stderr);
  EXPECT_FALSE(opts.pipe_stdin);
}

TEST(FFMpegCommandTest, ACallbackAddsProgressAndQuietAtTheEnd) {
  PathTools tools;
  FFMpeg cmd = NewFFMpeg();
  cmd.Override().AddInput("in.mkv").SetOutput("out.mp4").SetReportCallback([](const task::ProgressState&) {});
  EXPECT_EQ(cmd.CommandArgs(), (Strings{"-i", "in.mkv", "out.mp4", "-y", "-progress", "pipe:1", "-hide_banner",
                                        "-loglevel", "error"}));
  EXPECT_TRUE(cmd.Build(Context::Background()).pipe_stdout);
  FFMpeg empty = NewFFMpeg();
  EXPECT_EQ(empty.AddInput("x").CommandArgs(), (Strings{"-i", "x"}));
}

TEST(ToolsTest, InstalledVersionWinsOverPath) {
  TempDir tmp;
  platform::SetEnv("XDG_DATA_HOME", (tmp.path() / "data").string());
  platform::SetEnv("XDG_CONFIG_HOME", (tmp.path() / "config").string());
  const fs::path installed = GetFFMpegBinPathV2("7.1");
  EXPECT_EQ(installed, tmp.path() / "data" / "Corvida" / "tools" / "ffmpeg" / "7.1" / "ffmpeg");
  EXPECT_EQ(GetFFProbeBinPathV2("7.1").filename(), "ffprobe");
  fs::create_directories(installed.parent_path());
  fs::create_symlink(*platform::LookPath("ffmpeg"), installed);
  // A copy installed by an older release under the configuration folder.
  const fs::path legacy = tmp.path() / "config" / "Corvida" / "tools" / "ffprobe" / "7.0" / "ffprobe";
  fs::create_directories(legacy.parent_path());
  fs::create_symlink(*platform::LookPath("ffprobe"), legacy);

  SetToolVersionProvider([] { return ToolVersions{"7.1", "7.1"}; });
  EXPECT_EQ(FFMpegExecutable(), installed);
  EXPECT_EQ(ResolveTool("ffprobe", "7.0"), legacy);
  SetToolVersionProvider([] { return ToolVersions{"9.9", ""}; });
  EXPECT_EQ(FFMpegExecutable(), *platform::LookPath("ffmpeg"));
  EXPECT_EQ(ResolveTool("ffprobe", ""), *platform::LookPath("ffprobe"));
  SetToolVersionProvider(nullptr);
  platform::SetEnv("XDG_CONFIG_HOME", "");
  platform::SetEnv("XDG_DATA_HOME", "");
}

TEST(LineReaderTest, SplitsLinesAndCapsLongOnes) {
  std::string text = "a\r\nbb\n\n" + std::string(kMaxLineBytes + 10, 'x') + "\nlast";
  io::StringReader r(text);
  LineReader lines(r);
  Strings got;
  while (auto l = lines.Next()) got.push_back(*l);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], "a");
  EXPECT_EQ(got[1], "bb");
  EXPECT_EQ(got[2], "");
  EXPECT_EQ(got[3].size(), kMaxLineBytes);
  EXPECT_EQ(got[4], "last");
}

TEST(ProgressTest, ParsesOnlyIntegerOutTimes) {
  struct Case {
    const char* line;
    std::optional<int64_t> want;
  };
  for (auto c : {Case{"out_time_us=1500000", 1500000}, Case{"out_time_us= 42 ", 42}, Case{"out_time_us=-7", -7},
                 Case{"out_time_us=N/A", std::nullopt}, Case{"out_time_us=1.5", std::nullopt},
                 Case{"out_time_us=", std::nullopt}, Case{"out_time_us=1=2", std::nullopt},
                 Case{"out_time_ms=1500000", std::nullopt}, Case{"frame=10", std::nullopt},
                 Case{"out_time_us=99999999999999999999", std::nullopt}}) {
    EXPECT_EQ(ParseProgressLine(c.line), c.want) << c.line;
  }
}

TEST(ProgressTest, TickComputesSpeedAndRemainingTime) {
  int64_t last = 0;
  EXPECT_EQ(ProgressTick(10'000'000, 2'000'000, last), (task::ProgressState{10'000'000, 2'000'000, 0, 2'000'000, 4}));
  EXPECT_EQ(last, 2'000'000);
  // No growth: no speed, no estimate.
  EXPECT_EQ(ProgressTick(10'000'000, 2'000'000, last), (task::ProgressState{10'000'000, 2'000'000, 0, 0, 0}));
  // Past the total: no estimate.
  EXPECT_EQ(ProgressTick(10'000'000, 11'000'000, last), (task::ProgressState{10'000'000, 11'000'000, 0, 9'000'000, 0}));
  // Unknown total.
  last = 0;
  EXPECT_EQ(ProgressTick(0, 500, last), (task::ProgressState{0, 500, 0, 500, 0}));
}

TEST(ProgressTest, MonitorStartsTickingAtTheFirstNumericPosition) {
  std::mutex mu;
  std::vector<task::ProgressState> got;
  auto cb = [&](const task::ProgressState& s) {
    std::lock_guard lk(mu);
    got.push_back(s);
  };
  {
    auto ticker = std::make_shared<task::ManualTicker>();
    io::StringReader r("frame=1\nout_time_us=N/A\nprogress=continue\n");
    FFmpegProgressMonitor m(r, 1'000'000, cb, ticker->Factory());
    m.Start();
    m.Stop();
    EXPECT_FALSE(ticker->Attached());
  }
  auto ticker = std::make_shared<task::ManualTicker>();
  io::StringReader r("out_time_us=N/A\nout_time_us=250000\nprogress=continue\n");
  FFmpegProgressMonitor m(r, 1'000'000, cb, ticker->Factory());
  m.Start();
  ASSERT_TRUE(Eventually([&] { return ticker->Attached(); }));
  ASSERT_TRUE(ticker->Tick());
  ASSERT_TRUE(ticker->Tick());
  m.Stop();
  std::lock_guard lk(mu);
  ASSERT_EQ(got.size(), 2u);  // no extra report at Stop
  EXPECT_EQ(got[0], (task::ProgressState{1'000'000, 250'000, 0, 250'000, 3}));
  EXPECT_EQ(got[1], (task::ProgressState{1'000'000, 250'000, 0, 0, 0}));
}

TEST(ErrorWatcherTest, ClassifiesTheErrorStream) {
  struct Case {
    const char* name;
    std::string text;
    std::string_view code;
    std::string cause;
  };
  const Case cases[] = {
      {"disk full", "frame=1\nError writing trailer of /x.ts: No space left on device\nError closing file\n",
       codes::kDiskFullError, ""},
      {"missing output folder",
       "[out#0 @ 0x1] Error opening output /no/dir/a.mp4: No such file or directory\nError opening output files\n",
       codes::kFileWriteFileError, "输出文件夹不存在"},
      {"collected", "noise\n[aac] Error A\nNo Error here?\nplain warning\n", codes::kConvertError,
       "[aac] Error A\nNo Error here?\n"},
      {"nothing", "just a warning\n", codes::kConvertError, ""},
      {"no space without Error", "x: No space left on device\n", codes::kConvertError, ""},
  };
  for (const auto& c : cases) {
    io::StringReader r(c.text);
    ErrorSlot slot;
    CheckError(r, slot);
    auto err = slot.WaitFor(std::chrono::seconds(0));
    ASSERT_TRUE(err) << c.name;
    ASSERT_NE(JS(*err), nullptr) << c.name;
    EXPECT_EQ(JS(*err)->ClientCode, c.code) << c.name;
    if (c.code == codes::kDiskFullError) {
      EXPECT_FALSE(JS(*err)->Cause) << c.name;
    } else {
      ASSERT_TRUE(JS(*err)->Cause) << c.name;
      EXPECT_EQ(JS(*err)->Cause.Text(), c.cause) << c.name;
    }
  }
}

TEST(ErrorWatcherTest, FirstDeliveryWinsAndNoneBlocks) {
  ErrorSlot slot;
  EXPECT_FALSE(slot.WaitFor(std::chrono::milliseconds(0)));
  slot.Deliver(Error::New("first"));
  slot.Deliver(Error::New("second"));  // nobody listens: must return at once
  EXPECT_EQ(slot.WaitFor(std::chrono::seconds(0))->Text(), "first");
}

// The names in `dir`, sorted.
Strings Listing(const std::filesystem::path& dir) {
  Strings out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class RunnerTest : public ::testing::Test {
 protected:
  PathTools tools;
  TempDir tmp;
};

TEST_F(RunnerTest, RunsAndSucceeds) {
  FFMpeg cmd = NewFFMpeg();
  cmd.Override();
  cmd.AddArgs(testing::kVideoIn);
  cmd.AddArgs({"-c:v", "libx264", "-preset", "ultrafast"});
  cmd.SetOutput((tmp / "out.mp4").string());
  auto s = cmd.Run(Context::Background());
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(testing::Codecs(tmp / "out.mp4", "video"), Strings{"h264"});
  EXPECT_EQ(Listing(tmp.path()), Strings{"out.mp4"});  // the temporary name is gone
}

// While FFmpeg writes, the final name holds the previous file (or nothing):
// a task that is cancelled, or a program that is killed, never leaves a
// half-written file under it.
TEST_F(RunnerTest, TheOutputTakesItsNameOnlyWhenWhole) {
  { std::ofstream(tmp / "out.mkv") << "previous"; }
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Strings seen;
  FFMpeg cmd = NewFFMpeg();
  cmd.Override();
  cmd.AddArgs({"-re", "-f", "lavfi", "-i", "testsrc2=s=32x24:r=10:d=60", "-c:v", "mpeg4"});
  cmd.SetOutput((tmp / "out.mkv").string());
  cmd.SetReportCallback([&, c = cancel](const task::ProgressState&) {
    if (seen.empty()) seen = Listing(tmp.path());
    c.Cancel();
  });
  auto s = cmd.Run(ctx);
  ASSERT_FALSE(s);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].starts_with(".out.part-") && seen[0].ends_with(".mkv")) << seen[0];
  EXPECT_EQ(seen[1], "out.mkv");
  EXPECT_EQ(Listing(tmp.path()), Strings{"out.mkv"});
  std::ifstream in(tmp / "out.mkv");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "previous");
}

// Debian's FFmpeg exits with 0 after failing to write the trailer here.
TEST_F(RunnerTest, DiskFullIsReportedEvenAfterExitZero) {
  FFMpeg cmd = NewFFMpeg();
  cmd.Override();
  cmd.AddArgs(testing::kVideoIn);
  cmd.AddArgs({"-f", "mpegts"});
  cmd.SetOutput("/dev/full");
  auto s = cmd.Run(Context::Background());
  ASSERT_FALSE(s);
  EXPECT_TRUE(errs::Is(s.error(), codes::kDiskFullError)) << s.error().Text();
}

class EventRecorder : public telemetry::Reporter {
 public:
  void TrackEvent(const std::string&, const nlohmann::json&) override {}
  void CaptureException(const Error&) override {}
  void CaptureMessage(const std::string&) override {}
  void CaptureEvent(const telemetry::SentryEvent& e) override {
    std::lock_guard lk(mu);
    events.push_back(e);
  }
  void SetUser(const std::string&) override {}
  std::mutex mu;
  std::vector<telemetry::SentryEvent> events;
};

TEST_F(RunnerTest, ErrorLinesAreCollectedOnFailure) {
  auto reporter = std::make_shared<EventRecorder>();
  telemetry::Install(reporter);
  FFMpeg cmd = NewFFMpeg();
  cmd.Override();
  cmd.AddArgs(testing::kVideoIn);
  cmd.AddArgs({"-c:v", "libx264", "-b:v", "-5"});
  cmd.SetOutput((tmp / "out.mp4").string());
  auto s = cmd.Run(Context::Background());
  ASSERT_FALSE(s);
  const JSError* js = s.error().AsJS();
  ASSERT_NE(js, nullptr);
  EXPECT_EQ(js->ClientCode, codes::kConvertError);
  ASSERT_TRUE(js->Cause);
  EXPECT_NE(js->Cause.Text().find("Error"), std::string::npos) << js->Cause.Text();
  EXPECT_EQ(Listing(tmp.path()), Strings{});  // nothing half-written is left
  telemetry::Install(nullptr);
  std::lock_guard lk(reporter->mu);
  ASSERT_EQ(reporter->events.size(), 1u);
  EXPECT_EQ(reporter->events[0].Level, "error");
  EXPECT_EQ(reporter->events[0].Message, s.error().Text());
  EXPECT_NE(reporter->events[0].Extra.value("exec", "").find("-b:v -5"), std::string::npos);
}

TEST_F(RunnerTest, AMissingExecutableIsAConvertError) {
  const std::string path = std::getenv("PATH");
  platform::SetEnv("PATH", (tmp / "empty").string());
  FFMpeg cmd = NewFFMpeg();
  cmd.Override().AddInput("in.mp4").SetOutput((tmp / "o.mkv").string());
  auto s = cmd.Run(Context::Background());
  platform::SetEnv("PATH", path);
  ASSERT_FALSE(s);
  ASSERT_NE(s.error().AsJS(), nullptr);
  EXPECT_EQ(s.error().AsJS()->ClientCode, codes::kConvertError);
  EXPECT_NE(s.error().AsJS()->Cause.Text().find("executable file not found"), std::string::npos);
}

TEST_F(RunnerTest, ProgressIsReportedWhileRunning) {
  std::atomic<int> reports{0};
  std::atomic<int64_t> last_done{0}, total{0};
  FFMpeg cmd = NewFFMpeg();
  cmd.Override();
  // -re: read at the native rate, so the 2-second clip takes 2 seconds.
  cmd.AddArgs({"-re", "-f", "lavfi", "-i", "testsrc2=s=32x24:r=10:d=2", "-f", "null"});
  cmd.SetOutput("-");
  cmd.SetProgressTotal(2'000'000);
  cmd.SetReportCallback([&](const task::ProgressState& s) {
    reports++;
    last_done = s.Done;
    total = s.Total;
  });
  auto s = cmd.Run(Context::Background());
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_GE(reports.load(), 1);
  EXPECT_GT(last_done.load(), 0);
  EXPECT_EQ(total.load(), 2'000'000);
}

TEST_F(RunnerTest, CancelEndsTheChildWithTheTaskTypesError) {
  for (std::string_view type : {kTaskTypeConvert, kTaskTypeVideoEdit}) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    FFMpeg cmd = NewFFMpeg();
    cmd.Override();
    cmd.SetTaskType(std::string(type));
    cmd.AddArgs({"-re", "-f", "lavfi", "-i", "testsrc2=s=32x24:r=10:d=60", "-f", "null"});
    cmd.SetOutput("-");
    // Cancelled from the first progress report, i.e. while FFmpeg runs.
    cmd.SetReportCallback([c = cancel](const task::ProgressState&) { c.Cancel(); });
    auto s = cmd.Run(ctx);
    ASSERT_FALSE(s);
    const JSError* js = s.error().AsJS();
    ASSERT_NE(js, nullptr) << s.error().Text();
    EXPECT_EQ(js->ClientCode, type == kTaskTypeVideoEdit ? codes::kVideoEditCancelError : codes::kConvertCancelError);
  }
}

}  // namespace
}  // namespace corvida::media
