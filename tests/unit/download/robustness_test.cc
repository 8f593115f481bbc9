// The parsers take hostile input: every truncation and many mutations of
// realistic playlists and MPDs must end in a result or an error, never in a
// crash, a hang or undefined behaviour (the suite runs under ASan/UBSan).
#include <gtest/gtest.h>

#include <random>

#include "download/manifest/dash.h"
#include "download/manifest/m3u8.h"
#include "download/manifest/url.h"
#include "download/segment/throttle.h"

namespace corvida::download::manifest {
namespace {

const std::string kMaster =
    "#EXTM3U\n#EXT-X-VERSION:6\n#EXT-X-INDEPENDENT-SEGMENTS\n"
    "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aac\",LANGUAGE=\"en\",NAME=\"English\",DEFAULT=YES,AUTOSELECT=YES,"
    "URI=\"audio/en/index.m3u8\"\n"
    "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"subs\",NAME=\"English\",DEFAULT=NO,AUTOSELECT=YES,"
    "FORCED=NO,LANGUAGE=\"en\",URI=\"subs/en.m3u8\"\n"
    "#EXT-X-STREAM-INF:BANDWIDTH=2149280,AVERAGE-BANDWIDTH=2000000,CODECS=\"avc1.64001f,mp4a.40.2\","
    "RESOLUTION=1280x720,FRAME-RATE=29.970,AUDIO=\"aac\",SUBTITLES=\"subs\"\n720p/index.m3u8?token=abc\n"
    "#EXT-X-STREAM-INF:BANDWIDTH=836280,RESOLUTION=640x360,AUDIO=\"aac\"\n360p/index.m3u8\n"
    "#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=86000,URI=\"iframe.m3u8\"\n";

const std::string kMedia =
    "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:6\n#EXT-X-MEDIA-SEQUENCE:1200\n"
    "#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-MAP:URI=\"init.mp4\",BYTERANGE=\"720@0\"\n"
    "#EXT-X-KEY:METHOD=AES-128,URI=\"https://keys.example/k?id=7\",IV=0x1234567890ABCDEF1234567890ABCDEF\n"
    "#EXT-X-PROGRAM-DATE-TIME:2026-01-01T00:00:00.000Z\n"
    "#EXTINF:6.006,\nseg-1200.m4s\n#EXT-X-BYTERANGE:1000@2000\n#EXTINF:5.994,title here\nseg-1201.m4s\n"
    "#EXT-X-DISCONTINUITY\n#EXTINF:4,\n../other/seg-1202.m4s?x=1\n#EXT-X-ENDLIST\n";

const std::string kMPD = R"(<?xml version="1.0" encoding="UTF-8"?>
<MPD xmlns="urn:mpeg:dash:schema:mpd:2011" profiles="urn:mpeg:dash:profile:isoff-live:2011" type="dynamic"
     minimumUpdatePeriod="PT2S" availabilityStartTime="2026-01-01T00:00:00Z" minBufferTime="PT2S">
  <BaseURL>https://cdn.example/live/</BaseURL>
  <Period id="p0" start="PT0S">
    <AdaptationSet contentType="video" segmentAlignment="true" mimeType="video/mp4">
      <Representation id="v1" bandwidth="3000000" width="1920" height="1080" codecs="avc1.640028">
        <SegmentTemplate timescale="90000" media="v1/$Time$.m4s" initialization="v1/init.mp4" startNumber="10">
          <SegmentTimeline><S t="900000" d="180000" r="4"/><S d="90000"/><S t="2000000" d="180000" r="-1"/></SegmentTimeline>
        </SegmentTemplate>
      </Representation>
      <Representation id="v2" bandwidth="800000" width="640" height="360">
        <SegmentList timescale="1000"><SegmentTimeline><S d="2000" r="2"/></SegmentTimeline>
          <SegmentURL media="v2/a.m4s" mediaRange="0-99"/><SegmentURL media="v2/b.m4s"/></SegmentList>
      </Representation>
    </AdaptationSet>
    <AdaptationSet mimeType="audio/mp4" lang="en">
      <Representation id="a1" bandwidth="128000">
        <SegmentTemplate timescale="48000" media="a1/$Number$.m4s" initialization="a1/init.mp4">
          <SegmentTimeline><S d="96000" r="9"/></SegmentTimeline>
        </SegmentTemplate>
      </Representation>
    </AdaptationSet>
  </Period>
  <Period id="p1"/>
</MPD>)";

std::string Mutate(std::string s, std::mt19937& rng) {
  using namespace std::string_literals;
  static const std::string kSpecial = "\"=,:#\n\r<>/$&x0-9 \t\x00\xff"s;
  const int edits = 1 + static_cast<int>(rng() % 4);
  for (int e = 0; e < edits && !s.empty(); ++e) {
    const size_t pos = rng() % s.size();
    switch (rng() % 4) {
      case 0:
        s[pos] = kSpecial[rng() % kSpecial.size()];
        break;
      case 1:
        s.erase(pos, 1 + rng() % 8);
        break;
      case 2:
        s.insert(pos, 1, kSpecial[rng() % kSpecial.size()]);
        break;
      default:  // duplicate a slice, as a repeated or spliced transfer would
        s.insert(pos, s.substr(rng() % s.size(), rng() % 64));
        break;
    }
  }
  return s;
}

TEST(Robustness, PlaylistsTruncatedAtEveryByte) {
  for (const std::string* doc : {&kMaster, &kMedia}) {
    for (size_t n = 0; n <= doc->size(); ++n) (void)m3u8::Decode(std::string_view(*doc).substr(0, n));
  }
  // The complete documents decode as what they are.
  EXPECT_EQ(m3u8::Decode(kMaster)->kind, m3u8::Kind::kMaster);
  EXPECT_EQ(m3u8::Decode(kMedia)->media.Segments.size(), 3u);
}

TEST(Robustness, MPDTruncatedAtEveryByte) {
  for (size_t n = 0; n <= kMPD.size(); ++n) (void)ParseMPD(std::string_view(kMPD).substr(0, n), "http://h/x.mpd");
  auto m = ParseMPD(kMPD, "http://h/x.mpd");
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_TRUE(m->IsLive);
  ASSERT_EQ(m->Segments.size(), 6u);  // r="-1" on the last S gives none
  EXPECT_EQ(m->Segments[5].URI, "https://cdn.example/live/v1/1800000.m4s");
  ASSERT_EQ(m->ExtMedias.size(), 1u);
  EXPECT_EQ(m->ExtMedias[0].Segments[0].URI, "https://cdn.example/live/a1/1.m4s");
}

TEST(Robustness, MutatedDocuments) {
  std::mt19937 rng(20261215);
  for (int i = 0; i < 3000; ++i) {
    (void)m3u8::Decode(Mutate(kMaster, rng));
    (void)m3u8::Decode(Mutate(kMedia, rng));
    (void)m3u8::ParseAttributes(Mutate("BANDWIDTH=1,RESOLUTION=1x2,CODECS=\"a,b\",URI=\"u\"", rng));
    (void)ParseMPD(Mutate(kMPD, rng), "http://h/x.mpd");
  }
}

TEST(Robustness, MutatedURLs) {
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i) {
    std::string base = Mutate("https://user@host.example:8443/a/b/c.m3u8?x=1&y=2#frag", rng);
    std::string ref = Mutate("../seg/%41-1.ts?q=2", rng);
    (void)ResolveURL(base, ref);
    (void)GetSegmentURL(base, ref);
  }
}

TEST(Robustness, MutatedRetryAfter) {
  // A server's header: any value gives nothing or a wait within the cap.
  std::mt19937 rng(429);
  const auto now = std::chrono::system_clock::from_time_t(1'700'000'000);
  for (int i = 0; i < 3000; ++i) {
    for (const char* v : {"Tue, 14 Nov 2023 22:13:50 GMT", "120", "Sunday, 06-Nov-94 08:49:37 GMT"}) {
      const auto wait = segment::ParseRetryAfter(Mutate(v, rng), now);
      if (wait) {
        EXPECT_GE(wait->count(), 0);
        EXPECT_LE(*wait, segment::kMaxRetryAfter);
      }
    }
  }
}

}  // namespace
}  // namespace corvida::download::manifest
