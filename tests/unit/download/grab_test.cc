// Media grabs: fallback URLs, sub-grabs, sizes and the resume metadata file.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "core/hash.h"
#include "core/records/client_codes.h"
#include "core/telemetry.h"
#include "download/grab/grab.h"
#include "download/manifest/http.h"
#include "support/eventually.h"
#include "support/origin_server.h"
#include "support/temp_dir.h"

namespace corvida::download::grab {
namespace {
namespace fs = std::filesystem;

class RecordingReporter : public telemetry::Reporter {
 public:
  void TrackEvent(const std::string& name, const nlohmann::json& props) override {
    std::lock_guard lk(mu);
    events.emplace_back(name, props);
  }
  void CaptureException(const Error&) override {}
  void CaptureMessage(const std::string&) override {}
  void CaptureEvent(const telemetry::SentryEvent&) override {}
  void SetUser(const std::string&) override {}
  int Count(const std::string& name) {
    std::lock_guard lk(mu);
    int n = 0;
    for (const auto& e : events) n += e.first == name;
    return n;
  }
  std::mutex mu;
  std::vector<std::pair<std::string, nlohmann::json>> events;
};

std::string Playlist(const std::string& prefix, int n, bool endlist = true) {
  std::string s = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n";
  for (int i = 0; i < n; ++i) s += "#EXTINF:1.6,\n" + prefix + std::to_string(i) + ".ts\n";
  if (endlist) s += "#EXT-X-ENDLIST\n";
  return s;
}

class GrabTest : public ::testing::Test {
 protected:
  void SetUp() override { telemetry::Install(reporter); }
  void TearDown() override { telemetry::Install(nullptr); }

  std::shared_ptr<Grab> New(const std::string& path, const std::string& fallback = "", const std::string& name = "video.mp4") {
    Request r;
    r.URL = origin.URL(path);
    if (!fallback.empty()) r.FallbackURL = origin.URL(fallback);
    r.Filename = (tmp / name).string();
    r.DefaultLength = 1234;
    return Grab::NewGrab(Context::Background(), r);
  }
  nlohmann::json Meta(const Grab& g) { return nlohmann::json::parse(testing::ReadFile(g.MetaPath())); }

  std::shared_ptr<RecordingReporter> reporter = std::make_shared<RecordingReporter>();
  testing::OriginServer origin;
  testing::TempDir tmp;
};

TEST_F(GrabTest, ForbiddenURLFallsBackForParsingAndDownloading) {
  origin.SetFile("/main.m3u8", Playlist("a", 2));
  origin.SetFault("/main.m3u8", {.status = 403});
  origin.SetFile("/backup.m3u8", Playlist("a", 2));
  origin.SetFile("/a0.ts", "A0");
  origin.SetFile("/a1.ts", "A1");
  auto g = New("/main.m3u8", "/backup.m3u8");
  ASSERT_TRUE(g->PreProcess());
  EXPECT_TRUE(g->IsM3u8());
  EXPECT_EQ(g->FileSize, 3);  // 2 × 1.6 s, truncated once at the end
  EXPECT_EQ(g->ProgressDateType, "time");
  auto st = g->Download(nullptr);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(testing::ReadFile(tmp / "video.mp4"), "A0A1");
  EXPECT_FALSE(fs::exists(g->MetaPath()));
}

TEST_F(GrabTest, DownloadFallsBackAfter403AndReportsIt) {
  const std::string body = testing::PatternBytes(300000);
  origin.SetFile("/main.bin", body);
  origin.SetFile("/backup.bin", body);
  auto g = New("/main.bin", "/backup.bin", "file.bin");
  ASSERT_TRUE(g->PreProcess());
  EXPECT_EQ(g->ProgressDateType, "byte");
  EXPECT_EQ(g->FileSize, static_cast<int64_t>(body.size()));
  origin.SetFault("/main.bin", {.status = 403});
  auto st = g->Download(nullptr);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(testing::ReadFile(tmp / "file.bin"), body);
  EXPECT_EQ(reporter->Count("下载403"), 1);
  EXPECT_EQ(reporter->Count("备用连接下载失败"), 0);
  // Only the final file is left in the work folder.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(tmp.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST_F(GrabTest, MasterWithSeparateAudioMakesAnAudioSubGrab) {
  origin.SetFile("/v.m3u8", Playlist("v", 2));
  origin.SetFile("/a.m3u8", Playlist("a", 2));
  origin.SetFile("/master.m3u8",
                 "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"g\",NAME=\"en\",DEFAULT=YES,URI=\"a.m3u8\"\n"
                 "#EXT-X-STREAM-INF:BANDWIDTH=1,RESOLUTION=320x240,AUDIO=\"g\"\nv.m3u8\n");
  for (const char* s : {"/v0.ts", "/v1.ts", "/a0.ts", "/a1.ts"}) origin.SetFile(s, std::string(s + 1));
  auto g = New("/master.m3u8", "", "clip.mp4");
  ASSERT_TRUE(g->PreProcess());
  EXPECT_EQ(g->MediaType, "video");
  ASSERT_EQ(g->SubGrabs.size(), 1u);
  auto& a = *g->SubGrabs[0];
  EXPECT_EQ(a.MediaType, "audio");
  EXPECT_EQ(fs::path(a.Filename()).filename(), "0_clip.m4a");
  EXPECT_EQ(a.ProgressDateType, "time");
  EXPECT_EQ(g->GetAudioGrabs().size(), 1u);
  ASSERT_TRUE(g->Download(nullptr));
  ASSERT_TRUE(a.Download(nullptr));
  EXPECT_EQ(testing::ReadFile(tmp / "clip.mp4"), "v0.tsv1.ts");
  EXPECT_EQ(testing::ReadFile(tmp / "0_clip.m4a"), "a0.tsa1.ts");
}

TEST_F(GrabTest, LiveStreamHasNoSubGrabsAndNoSize) {
  origin.SetFile("/v.m3u8", Playlist("v", 2, false));
  origin.SetFile("/a.m3u8", Playlist("a", 2, false));
  origin.SetFile("/master.m3u8",
                 "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"g\",NAME=\"en\",DEFAULT=YES,URI=\"a.m3u8\"\n"
                 "#EXT-X-STREAM-INF:BANDWIDTH=1,AUDIO=\"g\"\nv.m3u8\n");
  auto g = New("/master.m3u8");
  ASSERT_TRUE(g->PreProcess());
  EXPECT_TRUE(g->IsLive());
  EXPECT_TRUE(g->SubGrabs.empty());
  EXPECT_EQ(g->FileSize, 0);
  EXPECT_EQ(g->ProgressDateType, "");
  EXPECT_TRUE(fs::exists(g->MetaPath()));
}

TEST_F(GrabTest, MetadataSurvivesFailureAndIsGoneAfterSuccess) {
  origin.SetFile("/v.m3u8", Playlist("s", 2));
  origin.SetFile("/s0.ts", "zero");
  origin.SetFault("/s1.ts", {.status = 404, .stall = std::chrono::milliseconds(300)});
  auto g = New("/v.m3u8");
  ASSERT_TRUE(g->PreProcess());
  EXPECT_EQ(g->MetaPath(), tmp / (hash::MD5Hex(origin.URL("/v.m3u8")) + ".json"));
  auto st = g->Download(nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().FindJS()->ClientCode, "serverError");
  nlohmann::json meta = Meta(*g);
  EXPECT_EQ(meta["fileSize"], 3);
  EXPECT_EQ(meta["progressDataType"], "time");
  EXPECT_EQ(meta["mediaType"], "video");
  EXPECT_EQ(meta["filename"], (tmp / "video.mp4").string());
  EXPECT_EQ(meta["manifest"]["Type"], "hls");
  EXPECT_EQ(meta["manifest"]["Segments"][0]["done"], true);
  EXPECT_EQ(meta["manifest"]["Segments"][1]["done"], false);

  // A restarted task restores the file instead of parsing and skips the finished segment.
  origin.ClearFault("/s1.ts");
  origin.SetFile("/s1.ts", "one");
  auto again = New("/v.m3u8");
  ASSERT_TRUE(again->PreProcess());
  EXPECT_EQ(origin.RequestCount("/v.m3u8"), 1);
  st = again->Download(nullptr);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(origin.RequestCount("/s0.ts"), 1);
  EXPECT_EQ(testing::ReadFile(tmp / "video.mp4"), "zeroone");
  EXPECT_FALSE(fs::exists(again->MetaPath()));
}

TEST_F(GrabTest, CorruptMetadataIsIgnored) {
  origin.SetFile("/v.m3u8", Playlist("s", 1));
  auto g = New("/v.m3u8");
  for (const char* bad : {"{not json", "[]", R"({"manifest":{"Type":"hls","Segments":"x"}})", R"({"fileSize":3})"}) {
    testing::WriteFile(g->MetaPath(), bad);
    const int before = origin.RequestCount("/v.m3u8");
    auto fresh = New("/v.m3u8");
    ASSERT_TRUE(fresh->PreProcess()) << bad;
    EXPECT_EQ(origin.RequestCount("/v.m3u8"), before + 1) << bad;
    EXPECT_EQ(fresh->GetManifest().Segments.size(), 1u);
  }
}

// A metadata file is believed only about its own task: one that names a
// file outside the work folder, a rendition file the task would not use, or
// another URL is ignored (the URL is parsed again) and never followed.
TEST_F(GrabTest, PlantedMetadataIsNeverFollowed) {
  origin.SetFile("/v.m3u8", Playlist("s", 1));
  origin.SetFile("/s0.ts", "zero");
  testing::TempDir elsewhere;
  const std::string victim = (elsewhere / ".bashrc").string();
  testing::WriteFile(victim, "mine");
  auto g = New("/v.m3u8");
  const std::string url = origin.URL("/v.m3u8");
  const nlohmann::json manifest = {{"Type", "hls"},
                                   {"Segments", nlohmann::json::array({{{"uri", origin.URL("/s0.ts")}, {"duration", 1.6}}})}};
  const nlohmann::json sub_elsewhere = {{"filename", victim}, {"manifest", manifest}, {"mediaType", "audio"}};
  const nlohmann::json cases[] = {
      {{"url", url}, {"filename", victim}, {"manifest", manifest}},
      {{"url", url}, {"filename", (tmp / ".." / "video.mp4").string()}, {"manifest", manifest}},
      {{"url", url}, {"filename", (tmp / "video.mp4").string()}, {"manifest", manifest},
       {"subMetas", nlohmann::json::array({sub_elsewhere})}},
      {{"url", origin.URL("/other.m3u8")}, {"filename", (tmp / "video.mp4").string()}, {"manifest", manifest}},
      {{"filename", (tmp / "video.mp4").string()}, {"manifest", manifest}},
      {{"url", url}, {"filename", (tmp / "video.mp4").string()}, {"manifest", manifest}, {"fileSize", 1e300}},
      {{"url", url},
       {"filename", (tmp / "video.mp4").string()},
       {"manifest", {{"Type", "hls"}, {"Segments", nlohmann::json::array({{{"uri", origin.URL("/s0.ts")}, {"duration", 1e300}}})}}}},
  };
  for (const auto& planted : cases) {
    SCOPED_TRACE(planted.dump());
    testing::WriteFile(g->MetaPath(), planted.dump());
    const int before = origin.RequestCount("/v.m3u8");
    auto fresh = New("/v.m3u8");
    ASSERT_TRUE(fresh->PreProcess());
    EXPECT_EQ(origin.RequestCount("/v.m3u8"), before + 1) << "parsed again";
    EXPECT_EQ(fresh->Filename(), (tmp / "video.mp4").string());
    for (const auto& sub : fresh->SubGrabs) EXPECT_EQ(fs::path(sub->Filename()).parent_path(), tmp.path());
  }
  EXPECT_EQ(testing::ReadFile(victim), "mine");

  // The task's own file, written by the grab, is still restored.
  auto own = New("/v.m3u8");
  ASSERT_TRUE(own->PreProcess());
  const int before = origin.RequestCount("/v.m3u8");
  auto again = New("/v.m3u8");
  ASSERT_TRUE(again->PreProcess());
  EXPECT_EQ(origin.RequestCount("/v.m3u8"), before);
}

TEST_F(GrabTest, HTTPMetadataStoresRanges) {
  origin.SetFile("/f.bin", std::string(5 * manifest::kMiB, 'x'));
  auto g = New("/f.bin", "", "f.bin");
  ASSERT_TRUE(g->PreProcess());
  nlohmann::json segs = Meta(*g)["manifest"]["Segments"];
  ASSERT_EQ(segs.size(), 3u);
  EXPECT_FALSE(segs[0].contains("offset"));
  EXPECT_EQ(segs[1]["offset"], 2 * manifest::kMiB);
  EXPECT_EQ(segs[2]["length"], manifest::kMiB);
  EXPECT_EQ(segs[2]["done"], false);
}

TEST_F(GrabTest, ParseFailureKeepsJSErrorAndCancellationIsMapped) {
  auto g = New("/missing.m3u8");
  auto st = g->PreProcess();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().AsJS()->ClientCode, "serverError");

  origin.SetFile("/v.m3u8", Playlist("s", 1));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel.Cancel();
  Request r;
  r.URL = origin.URL("/v.m3u8");
  r.Filename = (tmp / "x.mp4").string();
  auto c = Grab::NewGrab(ctx, r);
  st = c->PreProcess();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().AsJS()->ClientCode, "downloadCanceledError");
}

TEST_F(GrabTest, CompleteStopsALiveGrabAsSuccess) {
  origin.SetFile("/live.m3u8", Playlist("s", 1, false));
  origin.SetFile("/s0.ts", "zero");
  auto g = New("/live.m3u8", "", "live.ts");
  ASSERT_TRUE(g->PreProcess());
  // Report comes once per finished segment when the monitor counts bytes too.
  struct Finished : task::Monitor, task::DoneBytes {
    void Report(int64_t) override { ++n; }
    void Start() override {}
    void Stop() override {}
    void AddDoneBytes(int64_t) override {}
    std::atomic<int> n{0};
  };
  auto mon = std::make_shared<Finished>();
  std::thread stopper([&] {
    testing::Eventually([&] { return mon->n.load() >= 1; });
    g->GetControl()->Complete();
  });
  auto st = g->Download(mon);
  stopper.join();
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(testing::ReadFile(tmp / "live.ts"), "zero");
}

TEST(GrabOptions, ConnectionCeilingFromThePreference) {
  struct Case {
    int64_t pref;
    int want;
  } cases[] = {{0, 16}, {1, 1}, {8, 8}, {32, 32}, {33, 32}, {-4, 1}, {int64_t{1} << 40, 32}};
  for (const auto& c : cases) EXPECT_EQ(ConnectionsPerDownload(c.pref), c.want) << c.pref;
}

TEST(GrabOptions, ExpiredLinkIsA403Or410) {
  auto server = [](int status) {
    JSError e = NewJSError(codes::kServerError);
    e.Detail = status;
    return Error(e);
  };
  JSError http410 = NewJSError(codes::kDownloadError);
  http410.HttpCode = 410;
  EXPECT_TRUE(IsExpiredLink(server(403)));
  EXPECT_TRUE(IsExpiredLink(server(410)));
  EXPECT_TRUE(IsExpiredLink(Error::Wrap("segment 3", server(410))));
  EXPECT_TRUE(IsExpiredLink(http410));
  EXPECT_FALSE(IsExpiredLink(server(404)));
  EXPECT_FALSE(IsExpiredLink(server(500)));
  EXPECT_FALSE(IsExpiredLink(NewJSError(codes::kNetworkError)));
  EXPECT_FALSE(IsExpiredLink(Error()));
}

// Signed links: the origin refuses the old token once it is revoked, and
// the page gives a new one.
class RenewTest : public GrabTest {
 protected:
  std::shared_ptr<Grab> Resumable(const std::string& url, const std::string& renewed, const std::string& name) {
    Request r;
    r.URL = url;
    r.Filename = (tmp / name).string();
    r.Relink = [this, renewed](const Context&) -> Result<std::string> {
      ++relinks;
      return renewed;
    };
    return Grab::NewGrab(Context::Background(), r);
  }
  void Revoke(const std::string& path, const std::string& token) {
    origin.SetFault(path, {.status = 403, .query = token});
  }
  std::string SignedList(const std::string& token, int n) {
    std::string s = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n";
    for (int i = 0; i < n; ++i) s += "#EXTINF:1.6,\n" + origin.URL("/seg/s" + std::to_string(i) + ".ts?" + token) + "\n";
    return s + "#EXT-X-ENDLIST\n";
  }
  // Old and new playlists of `old_count` and `new_count` segments; the
  // first run of the old one finishes all but segment 1.
  void FirstRunLosesTheMiddle(int old_count, int new_count) {
    origin.SetFile("/old/v.m3u8", SignedList("t=old", old_count));
    origin.SetFile("/new/v.m3u8", SignedList("t=new", new_count));
    origin.SetFile("/seg/s0.ts", "zero");
    origin.SetFile("/seg/s1.ts", "one");
    origin.SetFile("/seg/s2.ts", "two");
    origin.SetFault("/seg/s1.ts", {.status = 404, .stall = std::chrono::milliseconds(300)});
    auto first = Resumable(origin.URL("/old/v.m3u8"), origin.URL("/new/v.m3u8"), "v.mp4");
    ASSERT_TRUE(first->PreProcess());
    ASSERT_FALSE(first->Download(nullptr));
  }
  int relinks = 0;
};

TEST_F(RenewTest, ResumedPlaylistTakesTheNewAddressesIndexByIndex) {
  ASSERT_NO_FATAL_FAILURE(FirstRunLosesTheMiddle(3, 3));
  EXPECT_EQ(relinks, 0) << "a fresh download is not renewed";

  // Overnight the old token is revoked everywhere.
  for (const char* p : {"/old/v.m3u8", "/seg/s0.ts", "/seg/s1.ts", "/seg/s2.ts"}) Revoke(p, "t=old");
  const int s0 = origin.RequestCount("/seg/s0.ts"), s2 = origin.RequestCount("/seg/s2.ts");
  auto again = Resumable(origin.URL("/old/v.m3u8"), origin.URL("/new/v.m3u8"), "v.mp4");
  ASSERT_TRUE(again->PreProcess());
  auto st = again->Download(nullptr);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(testing::ReadFile(tmp / "v.mp4"), "zeroonetwo");
  EXPECT_EQ(relinks, 1);
  EXPECT_EQ(origin.RequestCount("/seg/s0.ts"), s0) << "finished parts are not fetched again";
  EXPECT_EQ(origin.RequestCount("/seg/s2.ts"), s2);
  EXPECT_FALSE(fs::exists(again->MetaPath()));
}

TEST_F(RenewTest, AudioRenditionTakesItsPlaceInTheSameLookUp) {
  auto media = [&](const std::string& kind, const std::string& token) {
    std::string s = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n";
    for (int i = 0; i < 2; ++i) s += "#EXTINF:1.6,\n" + origin.URL("/seg/" + kind + std::to_string(i) + ".ts?" + token) + "\n";
    return s + "#EXT-X-ENDLIST\n";
  };
  for (const char* name : {"old", "new"}) {
    const std::string dir = name, token = "t=" + dir;
    origin.SetFile("/" + dir + "/v.m3u8", media("v", token));
    origin.SetFile("/" + dir + "/a.m3u8", media("a", token));
    origin.SetFile("/" + dir + "/master.m3u8",
                   "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"g\",NAME=\"en\",DEFAULT=YES,URI=\"a.m3u8\"\n"
                   "#EXT-X-STREAM-INF:BANDWIDTH=1,RESOLUTION=320x240,AUDIO=\"g\"\nv.m3u8\n");
  }
  for (const char* seg : {"/seg/v0.ts", "/seg/v1.ts", "/seg/a0.ts", "/seg/a1.ts"}) origin.SetFile(seg, std::string(seg + 5));
  origin.SetFault("/seg/v1.ts", {.status = 404, .stall = std::chrono::milliseconds(300)});
  origin.SetFault("/seg/a1.ts", {.status = 404, .stall = std::chrono::milliseconds(300)});
  auto first = Resumable(origin.URL("/old/master.m3u8"), origin.URL("/new/master.m3u8"), "clip.mp4");
  ASSERT_TRUE(first->PreProcess());
  ASSERT_EQ(first->SubGrabs.size(), 1u);
  ASSERT_FALSE(first->Download(nullptr));
  ASSERT_FALSE(first->SubGrabs[0]->Download(nullptr));

  for (const char* seg : {"/seg/v0.ts", "/seg/v1.ts", "/seg/a0.ts", "/seg/a1.ts"}) Revoke(seg, "t=old");
  auto again = Resumable(origin.URL("/old/master.m3u8"), origin.URL("/new/master.m3u8"), "clip.mp4");
  ASSERT_TRUE(again->PreProcess());
  ASSERT_EQ(again->SubGrabs.size(), 1u);
  auto st = again->SubGrabs[0]->Download(nullptr);
  ASSERT_TRUE(st) << st.error().Text();
  st = again->Download(nullptr);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(relinks, 1) << "one look-up serves the grab and its rendition";
  EXPECT_EQ(testing::ReadFile(tmp / "clip.mp4"), "v0.tsv1.ts");
  EXPECT_EQ(testing::ReadFile(tmp / "0_clip.m4a"), "a0.tsa1.ts");
  EXPECT_EQ(origin.RequestCount("/seg/v0.ts"), 1);
  EXPECT_EQ(origin.RequestCount("/seg/a0.ts"), 1);
}

TEST_F(RenewTest, ResumedPlaylistWithAnotherCountStartsAfresh) {
  ASSERT_NO_FATAL_FAILURE(FirstRunLosesTheMiddle(2, 3));
  for (const char* p : {"/seg/s0.ts", "/seg/s1.ts", "/seg/s2.ts"}) Revoke(p, "t=old");
  auto again = Resumable(origin.URL("/old/v.m3u8"), origin.URL("/new/v.m3u8"), "v.mp4");
  ASSERT_TRUE(again->PreProcess());
  auto st = again->Download(nullptr);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(testing::ReadFile(tmp / "v.mp4"), "zeroonetwo");
  EXPECT_EQ(again->FileSize, 4);  // 3 × 1.6 s
  EXPECT_EQ(relinks, 1);
}

TEST_F(RenewTest, ResumedFileKeepsItsPartsOnlyWhileItsLengthHolds) {
  const std::string body = testing::PatternBytes(5 * manifest::kMiB);
  const std::string other = std::string(body.rbegin(), body.rend()) + "xyz";
  origin.SetFile("/f.bin", body);
  origin.SetFile("/changed.bin", other);
  struct Case {
    std::string renewed;
    const std::string* want;
    bool keeps_parts;
  } cases[] = {{origin.URL("/f.bin?sig=new"), &body, true}, {origin.URL("/changed.bin?sig=new"), &other, false}};
  for (const auto& c : cases) {
    fs::remove_all(tmp.path());
    fs::create_directories(tmp.path());
    relinks = 0;
    // The middle range never arrives in the first run.
    origin.SetFault("/f.bin", {.status = 500, .stall = std::chrono::milliseconds(300), .range_start = 2 * manifest::kMiB});
    auto first = Resumable(origin.URL("/f.bin?sig=old"), c.renewed, "f.bin");
    ASSERT_TRUE(first->PreProcess());
    ASSERT_FALSE(first->Download(nullptr));
    Revoke("/f.bin", "sig=old");
    const int64_t served = origin.BytesServed("/f.bin") + origin.BytesServed("/changed.bin");
    auto again = Resumable(origin.URL("/f.bin?sig=old"), c.renewed, "f.bin");
    ASSERT_TRUE(again->PreProcess());
    auto st = again->Download(nullptr);
    ASSERT_TRUE(st) << c.renewed << ": " << st.error().Text();
    EXPECT_EQ(relinks, 1) << c.renewed;
    EXPECT_TRUE(testing::ReadFile(tmp / "f.bin") == *c.want) << c.renewed;
    const int64_t now = origin.BytesServed("/f.bin") + origin.BytesServed("/changed.bin") - served;
    if (c.keeps_parts) {
      EXPECT_LE(now, 2 * manifest::kMiB + 16) << "only the missing range (and probes) again";
    } else {
      EXPECT_GE(now, static_cast<int64_t>(other.size())) << "the changed file is fetched whole";
      EXPECT_EQ(again->FileSize, static_cast<int64_t>(other.size()));
    }
  }
}

}  // namespace
}  // namespace corvida::download::grab
