// Restarts after the program was killed: finished segments, split pieces and
// the whole-file transfer of a server that ignores Range. A kill is played by
// cancelling a download and starting a new one with a freshly parsed
// manifest (every Done flag false, as the unchanged metadata says) and the
// same URL hash.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "core/hash.h"
#include "download/manifest/http.h"
#include "segment_test_support.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "test_util.h"

namespace corvida::download::segment {
namespace {
namespace fs = std::filesystem;
using manifest::kMiB;
using manifest::Manifest;
using namespace testsupport;

// Runs a download on another thread until `ready`, then cancels it.
Status RunUntil(Client& client, const std::string& url, const fs::path& out, std::vector<Option> opts,
                const std::function<bool()>& ready) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread killer([&, cancel = cancel] {
    testing::Eventually(ready);
    cancel.Cancel();
  });
  Status st = client.Download(ctx, url, out, opts);
  killer.join();
  return st;
}

struct KillCase {
  const char* name;
  bool encrypted;
};

class KilledHLSTest : public SegmentClientTest, public ::testing::WithParamInterface<KillCase> {
 protected:
  // Serves /v.m3u8 with `n` segments of `size` + i × `step` bytes, AES-128
  // encrypted when the case says so; returns what each segment serves and
  // sets `plain` to the stream's plaintext.
  std::vector<std::string> ServeHLS(int n, size_t size, size_t step, std::string& plain) {
    const std::string key = "0123456789abcdef";
    origin.SetFile("/k.key", key);
    origin.SetFile("/v.m3u8", HLSPlaylist(n, true,
                                          GetParam().encrypted ? "#EXT-X-KEY:METHOD=AES-128,URI=\"k.key\",IV=0x00000000000000000000000000000000\n"
                                                               : ""));
    std::vector<std::string> bodies;
    for (int i = 0; i < n; ++i) {
      const std::string segment = testing::PatternBytes(size + static_cast<size_t>(i) * step);
      plain += segment;
      bodies.push_back(GetParam().encrypted ? testutil::EncryptAES128(segment, key, std::string(16, '\0')) : segment);
      origin.SetFile("/s" + std::to_string(i) + ".ts", bodies.back());
    }
    return bodies;
  }
};

TEST_P(KilledHLSTest, FinishedSegmentsAreNeverFetchedAgain) {
  std::string all;
  const std::vector<std::string> bodies = ServeHLS(6, 50000, 13, all);
  // s4 sends a few bytes and hangs: s0-s3 are finished, s4 is half written.
  origin.SetFault("/s4.ts", {.stall = std::chrono::seconds(30), .stall_after = 1000, .times = 1});
  const std::string url = origin.URL("/v.m3u8");
  auto st = RunUntil(client, url, Out(), {WithManifest(MustParse(url)), WithURLHash("h"), WithConcurrentNumber(1)},
                     [&] {
                       std::error_code ec;
                       return fs::file_size(Part("h", 4), ec) == 1000;
                     });
  ASSERT_EQ(ClientCode(st), "downloadCanceledError");

  st = client.Download(Context::Background(), url, Out(), {WithManifest(MustParse(url)), WithURLHash("h")});
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(testing::ReadFile(Out()), all);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(origin.RequestCount("/s" + std::to_string(i) + ".ts"), i == 4 ? 2 : 1) << "segment " << i;
  }
  // The half-written segment continues from its part: its bytes are sent once.
  EXPECT_EQ(origin.Ranges("/s4.ts").back(), "bytes=1000-");
  EXPECT_EQ(origin.BytesServed("/s4.ts"), static_cast<int64_t>(bodies[4].size()));
}

TEST_P(KilledHLSTest, APartHoldingTheWholeSegmentIsNotFetchedAgain) {
  // Killed after a segment's last byte but before its rename (or, encrypted,
  // its decryption): the part is whole, and a 416 stating the size says so.
  std::string all;
  const std::vector<std::string> bodies = ServeHLS(4, 40000, 7, all);
  origin.SetFault("/s3.ts", {.stall = std::chrono::seconds(30), .stall_after = 1000, .times = 1});
  const std::string url = origin.URL("/v.m3u8");
  auto st = RunUntil(client, url, Out(), {WithManifest(MustParse(url)), WithURLHash("h"), WithConcurrentNumber(1)},
                     [&] {
                       std::error_code ec;
                       return fs::file_size(Part("h", 3), ec) == 1000;
                     });
  ASSERT_EQ(ClientCode(st), "downloadCanceledError");
  // Segment 1 as the kill left it: all its bytes in the part, no final file.
  ASSERT_TRUE(fs::remove(Final("h", 1)));
  testing::WriteFile(Part("h", 1), bodies[1]);

  st = client.Download(Context::Background(), url, Out(), {WithManifest(MustParse(url)), WithURLHash("h")});
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(testing::ReadFile(Out()), all);
  EXPECT_EQ(origin.Ranges("/s1.ts").back(), "bytes=" + std::to_string(bodies[1].size()) + "-");
  EXPECT_EQ(origin.BytesServed("/s1.ts"), static_cast<int64_t>(bodies[1].size())) << "sent once, before the kill";
}

INSTANTIATE_TEST_SUITE_P(Segments, KilledHLSTest,
                         ::testing::Values(KillCase{"plain", false}, KillCase{"aes128", true}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(SegmentClientTest, TheOutputIsAssembledWhileTheLastSegmentIsOnItsWay) {
  origin.SetFile("/v.m3u8", HLSPlaylist(6, true));
  std::string all;
  for (int i = 0; i < 6; ++i) {
    const std::string seg = testing::PatternBytes(40000 + static_cast<size_t>(i) * 7);
    all += seg;
    origin.SetFile("/s" + std::to_string(i) + ".ts", seg);
  }
  const auto early_size = static_cast<std::uintmax_t>(all.size() - (40000 + 5 * 7));
  origin.SetFault("/s5.ts", {.stall = std::chrono::seconds(30), .stall_after = 100, .times = 1});
  const std::string url = origin.URL("/v.m3u8");
  fs::path assembling = Out();
  assembling += ".downloading";
  // s5 hangs: s0-s4 are already in the output being assembled. Stopped
  // there, nothing of it is left beside the parts.
  auto st = RunUntil(client, url, Out(), {WithManifest(MustParse(url)), WithURLHash("h"), WithConcurrentNumber(2)},
                     [&] {
                       std::error_code ec;
                       return fs::file_size(assembling, ec) == early_size;
                     });
  ASSERT_EQ(ClientCode(st), "downloadCanceledError");
  EXPECT_FALSE(fs::exists(assembling));
  EXPECT_FALSE(fs::exists(Out()));

  st = client.Download(Context::Background(), url, Out(), {WithManifest(MustParse(url)), WithURLHash("h")});
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(testing::ReadFile(Out()), all);
  EXPECT_FALSE(fs::exists(assembling));
}

TEST_F(SegmentClientTest, AKilledSplitKeepsTheBytesOfEveryPiece) {
  const std::string body = testing::PatternBytes(8 * kMiB);
  origin.SetFile("/f.bin", body);
  const std::string url = origin.URL("/f.bin");
  auto two_ranges = [&] {
    Manifest m = MustParse(url);
    m.Segments.resize(2);
    for (int i = 0; i < 2; ++i) {
      m.Segments[static_cast<size_t>(i)].Offset = i * 4 * kMiB;
      m.Segments[static_cast<size_t>(i)].Length = 4 * kMiB;
    }
    return m;
  };
  // Range 0 hangs after 512 KiB; the other worker finishes range 1 and takes
  // the back half of what range 0 lacks, which hangs after 256 KiB too.
  const int64_t piece = kMiB / 2 + (4 * kMiB - kMiB / 2) / 2;
  const Manifest first = two_ranges();
  origin.SetFault("/f.bin", {.stall = std::chrono::seconds(30), .stall_after = kMiB / 2, .range_start = 0, .times = 1});
  origin.AddFault("/f.bin",
                  {.stall = std::chrono::seconds(30), .stall_after = kMiB / 4, .range_start = piece, .times = 1});
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread driver([&, cancel = cancel] {
    testing::Eventually([&] { return Written("h", 0, piece) == kMiB / 4 && Written("h", 0) == kMiB / 2; });
    cancel.Cancel();
  });
  auto st = client.Download(ctx, url, Out(), {WithManifest(first), WithURLHash("h"), WithConcurrentNumber(2)});
  driver.join();
  ASSERT_EQ(ClientCode(st), "downloadCanceledError");
  origin.ClearFault("/f.bin");

  const Manifest again = two_ranges();
  const size_t seen = origin.Ranges("/f.bin").size();
  st = client.Download(Context::Background(), url, Out(),
                       {WithManifest(again), WithURLHash("h"), WithConcurrentNumber(2)});
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(hash::MD5Hex(testing::ReadFile(Out())), hash::MD5Hex(body));
  auto ranges = origin.Ranges("/f.bin");
  ranges.erase(ranges.begin(), ranges.begin() + static_cast<std::ptrdiff_t>(seen));
  std::sort(ranges.begin(), ranges.end());
  // Each part continues at its size; range 1 was finished.
  EXPECT_EQ(ranges, (std::vector<std::string>{
                        "bytes=" + std::to_string(piece + kMiB / 4) + "-" + std::to_string(4 * kMiB - 1),
                        "bytes=" + std::to_string(kMiB / 2) + "-" + std::to_string(piece - 1)}));
}

TEST_F(SegmentClientTest, ServerIgnoringRangeSendsTheFileOnce) {
  const std::string body = testing::PatternBytes(5 * kMiB + 123);
  origin.SetFile("/f.bin", body);
  const std::string url = origin.URL("/f.bin");
  Manifest m = MustParse(url);
  ASSERT_EQ(m.Segments.size(), 3u);
  testing::WriteFile(Part("h", 1), body.substr(2 * kMiB, 1000));  // an earlier run's part
  origin.SetFault("/f.bin", {.ignore_range = true});
  testing::LogCapture logs;
  const int64_t served = origin.BytesServed("/f.bin");
  const int requests = origin.RequestCount("/f.bin");
  auto st = client.Download(Context::Background(), url, Out(),
                            {WithManifest(m), WithURLHash("h"), WithConcurrentNumber(4)});
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(hash::MD5Hex(testing::ReadFile(Out())), hash::MD5Hex(body));
  EXPECT_EQ(origin.BytesServed("/f.bin") - served, static_cast<int64_t>(body.size()));
  EXPECT_EQ(origin.RequestCount("/f.bin") - requests, 1);
  EXPECT_TRUE(logs.Find("server ignores Range: downloading the whole file in one transfer"));
  EXPECT_FALSE(fs::exists(tmp / "h"));
}

}  // namespace
}  // namespace corvida::download::segment
