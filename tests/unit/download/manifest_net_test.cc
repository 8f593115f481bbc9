// Parsing through the network: HLS masters and renditions, HTTP probes,
// status and transport classification, the task cache hints.
#include <gtest/gtest.h>

#include "core/urlx.h"

#include "core/contextx.h"
#include "download/manifest/hls.h"
#include "download/manifest/http.h"
#include "download/manifest/manifest.h"
#include "support/log_capture.h"
#include "support/origin_server.h"

namespace corvida::download::manifest {
namespace {

std::string Media(int n, bool endlist = true, const std::string& prefix = "s") {
  std::string s = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n";
  for (int i = 0; i < n; ++i) s += "#EXTINF:2.0,\n" + prefix + std::to_string(i) + ".ts\n";
  if (endlist) s += "#EXT-X-ENDLIST\n";
  return s;
}

TEST(ParseHLSNet, MasterPicksLargestResolutionEarlierOnTie) {
  testing::OriginServer origin;
  origin.SetFile("/m/a.m3u8", Media(1, true, "a"));
  origin.SetFile("/m/b.m3u8", Media(1, true, "b"));
  origin.SetFile("/m/c.m3u8", Media(1, true, "c"));
  struct Case {
    std::string master;
    std::string want;  // first segment URI of the chosen variant
  } cases[] = {
      {"#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=9\na.m3u8\n#EXT-X-STREAM-INF:BANDWIDTH=1\nb.m3u8\n", "a0.ts"},
      {"#EXTM3U\n#EXT-X-STREAM-INF:RESOLUTION=1280x720\na.m3u8\n#EXT-X-STREAM-INF:RESOLUTION=720x1280\nb.m3u8\n",
       "a0.ts"},
      {"#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=9000000,RESOLUTION=640x360\na.m3u8\n"
       "#EXT-X-STREAM-INF:BANDWIDTH=1,RESOLUTION=1920x1080\nb.m3u8\n#EXT-X-STREAM-INF:RESOLUTION=1920x1080\nc.m3u8\n",
       "b0.ts"},
      {"#EXTM3U\n#EXT-X-STREAM-INF:RESOLUTION=wide\na.m3u8\n#EXT-X-STREAM-INF:RESOLUTION=2x2\nc.m3u8\n", "c0.ts"},
  };
  for (const Case& c : cases) {
    origin.SetFile("/m/master.m3u8", c.master);
    auto m = Parse(Context::Background(), origin.URL("/m/master.m3u8"), {});
    ASSERT_TRUE(m) << m.error().Text();
    ASSERT_EQ(m->Segments.size(), 1u);
    EXPECT_EQ(m->Segments[0].URI, c.want) << c.master;
    EXPECT_EQ(m->MediaType, "video");
  }
}

TEST(ParseHLSNet, AudioAndSubtitleGroups) {
  testing::OriginServer origin;
  origin.SetFile("/v.m3u8", Media(3));
  origin.SetFile("/broken.m3u8", "not a playlist");
  origin.SetFile("/en.m3u8", Media(2, true, "en"));
  origin.SetFile("/sub_en.m3u8", Media(1, true, "sub"));
  origin.SetFile("/master.m3u8",
                 "#EXTM3U\n"
                 "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"x\",DEFAULT=NO,URI=\"other.m3u8\"\n"
                 "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"b\",DEFAULT=YES,URI=\"broken.m3u8\"\n"
                 "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"e\",AUTOSELECT=YES,URI=\"en.m3u8\"\n"
                 "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"f\",DEFAULT=YES,URI=\"fr.m3u8\"\n"
                 "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"subs\",NAME=\"s\",DEFAULT=YES,URI=\"sub_en.m3u8\"\n"
                 "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"subs\",NAME=\"m\",DEFAULT=YES,URI=\"missing.m3u8\"\n"
                 "#EXT-X-STREAM-INF:BANDWIDTH=1,RESOLUTION=640x360,AUDIO=\"aud\",SUBTITLES=\"subs\"\nv.m3u8\n");
  testing::LogCapture logs;
  auto m = Parse(Context::Background(), origin.URL("/master.m3u8"), {});
  ASSERT_TRUE(m) << m.error().Text();
  ASSERT_EQ(m->ExtMedias.size(), 2u);
  EXPECT_EQ(m->ExtMedias[0].MediaType, "audio");
  EXPECT_EQ(m->ExtMedias[0].BaseURL, origin.URL("/en.m3u8"));
  EXPECT_EQ(m->ExtMedias[1].MediaType, "subtitle");
  EXPECT_EQ(origin.RequestCount("/fr.m3u8"), 0);  // the first working audio rendition ends the search
  auto audio_warn = logs.Find("audio track parse failed");
  ASSERT_TRUE(audio_warn);
  EXPECT_NE(testing::LogCapture::AttrText(*audio_warn, "uri"), "");
  EXPECT_TRUE(logs.Find("subtitle track parse failed"));
  // Every segment of every rendition has its own flag.
  EXPECT_TRUE(m->ExtMedias[0].Segments[0].Done);
  EXPECT_NE(m->ExtMedias[0].Segments[0].Done, m->Segments[0].Done);
}

TEST(ParseHLSNet, MediaPlaylistRules) {
  testing::OriginServer origin;
  origin.SetFile("/live.m3u8", "#EXTM3U\n#EXT-X-MAP:URI=\"init.mp4\"\n#EXT-X-KEY:METHOD=NONE\n"
                               "#EXTINF:2,\na.ts\n#EXTINF:2,\nb.ts\n#EXTINF:2,\na.ts\n");
  auto m = Parse(Context::Background(), origin.URL("/live.m3u8"), {});
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_TRUE(m->IsLive);
  EXPECT_EQ(m->Type, "hls");
  EXPECT_FALSE(m->Encryption);
  ASSERT_TRUE(m->InitSegment);
  EXPECT_EQ(m->InitSegment->Duration, -1);
  ASSERT_EQ(m->Segments.size(), 2u);

  origin.SetFile("/vod.m3u8", "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"k.key\",IV=0X01\n#EXTINF:2,\na.ts\n#EXT-X-ENDLIST\n");
  auto vod = Parse(Context::Background(), origin.URL("/vod.m3u8"), {});
  ASSERT_TRUE(vod);
  EXPECT_FALSE(vod->IsLive);
  ASSERT_TRUE(vod->Encryption);
  EXPECT_EQ(vod->Encryption->KeyURI, "k.key");
  EXPECT_EQ(vod->Encryption->IV, "0X01");
}

TEST(ParseHLSNet, ErrorsAndClassification) {
  testing::OriginServer origin;
  origin.SetFile("/empty.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-ENDLIST\n");
  origin.SetFile("/none.m3u8", "#EXTM3U\n#EXT-X-VERSION:3\n");
  origin.SetFile("/self.m3u8", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nself.m3u8\n");
  origin.SetFile("/bad.m3u8", "<html>");
  origin.SetFault("/proxy.m3u8", {.status = 407});
  struct Case {
    std::string path;
    std::string text_prefix;
  } cases[] = {
      {"/empty.m3u8", "parse manifest failed [" + origin.URL("/empty.m3u8") + "]: can not find any segment"},
      {"/none.m3u8", "parse manifest failed [" + origin.URL("/none.m3u8") + "]: unsupported playlist type"},
      {"/bad.m3u8", "parse manifest failed [" + origin.URL("/bad.m3u8") + "]: m3u8 parse failed: "},
      {"/self.m3u8", "parse manifest failed [" + origin.URL("/self.m3u8") + "]: parse video variant failed: "},
  };
  for (const Case& c : cases) {
    auto m = Parse(Context::Background(), origin.URL(c.path), {});
    ASSERT_FALSE(m) << c.path;
    EXPECT_TRUE(m.error().Text().starts_with(c.text_prefix)) << m.error().Text();
  }
  auto missing = Parse(Context::Background(), origin.URL("/missing.m3u8"), {});
  ASSERT_FALSE(missing);
  ASSERT_TRUE(missing.error().AsJS());  // returned unchanged, not wrapped
  EXPECT_EQ(missing.error().AsJS()->ClientCode, "serverError");
  EXPECT_EQ(missing.error().AsJS()->Detail, 404);
  auto proxy = Parse(Context::Background(), origin.URL("/proxy.m3u8"), {});
  ASSERT_FALSE(proxy);
  EXPECT_EQ(proxy.error().AsJS()->ClientCode, "proxyError");
  // Nothing listens on this port any more.
  std::string dead;
  {
    testing::OriginServer gone;
    dead = gone.URL("/x.m3u8");
  }
  auto net = Parse(Context::Background(), dead, {});
  ASSERT_FALSE(net);
  ASSERT_TRUE(net.error().AsJS());
  EXPECT_EQ(net.error().AsJS()->ClientCode, "connectionRefusedError");
  EXPECT_EQ(net.error().AsJS()->Detail, *urlx::HostPort(dead));
}

TEST(ParseHTTPNet, RangesWholeAndLive) {
  testing::OriginServer origin;
  const std::string big(12 * kMiB / 2, 'x');  // 6 MiB → 3 ranges of 2 MiB
  origin.SetFile("/big.bin", big);
  auto m = Parse(Context::Background(), origin.URL("/big.bin"), {});
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->Type, "http");
  EXPECT_FALSE(m->IsLive);
  ASSERT_EQ(m->Segments.size(), 3u);
  EXPECT_EQ(m->Segments[2].Offset, 4 * kMiB);
  EXPECT_EQ(origin.Ranges("/big.bin"), std::vector<std::string>{"bytes=0-0"});

  origin.SetFault("/big.bin", {.ignore_range = true});
  auto whole = Parse(Context::Background(), origin.URL("/big.bin"), {});
  ASSERT_TRUE(whole);
  ASSERT_EQ(whole->Segments.size(), 1u);
  EXPECT_EQ(whole->Segments[0].Length, static_cast<int64_t>(big.size()));
  EXPECT_EQ(whole->Segments[0].Duration, -1);

  origin.SetFault("/big.bin", {.ignore_range = true, .no_length = true});
  auto live = Parse(Context::Background(), origin.URL("/big.bin"), {});
  ASSERT_TRUE(live);
  EXPECT_TRUE(live->IsLive);
  ASSERT_EQ(live->Segments.size(), 1u);
  EXPECT_EQ(live->Segments[0].Length, 0);

  origin.SetFault("/big.bin", {.status = 500});
  auto err = Parse(Context::Background(), origin.URL("/big.bin"), {});
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().AsJS()->ClientCode, "serverError");
  EXPECT_EQ(err.error().AsJS()->Detail, 500);
}

TEST(ParseHTTPNet, CacheHintsSkipTheProbe) {
  testing::OriginServer origin;
  origin.SetFile("/video", Media(2));
  const std::string url = origin.URL("/video");
  Context ctx = contextx::InitCacheContext(Context::Background());
  ctx = contextx::WithCacheValueFromContext(ctx, GetURLTypeCacheKey(url), std::string("hls"));
  auto m = Parse(ctx, url, {});
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->Type, "hls");

  ResponseHeader rh;
  rh.StatusCode = 206;
  rh.ContentLength = 1;
  rh.Header.Set("Content-Range", "bytes 0-0/120");
  const std::string file = origin.URL("/file");
  ctx = contextx::WithCacheValueFromContext(ctx, GetURLRangeRespCacheKey(file), rh);
  auto h = Parse(ctx, file, {});
  ASSERT_TRUE(h) << h.error().Text();
  ASSERT_EQ(h->Segments.size(), 1u);
  EXPECT_EQ(h->Segments[0].Length, 120);
  EXPECT_EQ(origin.RequestCount("/file"), 0);
}

TEST(ParseHLSNet, InitSectionKeyIsTheOneBeforeItsMap) {
  testing::OriginServer origin;
  struct Case {
    std::string playlist;
    bool init_decoded;
  } cases[] = {
      {"#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"k\",IV=0x01\n#EXT-X-MAP:URI=\"i.mp4\"\n#EXTINF:2,\na.m4s\n#EXT-X-ENDLIST\n", true},
      {"#EXTM3U\n#EXT-X-MAP:URI=\"i.mp4\"\n#EXT-X-KEY:METHOD=AES-128,URI=\"k\",IV=0x01\n#EXTINF:2,\na.m4s\n#EXT-X-ENDLIST\n", false},
  };
  for (const Case& c : cases) {
    origin.SetFile("/i.m3u8", c.playlist);
    auto m = Parse(Context::Background(), origin.URL("/i.m3u8"), {});
    ASSERT_TRUE(m) << m.error().Text();
    ASSERT_TRUE(m->Encryption);
    DownloadResult dl = m->ToDownloadSegments();
    ASSERT_EQ(dl.Segments.size(), 2u);
    EXPECT_EQ(static_cast<bool>(dl.Segments[0].Decode), c.init_decoded) << c.playlist;
    EXPECT_TRUE(dl.Segments[1].Decode);
  }
}

}  // namespace
}  // namespace corvida::download::manifest
