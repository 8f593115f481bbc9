// The segment client against the in-process origin: resume, part files,
// decryption, retries, classification, live stops, merge and clean-up.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "core/hash.h"
#include "download/manifest/http.h"
#include "download/manifest/manifest.h"
#include "download/segment/client.h"
#include "download/segment/diskerror.h"
#include "platform/fs.h"
#include "platform/subprocess.h"
#include "support/eventually.h"
#include "support/origin_server.h"
#include "support/temp_dir.h"
#include "segment_test_support.h"
#include "test_util.h"

namespace corvida::download::segment {
namespace {
namespace fs = std::filesystem;
using manifest::kMiB;
using manifest::Manifest;

using namespace testsupport;

TEST_F(SegmentClientTest, ResumeSendsExactRangesAndReportsResumedBytes) {
  const std::string body = testing::PatternBytes(6 * kMiB);  // three 2 MiB ranges
  origin.SetFile("/f.bin", body);
  const std::string url = origin.URL("/f.bin");
  Manifest m = MustParse(url);
  ASSERT_EQ(m.Segments.size(), 3u);
  testing::WriteFile(Part("h", 0), body.substr(0, 2 * kMiB));               // complete
  testing::WriteFile(Part("h", 1), body.substr(2 * kMiB, 1000));            // partial
  testing::WriteFile(Part("h", 2), std::string(2 * kMiB + 10, 'X'));        // oversize: discarded
  auto mon = std::make_shared<CountingMonitor>();
  const int before = origin.RequestCount("/f.bin");
  auto st = client.Download(Context::Background(), url, Out(),
                            {WithManifest(m), WithURLHash("h"), WithMonitor(mon), WithConcurrentNumber(1)});
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(testing::ReadFile(Out()), body);
  auto ranges = origin.Ranges("/f.bin");
  ranges.erase(ranges.begin(), ranges.begin() + before);
  EXPECT_EQ(ranges, (std::vector<std::string>{
                        "bytes=" + std::to_string(2 * kMiB + 1000) + "-" + std::to_string(4 * kMiB - 1),
                        "bytes=" + std::to_string(4 * kMiB) + "-" + std::to_string(6 * kMiB - 1)}));
  // Resumed plus fetched bytes are the file, counted once each.
  EXPECT_EQ(mon->bytes.load(), static_cast<int64_t>(body.size()));
  EXPECT_FALSE(fs::exists(tmp / "h"));
  EXPECT_FALSE(fs::exists(tmp / "out.bin.downloading"));
}

TEST_F(SegmentClientTest, AnIdleWorkerTakesOverHalfOfASlowRange) {
  const std::string body = testing::PatternBytes(8 * kMiB);
  origin.SetFile("/f.bin", body);
  Manifest m = MustParse(origin.URL("/f.bin"));
  m.Segments.resize(2);  // two 4 MiB ranges, one per worker
  for (int i = 0; i < 2; ++i) {
    m.Segments[static_cast<size_t>(i)].Offset = i * 4 * kMiB;
    m.Segments[static_cast<size_t>(i)].Length = 4 * kMiB;
  }
  // The first range pauses after 512 KiB; the other worker finishes its own
  // range meanwhile and takes the back half of what the first still lacks.
  origin.SetFault("/f.bin", {.stall = std::chrono::milliseconds(1500), .stall_after = kMiB / 2, .range_start = 0,
                             .times = 1});
  auto mon = std::make_shared<CountingMonitor>();
  const size_t before = origin.Ranges("/f.bin").size();
  auto st = client.Download(Context::Background(), origin.URL("/f.bin"), Out(),
                            {WithManifest(m), WithURLHash("h"), WithMonitor(mon), WithConcurrentNumber(2)});
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(hash::MD5Hex(testing::ReadFile(Out())), hash::MD5Hex(body));
  EXPECT_EQ(mon->bytes.load(), static_cast<int64_t>(body.size())) << "every byte counted once";
  auto ranges = origin.Ranges("/f.bin");
  ranges.erase(ranges.begin(), ranges.begin() + static_cast<std::ptrdiff_t>(before));
  int taken_over = 0;
  for (const std::string& r : ranges) {
    const int64_t start = std::stoll(r.substr(6));
    taken_over += start > kMiB / 2 && start < 4 * kMiB && r.ends_with("-" + std::to_string(4 * kMiB - 1));
  }
  EXPECT_EQ(taken_over, 1) << ::testing::PrintToString(ranges);
  EXPECT_FALSE(fs::exists(tmp / "h"));
}

TEST_F(SegmentClientTest, PiecesAnEarlierRunSplitOffContinueTheirRange) {
  const std::string body = testing::PatternBytes(6 * kMiB);  // three 2 MiB ranges
  origin.SetFile("/f.bin", body);
  const std::string url = origin.URL("/f.bin");
  Manifest m = MustParse(url);
  ASSERT_EQ(m.Segments.size(), 3u);
  // Range 0: its part and two pieces that continue it end to end (the second
  // one split off the first): nothing left to fetch.
  const std::string part0 = Part("h", 0).string();
  testing::WriteFile(part0, body.substr(0, kMiB));
  testing::WriteFile(part0 + "." + std::to_string(kMiB), body.substr(kMiB, kMiB / 2));
  testing::WriteFile(part0 + "." + std::to_string(kMiB + kMiB / 2), body.substr(kMiB + kMiB / 2, kMiB / 2));
  // Range 1: a piece that does not continue its part yet: both resume.
  const std::string part1 = Part("h", 1).string();
  testing::WriteFile(part1, body.substr(2 * kMiB, 1000));
  testing::WriteFile(part1 + ".5000", body.substr(2 * kMiB + 5000, 1000));
  const int before = origin.RequestCount("/f.bin");
  auto st = client.Download(Context::Background(), url, Out(), {WithManifest(m), WithURLHash("h"), WithConcurrentNumber(1)});
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(hash::MD5Hex(testing::ReadFile(Out())), hash::MD5Hex(body));
  auto ranges = origin.Ranges("/f.bin");
  ranges.erase(ranges.begin(), ranges.begin() + before);
  EXPECT_EQ(ranges, (std::vector<std::string>{
                        "bytes=" + std::to_string(2 * kMiB + 1000) + "-" + std::to_string(2 * kMiB + 4999),
                        "bytes=" + std::to_string(2 * kMiB + 6000) + "-" + std::to_string(4 * kMiB - 1),
                        "bytes=" + std::to_string(4 * kMiB) + "-" + std::to_string(6 * kMiB - 1)}));
}

TEST_F(SegmentClientTest, DoneSegmentsAreSkippedUnlessTheirPartIsGone) {
  origin.SetFile("/v.m3u8", HLSPlaylist(3, true));
  std::vector<std::string> segs;
  for (int i = 0; i < 3; ++i) {
    segs.push_back(testing::PatternBytes(1000 + static_cast<size_t>(i)));
    origin.SetFile("/s" + std::to_string(i) + ".ts", segs.back());
  }
  Manifest m = MustParse(origin.URL("/v.m3u8"));
  m.Segments[0].SetDone();
  m.Segments[1].SetDone();
  testing::WriteFile(Part("h", 0), segs[0]);  // part 1 is missing although marked done
  auto st = client.Download(Context::Background(), origin.URL("/v.m3u8"), Out(), {WithManifest(m), WithURLHash("h")});
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(origin.RequestCount("/s0.ts"), 0);
  EXPECT_EQ(origin.RequestCount("/s1.ts"), 1);
  EXPECT_EQ(testing::ReadFile(Out()), segs[0] + segs[1] + segs[2]);
  for (const auto& s : m.Segments) EXPECT_TRUE(s.IsDone());  // the flags are shared with the manifest
}

TEST_F(SegmentClientTest, EncryptedSegmentsHoldExactlyThePlaintext) {
  const std::string key = "fedcba9876543210";
  origin.SetFile("/k.key", key);
  // One explicit IV for all (without it each segment's IV is its sequence number).
  origin.SetFile("/v.m3u8", HLSPlaylist(3, true, "#EXT-X-KEY:METHOD=AES-128,URI=\"k.key\",IV=0x00000000000000000000000000000000\n"));
  std::string plain_all;
  for (int i = 0; i < 3; ++i) {
    std::string plain = testing::PatternBytes(100000 + static_cast<size_t>(i) * 7);
    plain_all += plain;
    origin.SetFile("/s" + std::to_string(i) + ".ts", testutil::EncryptAES128(plain, key, std::string(16, '\0')));
  }
  auto mon = std::make_shared<CountingMonitor>();
  auto st = client.Download(Context::Background(), origin.URL("/v.m3u8"), Out(), {WithMonitor(mon)});
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(testing::ReadFile(Out()), plain_all);
  EXPECT_EQ(origin.RequestCount("/k.key"), 1);
  EXPECT_EQ(mon->reported.load(), 6);  // 3 × whole seconds of 2.5 s
}

TEST_F(SegmentClientTest, TransientCutIsRetriedOnceThenSucceeds) {
  origin.SetFile("/v.m3u8", HLSPlaylist(3, true));
  std::string all;
  for (int i = 0; i < 3; ++i) {
    std::string s = testing::PatternBytes(200000);
    all += s;
    origin.SetFile("/s" + std::to_string(i) + ".ts", s);
    origin.SetFault("/s" + std::to_string(i) + ".ts", {.truncate_after = 1000, .times = 1});
  }
  auto st = client.Download(Context::Background(), origin.URL("/v.m3u8"), Out());
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(testing::ReadFile(Out()), all);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(origin.RequestCount("/s" + std::to_string(i) + ".ts"), 2);
}

TEST_F(SegmentClientTest, RangeCutTwiceIsANetworkErrorAndKeepsParts) {
  const std::string body = testing::PatternBytes(3 * kMiB);
  origin.SetFile("/f.bin", body);
  const std::string url = origin.URL("/f.bin");
  Manifest m = MustParse(url);
  origin.SetFault("/f.bin", {.truncate_after = 4096});
  auto st = client.Download(Context::Background(), url, Out(), {WithManifest(m), WithURLHash("h")});
  EXPECT_EQ(ClientCode(st), "networkError");
  EXPECT_TRUE(fs::exists(tmp / "h"));
  // The next attempt continues each part from its size.
  origin.ClearFault("/f.bin");
  const int before = origin.RequestCount("/f.bin");
  st = client.Download(Context::Background(), url, Out(), {WithManifest(m), WithURLHash("h")});
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(testing::ReadFile(Out()), body);
  auto ranges = origin.Ranges("/f.bin");
  for (size_t i = static_cast<size_t>(before); i < ranges.size(); ++i) {
    EXPECT_FALSE(ranges[i].starts_with("bytes=0-") || ranges[i].starts_with("bytes=2097152-")) << ranges[i];
  }
}

// Cut ranges leave their bytes in the download's file and their counts in
// its records, and a run that ends writes both out and marks the file clean.
// The counts are worthless for a file of another size (another version of
// the resource, or a lost file), and for a file still marked with a boot
// that is over (the machine went down before its bytes were on the disk).
struct InPlaceCase {
  const char* name;
  bool resumes;
  std::function<void(const fs::path& data, const fs::path& mark)> after_cut;
};

class InPlaceTest : public SegmentClientTest, public ::testing::WithParamInterface<InPlaceCase> {};

TEST_P(InPlaceTest, RangesResumeOnlyFromRecordsThatHold) {
  const std::string body = testing::PatternBytes(5 * kMiB);
  origin.SetFile("/f.bin", body);
  const std::string url = origin.URL("/f.bin");
  const Manifest m = MustParse(url);
  origin.SetFault("/f.bin", {.truncate_after = 300000});
  auto st = client.Download(Context::Background(), url, Out(), {WithManifest(m), WithURLHash("h")});
  ASSERT_EQ(ClientCode(st), "networkError");
  const int64_t kept = Written("h", 0);
  ASSERT_GT(kept, 0);
  EXPECT_EQ(fs::file_size(tmp / "h" / "h.data"), body.size());
  EXPECT_EQ(testing::ReadFile(tmp / "h" / "h.data.boot"), "clean");
  GetParam().after_cut(tmp / "h" / "h.data", tmp / "h" / "h.data.boot");
  origin.ClearFault("/f.bin");
  const size_t before = origin.Ranges("/f.bin").size();
  st = client.Download(Context::Background(), url, Out(), {WithManifest(m), WithURLHash("h")});
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(hash::MD5Hex(testing::ReadFile(Out())), hash::MD5Hex(body));
  auto ranges = origin.Ranges("/f.bin");
  ranges.erase(ranges.begin(), ranges.begin() + static_cast<std::ptrdiff_t>(before));
  std::sort(ranges.begin(), ranges.end());
  const std::string first = GetParam().resumes ? "bytes=" + std::to_string(kept) + "-2097151" : "bytes=0-2097151";
  EXPECT_NE(std::find(ranges.begin(), ranges.end(), first), ranges.end()) << ::testing::PrintToString(ranges);
  EXPECT_EQ(ranges.size(), 3u) << ::testing::PrintToString(ranges);
  EXPECT_FALSE(fs::exists(tmp / "h"));
}

INSTANTIATE_TEST_SUITE_P(
    Files, InPlaceTest,
    ::testing::Values(
        InPlaceCase{"WrittenOut", true, [](const fs::path&, const fs::path&) {}},
        InPlaceCase{"KilledInThisBoot", true,
                    [](const fs::path&, const fs::path& mark) { testing::WriteFile(mark, platform::BootID()); }},
        InPlaceCase{"OfAnotherSize", false, [](const fs::path& data, const fs::path&) { fs::resize_file(data, kMiB); }},
        InPlaceCase{"CutByTheSystemGoingDown", false,
                    [](const fs::path&, const fs::path& mark) { testing::WriteFile(mark, "an-earlier-boot"); }}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(SegmentClientTest, NotFoundFailsAtOnceAndKeepsTheTempFolder) {
  origin.SetFile("/v.m3u8", HLSPlaylist(3, true));
  origin.SetFile("/s0.ts", "zero");
  origin.SetFile("/s2.ts", "two");
  auto st = client.Download(Context::Background(), origin.URL("/v.m3u8"), Out(),
                            {WithURLHash("h"), WithConcurrentNumber(1)});
  ASSERT_FALSE(st);
  const JSError* js = st.error().FindJS();
  ASSERT_TRUE(js);
  EXPECT_EQ(js->ClientCode, "serverError");
  EXPECT_EQ(js->Detail, 404);
  EXPECT_EQ(origin.RequestCount("/s1.ts"), 1);
  EXPECT_TRUE(fs::exists(Final("h", 0)));
  EXPECT_FALSE(fs::exists(Out()));
}

TEST_F(SegmentClientTest, CancellationIsDownloadCanceled) {
  origin.SetFile("/v.m3u8", HLSPlaylist(2, true));
  origin.SetFile("/s0.ts", "zero");
  origin.SetFile("/s1.ts", "one");
  origin.SetFault("/s1.ts", {.stall = std::chrono::seconds(30)});
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread stopper([&] {
    testing::Eventually([&] { return origin.RequestCount("/s1.ts") > 0; });
    cancel.Cancel();
  });
  auto st = client.Download(ctx, origin.URL("/v.m3u8"), Out(), {WithURLHash("h"), WithConcurrentNumber(1)});
  stopper.join();
  EXPECT_EQ(ClientCode(st), "downloadCanceledError");
  EXPECT_EQ(testing::ReadFile(Final("h", 0)), "zero");  // kept for the next attempt
  EXPECT_FALSE(fs::exists(Out()));
}

TEST_F(SegmentClientTest, ManifestContentLengthFromDurationsMakesNoRequest) {
  origin.SetFile("/v.m3u8", HLSPlaylist(3, true));
  Manifest m = MustParse(origin.URL("/v.m3u8"));
  const int before = static_cast<int>(origin.Requests().size());
  auto r = client.GetManifestContentLength(Context::Background(), Request{}, 77, m);
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(r.Total, 6);
  EXPECT_EQ(r.Segments.size(), 3u);
  EXPECT_EQ(static_cast<int>(origin.Requests().size()), before);
}

TEST_F(SegmentClientTest, ManifestContentLengthProbes) {
  Manifest m;
  m.Type = "dash";
  m.BaseURL = origin.URL("/d/");
  for (int i = 0; i < 5; ++i) {
    manifest::Segment s;
    s.URI = origin.URL("/d/" + std::to_string(i));
    origin.SetFile("/d/" + std::to_string(i), std::string(100 + static_cast<size_t>(i), 'x'));
    m.Segments.push_back(s);
  }
  auto r = client.GetManifestContentLength(Context::Background(), Request{}, 77, m);
  ASSERT_FALSE(r.Err) << r.Err.Text();
  EXPECT_EQ(r.Total, 100 + 101 + 102 + 103 + 104);
  EXPECT_EQ(r.Segments[4].Length, 104);

  origin.SetFault("/d/3", {.status = 403});
  r = client.GetManifestContentLength(Context::Background(), Request{}, 77, m);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Total, 77);
  EXPECT_EQ(r.Err.FindJS()->Detail, 403);
}

TEST_F(SegmentClientTest, GetContentLength) {
  origin.SetFile("/f", std::string(4321, 'x'));
  Request req;
  req.URL = origin.URL("/f");
  auto n = client.GetContentLength(Context::Background(), req);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 4321);
  req.URL = origin.URL("/none");
  n = client.GetContentLength(Context::Background(), req);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().FindJS()->ClientCode, "serverError");
}

TEST_F(SegmentClientTest, StopLiveKeepsTheOpenEndedHTTPRecording) {
  const std::string body = testing::PatternBytes(100000);
  origin.SetFile("/stream", body);
  origin.SetFault("/stream", {.stall = std::chrono::seconds(30), .stall_after = 40000, .ignore_range = true,
                              .no_length = true});
  Manifest m = MustParse(origin.URL("/stream"));
  ASSERT_TRUE(m.IsLive);
  ASSERT_EQ(m.Segments.size(), 1u);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread stopper([&] {
    testing::Eventually([&] {
      std::error_code ec;
      return fs::file_size(Part("h", 0), ec) == 40000;
    });
    cancel.Cancel(ErrStopLive());
  });
  auto st = client.Download(ctx, origin.URL("/stream"), Out(), {WithManifest(m), WithURLHash("h")});
  stopper.join();
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(testing::ReadFile(Out()), body.substr(0, 40000));
}

TEST_F(SegmentClientTest, StopLiveOfRangesMergesOnlyTheGapFreePrefix) {
  const std::string body = testing::PatternBytes(6 * kMiB);
  origin.SetFile("/f.bin", body);
  Manifest m = MustParse(origin.URL("/f.bin"));
  ASSERT_EQ(m.Segments.size(), 3u);
  origin.SetFault("/f.bin", {.stall = std::chrono::seconds(30), .stall_after = 1000, .range_start = 2 * kMiB});
  auto mon = std::make_shared<CountingMonitor>();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread stopper([&] {
    testing::Eventually([&] { return mon->reports.load() == 2 && Written("h", 1) == 1000; });
    cancel.Cancel(ErrStopLive());
  });
  auto st = client.Download(ctx, origin.URL("/f.bin"), Out(), {WithManifest(m), WithURLHash("h"), WithMonitor(mon)});
  stopper.join();
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(testing::ReadFile(Out()), body.substr(0, 2 * kMiB));  // range 2 is whole but follows a gap
}

TEST(DiskError, Classification) {
  EXPECT_TRUE(IsDiskFull(Error::Wrap("x", FileError("write", "/p", ENOSPC))));
  EXPECT_TRUE(IsDiskFull(FileError("write", "/p", EDQUOT)));
  EXPECT_FALSE(IsDiskFull(FileError("write", "/p", EIO)));
  for (int e : {EACCES, EPERM, EROFS}) {
    EXPECT_TRUE(IsPermission(NewJSError("x").Wrap(FileError("open", "/p", e)))) << e;
  }
  EXPECT_FALSE(IsPermission(FileError("open", "/p", ENOENT)));
  EXPECT_FALSE(IsPermission(Error()));
}

// A real stream, so that ffprobe can judge the merged result.
class LiveStopTest : public SegmentClientTest {
 protected:
  void SetUp() override {
    if (!platform::LookPath("ffmpeg") || !platform::LookPath("ffprobe")) GTEST_SKIP() << "ffmpeg not installed";
    auto r = platform::Run(Context::Background(),
                           {.argv = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=160x120:r=10",
                                     "-t", "5", "-c:v", "mpeg2video", "-f", "hls", "-hls_time", "1",
                                     "-hls_list_size", "0", "-hls_segment_filename", (tmp / "src%d.ts").string(),
                                     (tmp / "src.m3u8").string()}});
    ASSERT_TRUE(r && r->status.ok()) << (r ? r->err : r.error().Text());
    for (int i = 0;; ++i) {
      fs::path p = tmp / ("src" + std::to_string(i) + ".ts");
      if (!fs::exists(p)) break;
      segments.push_back(testing::ReadFile(p));
      origin.SetFile("/live/s" + std::to_string(i) + ".ts", segments.back(), "video/mp2t");
    }
    ASSERT_GE(segments.size(), 4u);
  }
  std::vector<std::string> segments;
};

TEST_F(LiveStopTest, StopLiveMergesFinishedSegmentsIntoAPlayableFile) {
  // A live playlist: two segments now, one more later; the third stalls.
  std::string pl = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\ns0.ts\n#EXTINF:1.0,\ns1.ts\n";
  origin.SetFile("/live/list.m3u8", pl);
  origin.SetFault("/live/s2.ts", {.stall = std::chrono::seconds(30)});
  auto mon = std::make_shared<CountingMonitor>();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread driver([&, pl] {
    testing::Eventually([&] { return origin.RequestCount("/live/s1.ts") > 0; });
    origin.SetFile("/live/list.m3u8", pl + "#EXTINF:1.0,\ns2.ts\n#EXTINF:1.0,\ns3.ts\n");
    testing::Eventually([&] { return origin.RequestCount("/live/s2.ts") > 0 && mon->reports.load() == 3; });
    cancel.Cancel(ErrStopLive());
  });
  auto st = client.Download(ctx, origin.URL("/live/list.m3u8"), Out("live.ts"),
                            {WithURLHash("h"), WithMonitor(mon), WithLiveRefreshInterval(std::chrono::milliseconds(50))});
  driver.join();
  ASSERT_TRUE(st) << st.error().Text();
  // s2 was cut by the stop and is left out; s0, s1, s3 are merged in order.
  EXPECT_EQ(testing::ReadFile(Out("live.ts")), segments[0] + segments[1] + segments[3]);
  EXPECT_EQ(origin.RequestCount("/live/s0.ts"), 1);  // refreshes queue only new URIs
  auto probe = platform::Run(Context::Background(),
                             {.argv = {"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                                       "default=nw=1:nk=1", Out("live.ts").string()}});
  ASSERT_TRUE(probe && probe->status.ok()) << (probe ? probe->err : probe.error().Text());
  EXPECT_GT(std::stod(probe->out), 2.0);
  EXPECT_FALSE(fs::exists(tmp / "h"));
}

TEST_F(LiveStopTest, StopBeforeAnySegmentIsAnError) {
  origin.SetFile("/live/list.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\ns0.ts\n");
  origin.SetFault("/live/s0.ts", {.stall = std::chrono::seconds(30)});
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread driver([&] {
    testing::Eventually([&] { return origin.RequestCount("/live/s0.ts") > 0; });
    cancel.Cancel(ErrStopLive());
  });
  auto st = client.Download(ctx, origin.URL("/live/list.m3u8"), Out("live.ts"),
                            {WithURLHash("h"), WithLiveRefreshInterval(std::chrono::milliseconds(50))});
  driver.join();
  EXPECT_EQ(ClientCode(st), "downloadError");
}

}  // namespace
}  // namespace corvida::download::segment
