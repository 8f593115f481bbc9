// The desktop program killed with SIGKILL in the middle of an HLS download:
// the waiting client says so and exits, and running the same command again
// finishes the download without fetching the segments that were already
// finished.

#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli_program.h"
#include "support/origin_server.h"

namespace corvida::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kSegments = 24;  // M
constexpr int kFinished = 12;  // N: segments done before the kill

std::string Segment(int i) { return fmt::format("/hls/s{:03}.ts", i); }

class CrashResume : public CliProgram {
 protected:
  static void SetUpTestSuite() {
    media_ = new corvida::testing::TempDir();
    const fs::path m = media_->path();
    fs::create_directories(m / "hls");
    MustRun({"ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-f", "lavfi",
             "-i", "sine=frequency=330", "-t", std::to_string(kSegments), "-map", "0:v", "-map", "1:a", "-c:v",
             "libx264", "-g", "25", "-keyint_min", "25", "-sc_threshold", "0", "-pix_fmt", "yuv420p", "-c:a", "aac",
             "-f", "hls", "-hls_time", "1", "-hls_playlist_type", "vod", "-hls_segment_filename", "s%03d.ts",
             "index.m3u8"},
            m / "hls");
  }
  static void TearDownTestSuite() {
    delete media_;
    media_ = nullptr;
  }

  void SetUp() override {
    CliProgram::SetUp();
    for (const auto& e : fs::directory_iterator(media_->path() / "hls")) {
      const std::string name = e.path().filename().string();
      origin_.SetFile("/hls/" + name, corvida::testing::ReadFile(e.path()),
                      e.path().extension() == ".m3u8" ? "application/vnd.apple.mpegurl" : "video/mp2t");
    }
    origin_.SetFile("/page.html",
                    "<html><head><title>Crash</title></head><body><video controls><source src=\"hls/index.m3u8\" "
                    "type=\"application/x-mpegURL\"></video></body></html>",
                    "text/html");
  }

  int Requested(int from, int to) const {
    int n = 0;
    for (int i = from; i < to; ++i) n += origin_.RequestCount(Segment(i));
    return n;
  }

  static inline corvida::testing::TempDir* media_ = nullptr;
  corvida::testing::OriginServer origin_;
};

TEST_F(CrashResume, FinishedSegmentsAreNotFetchedAgainAfterAKill) {
  ASSERT_EQ(origin_.RequestCount(Segment(kSegments - 1)), 0);
  // Segments from N on hang before their body: the download can finish the
  // first N and no more.
  for (int i = kFinished; i < kSegments; ++i) origin_.SetFault(Segment(i), {.stall = 60s});
  const fs::path out = dir_ / "out";
  fs::create_directories(out);
  const std::vector<std::string> args = {"download", origin_.URL("/page.html"), "--media-type", "video", "-o",
                                         out.string()};
  {
    BackgroundClient first(Client(args));
    // Every one of the first N asked for, and the workers parked on the
    // hanging ones: no new request for a while means none will come.
    ASSERT_TRUE(corvida::testing::Eventually(
        [&] {
          for (int i = 0; i < kFinished; ++i) {
            if (origin_.RequestCount(Segment(i)) == 0) return false;
          }
          return Requested(kFinished, kSegments) > 0;
        },
        60s));
    int seen = -1;
    ASSERT_TRUE(corvida::testing::Eventually(
        [&] {
          const int now = Requested(0, kSegments);
          const bool settled = now == seen;
          seen = now;
          if (!settled) std::this_thread::sleep_for(1s);
          return settled;
        },
        30s));
    const pid_t app = AppPid();
    ASSERT_GT(app, 0);
    ASSERT_EQ(::kill(app, SIGKILL), 0);
    // The client notices that the program went away and leaves the parts
    // for the next run.
    auto ended = first.Finish(30s);
    EXPECT_EQ(ended.status.code, 1);
    EXPECT_NE(ended.err.find("desktop app stopped"), std::string::npos) << ended.err;
  }
  std::vector<int> before;
  for (int i = 0; i < kSegments; ++i) before.push_back(origin_.RequestCount(Segment(i)));
  for (int i = kFinished; i < kSegments; ++i) origin_.ClearFault(Segment(i));

  auto again = Run(args);
  ASSERT_EQ(again.status.code, 0) << again.out << again.err;
  for (int i = 0; i < kFinished; ++i) {
    EXPECT_EQ(origin_.RequestCount(Segment(i)), before[i]) << Segment(i) << " was finished before the kill";
  }
  for (int i = kFinished; i < kSegments; ++i) {
    EXPECT_GT(origin_.RequestCount(Segment(i)), before[i]) << Segment(i) << " was not finished before the kill";
  }
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(out)) {
    if (e.is_regular_file()) files.push_back(e.path());
  }
  ASSERT_EQ(files.size(), 1u);
  auto probe = Probe(files[0].string());
  ASSERT_TRUE(probe.is_object()) << files[0];
  EXPECT_NEAR(std::stod(probe["format"].value("duration", "0")), kSegments, 0.5);
}

}  // namespace
}  // namespace corvida::cli
