// Downloads that do not run straight through, with the real programs: a live
// recording stopped with Ctrl+C in the client, and a download whose desktop
// program is killed half way and that is submitted again after a restart.

#include <signal.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <random>

#include "apps/cli/ipc/connect.h"
#include "apps/cli/output/output.h"
#include "apps/cli/workflow/common.h"
#include "apps/cli/workflow/download.h"
#include "cli_program.h"
#include "core/records/types.h"
#include "support/origin_server.h"

namespace corvida::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int64_t kMiB = 1024 * 1024;

std::vector<fs::path> FilesIn(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.is_regular_file()) out.push_back(e.path());
  }
  return out;
}

// The part files (and pieces of split ranges, "<part>.<offset>") under a
// download folder's work area: how many, how many bytes.
std::pair<int, int64_t> PartFiles(const fs::path& save_dir) {
  std::pair<int, int64_t> out{0, 0};
  std::error_code ec;
  for (fs::recursive_directory_iterator it(save_dir / ".corvida", ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec) || it->path().filename().string().find(".part") == std::string::npos) continue;
    const auto size = it->file_size(ec);
    if (ec || size == 0) continue;
    ++out.first;
    out.second += static_cast<int64_t>(size);
  }
  return out;
}

bool Gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string skip, state;
  return !(stat >> skip >> skip >> state) || state == "Z";
}

class CliInterrupt : public CliProgram {
 protected:
  corvida::testing::OriginServer origin_;
};

TEST_F(CliInterrupt, CtrlCStopsALiveRecordingAndKeepsWhatWasRecorded) {
  // ffmpeg writes a live playlist in real time for the whole test: a sliding
  // window of 1 s segments and no end tag.
  const fs::path live = dir_ / "live";
  fs::create_directories(live);
  platform::ProcessOptions writer;
  writer.argv = {"ffmpeg", "-loglevel", "error", "-re", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-f",
                 "lavfi", "-i", "sine=frequency=440", "-t", "180", "-c:v", "libx264", "-preset", "ultrafast", "-g",
                 "25", "-pix_fmt", "yuv420p", "-c:a", "aac", "-f", "hls", "-hls_time", "1", "-hls_list_size", "6",
                 "-hls_flags", "temp_file", "-hls_segment_filename", "seg%d.ts", "index.m3u8"};
  writer.cwd = live;
  writer.pipe_stdout = writer.pipe_stderr = false;
  auto ffmpeg = platform::Process::Start(writer);
  ASSERT_TRUE(ffmpeg) << ffmpeg.error().Text();
  origin_.ServeDirectory("/live", live);
  origin_.SetFile("/live.html",
                  "<html><head><title>Harbour webcam</title></head><body><video controls><source "
                  "src=\"live/index.m3u8\" type=\"application/x-mpegURL\"></video></body></html>",
                  "text/html");
  ASSERT_TRUE(corvida::testing::Eventually([&] { return fs::exists(live / "index.m3u8"); }, 30s));
  ASSERT_EQ(Run({"version"}).status.code, 0) << "the desktop program starts";

  const fs::path out = dir_ / "out";
  fs::create_directories(out);
  BackgroundClient client(Client({"download", origin_.URL("/live.html"), "--output-dir", out.string()}));
  // Record a few segments, then press Ctrl+C.
  EXPECT_TRUE(corvida::testing::Eventually([&] { return PartFiles(out).first >= 3; }, 90s)) << "recording started";
  client.Signal(SIGINT);
  auto r = client.Finish(150s);
  EXPECT_EQ(r.status.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(" completed -> "), std::string::npos) << r.out << r.err;

  auto files = FilesIn(out);
  ASSERT_EQ(files.size(), 1u) << r.out;
  EXPECT_EQ(files[0].filename().string().rfind("Harbour webcam", 0), 0u) << files[0];
  auto probe = Probe(files[0].string());
  ASSERT_TRUE(probe.is_object()) << "the recording plays: " << files[0];
  bool has_video = false;
  for (const auto& s : probe["streams"]) has_video = has_video || s.value("codec_type", "") == "video";
  EXPECT_TRUE(has_video);
  EXPECT_GE(std::stod(probe["format"].value("duration", "0")), 2.0) << "holds what was recorded";
}

// Submits one plain-file download over the client socket, as the extension
// or the client would, and follows its events until it ends.
class Submission {
 public:
  Submission(const fs::path& socket, const corvida::types::BrowserStartDownload& item) : state_(reporter_) {
    ipcconn::ConnectOptions o;
    o.socket = socket;
    o.start_app = [](const std::vector<std::string>&) -> Status { return Fail(Error::New("not started here")); };
    auto c = ipcconn::initIPCClient(Context::Background(), 0ms, o);
    EXPECT_TRUE(c) << c.error().Text();
    if (!c) return;
    client_ = std::move(*c);
    state_.Add(item.ID, "file");
    for (auto [event, on] : {std::pair{"task:download:status", &workflow::downloadState::OnStatus},
                             std::pair{"task:download:outputFile", &workflow::downloadState::OnOutputFile}}) {
      auto reg = client_->client->RegisterHandler(
          event, [this, on](const Context&, const ipc::Request& r) -> Result<std::optional<ipc::Response>> {
            (state_.*on)(r.Payload);
            return std::nullopt;
          });
      EXPECT_TRUE(reg);
    }
    auto reply = client_->client->SendRequest(Context::Background(), "batch-start-download",
                                              nlohmann::json::array({item}));
    Error e = workflow::CheckReply(reply);
    EXPECT_FALSE(e) << e.Text();
  }
  ~Submission() {
    if (client_) (void)client_->cleanup();
  }
  // "status: error" of the task so far (for failure messages).
  std::string Describe() const {
    auto tasks = state_.Snapshot().first;
    return tasks.empty() ? "no task" : tasks[0].status + ": " + tasks[0].err;
  }
  // The task as it ended, or nullopt when it did not end in time.
  std::optional<workflow::downloadState::Task> Wait(std::chrono::seconds limit) {
    if (!client_ || !state_.Done().WaitFor(limit)) return std::nullopt;
    return state_.Snapshot().first.at(0);
  }

 private:
  output::MultiProgressReporter reporter_{stderr, false};
  workflow::downloadState state_;
  std::optional<ipcconn::IPCClient> client_;
};

TEST_F(CliInterrupt, AKilledDownloadResumesFromItsPartsAfterARestart) {
  // 24 MiB in 2 MiB ranges. The range at 6 MiB stalls after 256 KiB, so the
  // program dies with eleven ranges complete and one barely started (idle
  // workers may have split it: what is missing is measured, not assumed).
  std::string body(static_cast<size_t>(24 * kMiB), '\0');
  std::mt19937_64 rng(7);
  for (size_t i = 0; i + 8 <= body.size(); i += 8) {
    const uint64_t v = rng();
    std::memcpy(body.data() + i, &v, 8);
  }
  origin_.SetFile("/big.bin", body);
  origin_.SetFault("/big.bin", {.stall = 300s, .stall_after = kMiB / 4, .range_start = 6 * kMiB, .times = 1});

  const fs::path out = dir_ / "out";
  fs::create_directories(out);
  corvida::types::BrowserStartDownload item;
  item.ID = "resume-after-kill";
  item.FileURLs.emplace_back().URL = origin_.URL("/big.bin");
  item.FileType = "file";
  item.Filename = "big";
  item.FileExt = ".bin";
  item.SaveDir = out.string();
  item.LastMotifyTime = "0001-01-01T00:00:00Z";

  ASSERT_EQ(Run({"version"}).status.code, 0);
  int64_t kept = 0;  // bytes on disk when the program died
  {
    Submission first(CliSocket(), item);
    // Everything but the stalled range is in: the parts stop growing.
    int64_t last = -1;
    auto since = std::chrono::steady_clock::now();
    ASSERT_TRUE(corvida::testing::Eventually(
        [&] {
          const int64_t now = PartFiles(out).second;
          if (now != last) {
            last = now;
            since = std::chrono::steady_clock::now();
          }
          return now >= 22 * kMiB && std::chrono::steady_clock::now() - since > 1s;
        },
        120s))
        << "parts so far: " << PartFiles(out).second << "; task " << first.Describe();
    const pid_t app = AppPid();
    ASSERT_GT(app, 0);
    ::kill(app, SIGKILL);
    ASSERT_TRUE(corvida::testing::Eventually([&] { return Gone(app); }, 10s));
    kept = PartFiles(out).second;
  }
  const size_t before_restart = origin_.Requests().size();

  ASSERT_EQ(Run({"version"}).status.code, 0) << "the program starts again";
  Submission again(CliSocket(), item);
  auto task = again.Wait(120s);
  ASSERT_TRUE(task) << "the resumed download ends";
  EXPECT_EQ(task->status, "completed") << task->err;
  EXPECT_EQ(task->outputPath, (out / "big.bin").string());
  EXPECT_TRUE(corvida::testing::ReadFile(out / "big.bin") == body) << "the file is the origin's, byte for byte";

  // After the restart the origin served exactly the missing bytes (besides
  // one-byte probes).
  const auto all = origin_.Requests();
  int64_t served = 0;
  std::vector<std::string> ranges;
  for (size_t i = before_restart; i < all.size(); ++i) {
    if (all[i].target.rfind("/big.bin", 0) != 0) continue;
    const std::string range = all[i].Header("Range");
    ranges.push_back(range);
    int64_t a = 0, b = 0;
    if (std::sscanf(range.c_str(), "bytes=%" SCNd64 "-%" SCNd64, &a, &b) != 2) {
      served += 24 * kMiB;  // a request for the whole file counts as refetching it
    } else if (range != "bytes=0-0") {
      served += b - a + 1;
    }
  }
  EXPECT_EQ(served, 24 * kMiB - kept) << ::testing::PrintToString(ranges);
  EXPECT_LE(served, 2 * kMiB) << "at most the stalled range";
}

}  // namespace
}  // namespace corvida::cli
