// Downloads that do not run straight through, with the real programs: a live
// recording stopped with Ctrl+C in the client, and a download whose desktop
// program is killed half way and that is submitted again after a restart.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <sstream>

#include "apps/cli/ipc/connect.h"
#include "apps/cli/output/output.h"
#include "apps/cli/workflow/common.h"
#include "apps/cli/workflow/download.h"
#include "cli_program.h"
#include "core/records/types.h"
#include "download/segment/client.h"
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

// The part files (".part" while they grow, ".seg" once finished, and pieces
// of split ranges, "<part>.<offset>") under a download folder's work area,
// and the records of ranges written in place: how many, how many bytes.
std::pair<int, int64_t> PartFiles(const fs::path& save_dir) {
  std::pair<int, int64_t> out{0, 0};
  std::error_code ec;
  for (fs::recursive_directory_iterator it(save_dir / ".corvida", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!it->is_regular_file(ec) || (name.find(".part") == std::string::npos && name.find(".seg") == std::string::npos)) {
      continue;
    }
    const bool record = it->path().parent_path().filename() == corvida::download::segment::kRangeRecords;
    const int64_t size = record ? corvida::download::segment::ReadRangeRecord(it->path()).value_or(0)
                                : static_cast<int64_t>(it->file_size(ec));
    if (ec || size == 0) continue;
    ++out.first;
    out.second += size;
  }
  return out;
}

// Bytes of `path` the origin served from request `since` on (one-byte
// probes aside; a request without a range counts as the whole file), and
// the ranges asked for.
std::pair<int64_t, std::vector<std::string>> ServedSince(const corvida::testing::OriginServer& origin, size_t since,
                                                         const std::string& path, int64_t whole) {
  const auto all = origin.Requests();
  int64_t served = 0;
  std::vector<std::string> ranges;
  for (size_t i = since; i < all.size(); ++i) {
    if (all[i].target.rfind(path, 0) != 0) continue;
    const std::string range = all[i].Header("Range");
    ranges.push_back(range);
    int64_t a = 0, b = 0;
    if (std::sscanf(range.c_str(), "bytes=%" SCNd64 "-%" SCNd64, &a, &b) != 2) {
      served += whole;
    } else if (range != "bytes=0-0") {
      served += b - a + 1;
    }
  }
  return {served, ranges};
}

std::string RandomBody(int64_t size) {
  std::string body(static_cast<size_t>(size), '\0');
  std::mt19937_64 rng(7);
  for (size_t i = 0; i + 8 <= body.size(); i += 8) {
    const uint64_t v = rng();
    std::memcpy(body.data() + i, &v, 8);
  }
  return body;
}

// The processes below `root` (children, their children, ...) named `comm`.
std::vector<pid_t> Descendants(pid_t root, const std::string& comm) {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, std::string> name;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string n = e.path().filename().string();
    if (n.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (state == "Z") continue;
    const pid_t pid = std::stoi(n);
    parent[pid] = ppid;
    name[pid] = line.substr(open + 1, close - open - 1);
  }
  std::vector<pid_t> out;
  for (const auto& [pid, ppid] : parent) {
    for (pid_t up = ppid; up > 1; up = parent.contains(up) ? parent[up] : 0) {
      if (up == root) {
        if (name[pid] == comm) out.push_back(pid);
        break;
      }
    }
  }
  return out;
}

class CliInterrupt : public CliProgram {
 protected:
  // A killed program's leader shows as a zombie while its other threads are
  // still being torn down; its files (the sockets, which still accept into
  // their backlog, and the instance lock) go only with the last thread. So it
  // is gone once the lock is free.
  bool Gone(pid_t pid) const {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string skip, state;
    if ((stat >> skip >> skip >> state) && state != "Z") return false;
    const int fd = ::open((dir_ / "run" / "corvida" / "instance.lock").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
  }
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
  const std::string body = RandomBody(24 * kMiB);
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

  {
    auto r = Run({"version"});
    ASSERT_EQ(r.status.code, 0) << "the program starts again: " << r.err;
  }
  Submission again(CliSocket(), item);
  auto task = again.Wait(120s);
  ASSERT_TRUE(task) << "the resumed download ends";
  EXPECT_EQ(task->status, "completed") << task->err;
  EXPECT_EQ(task->outputPath, (out / "big.bin").string());
  EXPECT_TRUE(corvida::testing::ReadFile(out / "big.bin") == body) << "the file is the origin's, byte for byte";

  // After the restart the origin served exactly the missing bytes (besides
  // one-byte probes).
  const auto [served, ranges] = ServedSince(origin_, before_restart, "/big.bin", 24 * kMiB);
  EXPECT_EQ(served, 24 * kMiB - kept) << ::testing::PrintToString(ranges);
  EXPECT_LE(served, 2 * kMiB) << "at most the stalled range";
}

// A page whose one video (3 s of noise, lossless: about 33 MiB) comes in
// 2 MiB ranges; the range at 6 MiB stalls once after 256 KiB, so a download
// of it stays unfinished until it is stopped.
class CliStalledDownload : public CliInterrupt {
 protected:
  static void SetUpTestSuite() {
    media_ = new corvida::testing::TempDir();
    MustRun({"ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i",
             "nullsrc=s=640x480:r=25,geq=lum='random(1)*255':cb=128:cr=128", "-t", "3", "-c:v", "libx264", "-preset",
             "ultrafast", "-qp", "0", "-pix_fmt", "yuv420p", "-movflags", "+faststart", "noise.mp4"},
            media_->path());
  }
  static void TearDownTestSuite() {
    delete media_;
    media_ = nullptr;
  }
  void SetUp() override {
    CliInterrupt::SetUp();
    body_ = corvida::testing::ReadFile(media_->path() / "noise.mp4");
    // Files below 50 MiB are fetched in 2 MiB ranges.
    ASSERT_GT(static_cast<int64_t>(body_.size()), 16 * kMiB);
    ASSERT_LT(static_cast<int64_t>(body_.size()), 50 * kMiB);
    origin_.SetFile("/big.mp4", body_, "video/mp4");
    origin_.SetFault("/big.mp4", {.stall = 300s, .stall_after = kMiB / 4, .range_start = 6 * kMiB, .times = 1});
    origin_.SetFile("/big.html", "<html><head><title>Big one</title></head><body><video src=\"big.mp4\"></video></body></html>",
                    "text/html");
    fs::create_directories(out_);
  }
  int64_t Size() const { return static_cast<int64_t>(body_.size()); }
  std::vector<std::string> Args() const { return {"download", origin_.URL("/big.html"), "-o", out_.string()}; }
  // Waits until everything but the stalled range is in (the parts stop growing).
  bool WaitForTheStall() const {
    int64_t last = -1;
    auto since = std::chrono::steady_clock::now();
    return corvida::testing::Eventually(
        [&] {
          const int64_t now = PartFiles(out_).second;
          if (now != last) {
            last = now;
            since = std::chrono::steady_clock::now();
          }
          return now >= Size() - 2 * kMiB && std::chrono::steady_clock::now() - since > 1s;
        },
        120s);
  }
  static inline corvida::testing::TempDir* media_ = nullptr;
  std::string body_;
  const fs::path out_ = dir_ / "out";
};

TEST_F(CliStalledDownload, CtrlCCancelsTheDownloadAndLeavesNothingBehind) {
  BackgroundClient client(Client(Args()));
  ASSERT_TRUE(WaitForTheStall()) << "parts so far: " << PartFiles(out_).second;
  client.Signal(SIGINT);
  auto r = client.Finish(60s);
  EXPECT_EQ(r.status.code, 130) << r.out << r.err;
  EXPECT_NE(r.out.find("video cancelled -> Canceled by user"), std::string::npos) << r.out << r.err;
  // Given up, not interrupted: no parts are kept to resume from.
  EXPECT_TRUE(corvida::testing::Eventually([&] { return fs::is_empty(out_ / ".corvida"); }))
      << "work folder left: " << PartFiles(out_).first << " parts";
  EXPECT_TRUE(FilesIn(out_).empty());
}

TEST_F(CliStalledDownload, RunningTheSameDownloadAgainAfterAKillResumesIt) {
  {
    BackgroundClient client(Client(Args()));
    ASSERT_TRUE(WaitForTheStall()) << "parts so far: " << PartFiles(out_).second;
    // Both programs die at once, as in a power cut.
    const pid_t app = AppPid();
    ASSERT_GT(app, 0);
    ::kill(app, SIGKILL);
    client.Signal(SIGKILL);
    ASSERT_TRUE(corvida::testing::Eventually([&] { return Gone(app); }, 10s));
    (void)client.Finish(10s);
  }
  const int64_t kept = PartFiles(out_).second;
  const size_t before = origin_.Requests().size();

  auto r = Run(Args());
  EXPECT_EQ(r.status.code, 0) << r.out << r.err;
  auto files = FilesIn(out_);
  ASSERT_EQ(files.size(), 1u) << r.out << r.err;
  auto probe = Probe(files[0].string());
  ASSERT_TRUE(probe.is_object()) << "the video plays: " << files[0];
  EXPECT_NEAR(std::stod(probe["format"].value("duration", "0")), 3.0, 0.5);
  const auto [served, ranges] = ServedSince(origin_, before, "/big.mp4", Size());
  EXPECT_EQ(served, Size() - kept) << "only what was missing: " << ::testing::PrintToString(ranges);
}

TEST_F(CliInterrupt, CtrlCDuringAConversionStopsTheEncoderInTheDesktopProgram) {
  // Long enough that VP9 is still encoding when Ctrl+C comes.
  MustRun({"ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25", "-t", "120", "-c:v",
           "libx264", "-preset", "ultrafast", "long.mkv"},
          dir_.path());
  ASSERT_EQ(Run({"version"}).status.code, 0) << "the desktop program starts";
  const pid_t app = AppPid();
  ASSERT_GT(app, 0);

  BackgroundClient client(Client({"convert", (dir_ / "long.mkv").string(), "--to", "webm"}));
  ASSERT_TRUE(corvida::testing::Eventually([&] { return !Descendants(app, "ffmpeg").empty(); }, 60s))
      << "the desktop program encodes";
  client.Signal(SIGINT);
  auto r = client.Finish(60s);
  EXPECT_EQ(r.status.code, 130) << r.out << r.err;
  EXPECT_NE(r.out.find(" cancelled -> Canceled by user"), std::string::npos) << r.out << r.err;
  EXPECT_TRUE(corvida::testing::Eventually([&] { return Descendants(app, "ffmpeg").empty(); }, 30s))
      << "the encoder ends with the client's Ctrl+C";
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir_.path())) {
    if (e.is_regular_file()) left.push_back(e.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{"long.mkv"}) << "no output, finished or not";
}

}  // namespace
}  // namespace corvida::cli
