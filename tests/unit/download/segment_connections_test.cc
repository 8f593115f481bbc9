// How a download treats the server and the link: 429/503 answers, growing
// the connections of a throttled link, and the shared speed limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/hash.h"
#include "download/manifest/http.h"
#include "download/segment/speed_limit.h"
#include "download/segment/throttle.h"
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
using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(RetryAfter, Values) {
  const auto now = std::chrono::system_clock::from_time_t(1'700'000'000);  // Tue, 14 Nov 2023 22:13:20 GMT
  struct Case {
    const char* value;
    std::optional<milliseconds> want;
  };
  const Case cases[] = {
      {"1", seconds(1)},
      {" 0 ", seconds(0)},
      {"120", seconds(120)},
      {"86400", kMaxRetryAfter},
      {"99999999999999999999999", kMaxRetryAfter},
      {"Tue, 14 Nov 2023 22:13:50 GMT", seconds(30)},
      {"Tue, 14 Nov 2023 22:00:00 GMT", seconds(0)},   // in the past
      {"Wed, 15 Nov 2023 22:13:20 GMT", kMaxRetryAfter},
      {"Fri, 31 Dec 9999 23:59:59 GMT", kMaxRetryAfter},  // far beyond a clock of nanoseconds
      {"", std::nullopt},
      {"-5", std::nullopt},
      {"soon", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseRetryAfter(c.value, now), c.want) << c.value;
  for (int attempt = 1; attempt < 10; ++attempt) {
    const milliseconds d = ThrottleBackoff(attempt);
    EXPECT_GE(d, milliseconds(500));
    EXPECT_LT(d, seconds(45));
  }
}

struct ThrottleCase {
  const char* name;
  int status;
  const char* retry_after;
  int times;           // faulted answers per segment; -1: always
  const char* result;  // client code; "" for success
};

class ThrottleTest : public SegmentClientTest, public ::testing::WithParamInterface<ThrottleCase> {};

TEST_P(ThrottleTest, AnswersAskingForFewerRequests) {
  const ThrottleCase& tc = GetParam();
  origin.SetFile("/v.m3u8", HLSPlaylist(6, true));
  std::string all;
  for (int i = 0; i < 6; ++i) {
    const std::string s = testing::PatternBytes(30000 + static_cast<size_t>(i));
    all += s;
    origin.SetFile("/s" + std::to_string(i) + ".ts", s);
    if (i < 4) {
      origin.SetFault("/s" + std::to_string(i) + ".ts",
                      {.status = tc.status, .times = tc.times, .retry_after = tc.retry_after});
    }
  }
  testing::LogCapture logs;
  auto st = client.Download(Context::Background(), origin.URL("/v.m3u8"), Out(),
                            {WithURLHash("h"), WithConcurrentNumber(4)});
  EXPECT_EQ(ClientCode(st), tc.result);
  auto halved = logs.Find("server asks for fewer requests: fewer connections");
  ASSERT_TRUE(halved);
  EXPECT_EQ(testing::LogCapture::AttrText(*halved, "connections"), "2");  // of 4
  if (tc.times > 0) {
    EXPECT_EQ(testing::ReadFile(Out()), all);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(origin.RequestCount("/s" + std::to_string(i) + ".ts"), i < 4 ? 2 : 1);
  } else {
    EXPECT_EQ(st.error().FindJS()->Detail, tc.status);
    int most = 0;
    for (int i = 0; i < 4; ++i) most = std::max(most, origin.RequestCount("/s" + std::to_string(i) + ".ts"));
    EXPECT_EQ(most, 9);  // the first answer and 8 retries
  }
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, ThrottleTest,
    ::testing::Values(ThrottleCase{"TooManyRequestsWithRetryAfter", 429, "1", 1, ""},
                      ThrottleCase{"UnavailableWithBackoff", 503, "", 1, ""},
                      ThrottleCase{"TooManyRequestsForever", 429, "0", -1, "serverError"}),
    [](const auto& p) { return std::string(p.param.name); });

struct GrowCase {
  const char* name;
  bool ranges;     // a plain file in byte ranges, else an HLS playlist
  int64_t rate;    // per connection; 0: none
  bool grows;
};

class GrowTest : public SegmentClientTest, public ::testing::WithParamInterface<GrowCase> {};

TEST_P(GrowTest, ConnectionsGrowOnlyWhileEachOneIsCapped) {
  const GrowCase& gc = GetParam();
  std::string url, all;
  std::vector<Option> opts{WithURLHash("h"), WithConcurrentNumber(2), WithMaxConnections(6)};
  if (gc.ranges) {
    // Six 2 MiB ranges when capped (seconds at two connections); two when
    // not, done long before the first window of the connection controller.
    all = testing::PatternBytes((gc.rate > 0 ? 12 : 4) * kMiB);
    origin.SetFile("/f.bin", all);
    url = origin.URL("/f.bin");
    opts.push_back(WithManifest(MustParse(url)));
    if (gc.rate > 0) origin.SetFault("/f.bin", {.rate = gc.rate});
  } else {
    origin.SetFile("/v.m3u8", HLSPlaylist(32, true));
    url = origin.URL("/v.m3u8");
    for (int i = 0; i < 32; ++i) {
      const std::string s = testing::PatternBytes(64 * 1024 + static_cast<size_t>(i));
      all += s;
      const std::string path = "/s" + std::to_string(i) + ".ts";
      origin.SetFile(path, s);
      if (gc.rate > 0) origin.SetFault(path, {.rate = gc.rate});
    }
    opts.push_back(WithManifest(MustParse(url)));
  }
  const int conns = origin.Connections();
  auto st = client.Download(Context::Background(), url, Out(), opts);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(testing::ReadFile(Out()), all);
  RecordProperty("maxConcurrent", origin.MaxConcurrent());
  RecordProperty("connections", origin.Connections() - conns);
  if (gc.grows) {
    EXPECT_GT(origin.MaxConcurrent(), 2);
    EXPECT_GT(origin.Connections() - conns, 2);
  } else {
    EXPECT_LE(origin.Connections() - conns, 2);
  }
}

INSTANTIATE_TEST_SUITE_P(Links, GrowTest,
                         ::testing::Values(GrowCase{"CappedSegments", false, 256 * 1024, true},
                                           GrowCase{"CappedRanges", true, 1024 * 1024, true},
                                           GrowCase{"FastSegments", false, 0, false},
                                           GrowCase{"FastRanges", true, 0, false}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(SegmentClientTest, AStepOfConnectionsThatAddsNothingIsTakenBack) {
  // One limit for all connections (a shared bottleneck): every connection
  // gets the same share, so a step is tried, but the total stays.
  origin.SetFile("/v.m3u8", HLSPlaylist(32, true));
  std::string all;
  for (int i = 0; i < 32; ++i) {
    const std::string seg = testing::PatternBytes(256 * 1024 + static_cast<size_t>(i));
    all += seg;
    origin.SetFile("/s" + std::to_string(i) + ".ts", seg);
  }
  const std::string url = origin.URL("/v.m3u8");
  const Manifest m = MustParse(url);
  SpeedLimiter lim;
  lim.SetRate(2'000'000);  // 4 s for the 8 MiB
  testing::LogCapture logs;
  auto st = client.Download(Context::Background(), url, Out(),
                            {WithManifest(m), WithURLHash("h"), WithConcurrentNumber(2), WithMaxConnections(8),
                             WithSpeedLimiter(&lim)});
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(testing::ReadFile(Out()), all);
  auto back = logs.Find("more connections did not raise the download rate");
  ASSERT_TRUE(back);
  EXPECT_EQ(testing::LogCapture::AttrText(*back, "connections"), "2");
  EXPECT_FALSE(logs.Find("more connections raised the download rate"));
}

// Up to 2 connections: the rates alone show the link shares one; up to 4:
// the step to more connections shows it as well.
class SharedRateTest : public SegmentClientTest, public ::testing::WithParamInterface<int> {};

TEST_P(SharedRateTest, SlowRangesOfASharedRateAreNotSplit) {
  // A 1 MiB and a 7 MiB range under one limit for both connections: the
  // short one ends after about two seconds, and its worker, idle, finds the
  // long one seconds from its end. The long one already gets the whole rate;
  // a split would only cut its transfer. The rate is low enough for several
  // windows with both connections busy, however late a loaded machine lets
  // them start.
  const std::string body = testing::PatternBytes(8 * kMiB);
  origin.SetFile("/f.bin", body);
  Manifest m = MustParse(origin.URL("/f.bin"));
  m.Segments.resize(2);
  m.Segments[0].Offset = 0;
  m.Segments[0].Length = kMiB;
  m.Segments[1].Offset = kMiB;
  m.Segments[1].Length = 7 * kMiB;
  SpeedLimiter lim;
  lim.SetRate(1'000'000);
  const size_t before = origin.Ranges("/f.bin").size();
  auto st = client.Download(Context::Background(), origin.URL("/f.bin"), Out(),
                            {WithManifest(m), WithURLHash("h"), WithConcurrentNumber(2),
                             WithMaxConnections(GetParam()), WithSpeedLimiter(&lim)});
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(hash::MD5Hex(testing::ReadFile(Out())), hash::MD5Hex(body));
  auto ranges = origin.Ranges("/f.bin");
  ranges.erase(ranges.begin(), ranges.begin() + static_cast<std::ptrdiff_t>(before));
  std::sort(ranges.begin(), ranges.end());
  EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=0-" + std::to_string(kMiB - 1),
                                              "bytes=" + std::to_string(kMiB) + "-" + std::to_string(8 * kMiB - 1)}));
}

INSTANTIATE_TEST_SUITE_P(MaxConnections, SharedRateTest, ::testing::Values(2, 4));

TEST(SpeedLimiter, WaitsEndWithTheContextAndWithoutALimit) {
  SpeedLimiter lim;
  EXPECT_TRUE(lim.Take(Context::Background(), 1 << 30));  // no limit
  lim.SetRate(1000);
  EXPECT_EQ(lim.Rate(), 1000);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(milliseconds(100));
    c.Cancel();
  });
  EXPECT_FALSE(lim.Take(ctx, 1'000'000));  // 1000 s at this rate
  t.join();
  // Lifting the limit releases a waiter at once.
  std::thread lift([&] {
    std::this_thread::sleep_for(milliseconds(100));
    lim.SetRate(0);
  });
  EXPECT_TRUE(lim.Take(Context::Background(), 1'000'000));
  lift.join();
}

TEST_F(SegmentClientTest, TwoDownloadsTogetherKeepToTheSharedRate) {
  constexpr int64_t kRate = 2'000'000;
  for (const char* p : {"/a.bin", "/b.bin"}) origin.SetFile(p, testing::PatternBytes(16 * kMiB));
  SpeedLimiter lim;
  lim.SetRate(kRate);  // from an empty bucket: no burst
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto mon_a = std::make_shared<CountingMonitor>();
  auto mon_b = std::make_shared<CountingMonitor>();
  const auto start = std::chrono::steady_clock::now();
  auto run = [&, ctx = ctx](const std::string& path, const std::string& hash, std::shared_ptr<CountingMonitor> mon) {
    return client.Download(ctx, origin.URL(path), Out(hash),
                           {WithURLHash(hash), WithMonitor(mon), WithConcurrentNumber(2), WithSpeedLimiter(&lim)});
  };
  std::thread a([&] { (void)run("/a.bin", "a", mon_a); });
  std::thread b([&] { (void)run("/b.bin", "b", mon_b); });
  std::this_thread::sleep_for(seconds(10));
  const int64_t bytes = mon_a->bytes.load() + mon_b->bytes.load();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  cancel.Cancel();
  a.join();
  b.join();
  const double expected = static_cast<double>(kRate) * secs;
  RecordProperty("bytes", std::to_string(bytes));
  RecordProperty("seconds", std::to_string(secs));
  // The limit is a ceiling: together the two never pass it (10 % for the
  // connections' read buffers). How close a slow build comes to it depends on
  // the machine, so below it only a stalled limiter fails.
  EXPECT_LE(static_cast<double>(bytes), expected * 1.1) << bytes << " bytes in " << secs << " s";
  EXPECT_GE(static_cast<double>(bytes), expected * 0.25) << bytes << " bytes in " << secs << " s";
  EXPECT_GT(mon_a->bytes.load(), 0);
  EXPECT_GT(mon_b->bytes.load(), 0);
}

TEST_F(SegmentClientTest, ANewRateAppliesToARunningDownload) {
  const std::string body = testing::PatternBytes(4 * kMiB);
  origin.SetFile("/f.bin", body);
  SpeedLimiter lim;
  lim.SetRate(10'000);  // 7 minutes for the file
  auto mon = std::make_shared<CountingMonitor>();
  // Generous, but far below the time the first rate needs.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), seconds(60));
  std::thread lifter([&] {
    // The parse, then the first range: its bytes wait for the limiter.
    testing::Eventually([&] { return origin.RequestCount("/f.bin") >= 2; });
    lim.SetRate(0);
  });
  auto st = client.Download(ctx, origin.URL("/f.bin"), Out(),
                            {WithURLHash("h"), WithMonitor(mon), WithSpeedLimiter(&lim)});
  lifter.join();
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(testing::ReadFile(Out()), body);
}

}  // namespace
}  // namespace corvida::download::segment
