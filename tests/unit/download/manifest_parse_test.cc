// Playlist, MPD and URL rules of the manifest package, without network.
#include <gtest/gtest.h>

#include "download/manifest/dash.h"
#include "download/manifest/http.h"
#include "download/manifest/m3u8.h"
#include "download/manifest/manifest.h"
#include "download/manifest/url.h"

namespace corvida::download::manifest {
namespace {

Segment Seg(std::string uri, double duration, int64_t offset = 0, int64_t length = 0) {
  Segment s;
  s.URI = std::move(uri);
  s.Duration = duration;
  s.Offset = offset;
  s.Length = length;
  return s;
}

TEST(URLRules, GetSegmentURLTable) {
  struct Case {
    const char* base;
    const char* uri;
    const char* want;
  } cases[] = {
      {"http://h/a/b/list.m3u8?tok=1", "seg.ts", "http://h/a/b/seg.ts?tok=1"},
      // A reference's own query is kept (signed segments); the playlist's
      // applies only to references without one.
      {"http://h/a/b/list.m3u8?tok=1", "seg.ts?own=2", "http://h/a/b/seg.ts?own=2"},
      {"http://h/a/b/list.m3u8", "seg.ts?own=2", "http://h/a/b/seg.ts?own=2"},
      {"http://h/a/b/list.m3u8?tok=1", "../k/key.bin?Policy=a//b~&Sig=x%2F", "http://h/a/k/key.bin?Policy=a//b~&Sig=x%2F"},
      {"http://h/a/list.m3u8?tok=1", "init.mp4#frag", "http://h/a/init.mp4?tok=1#frag"},
      {"http://h/a/b/list.m3u8?tok=1", "/root/seg.ts", "http://h/root/seg.ts"},
      {"http://h:8080/a/b/list.m3u8", "../c/./seg.ts", "http://h:8080/a/c/seg.ts"},
      {"http://h/a/list.m3u8", "https://cdn/x.ts?q=1", "https://cdn/x.ts?q=1"},
      {"https://user:pw@h/a/list.m3u8?x=y", "k/key.bin", "https://h/a/k/key.bin?x=y"},
      {"http://h/list.m3u8", "seg%201.ts", "http://h/seg%201.ts"},
  };
  for (const Case& c : cases) {
    auto got = GetSegmentURL(c.base, c.uri);
    ASSERT_TRUE(got) << c.base << " + " << c.uri << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.base << " + " << c.uri;
  }
}

TEST(URLRules, GetSegmentURLErrors) {
  auto bad_base = GetSegmentURL("::not a url", "seg.ts");
  ASSERT_FALSE(bad_base);
  EXPECT_TRUE(bad_base.error().Text().starts_with("parse base url failed: ")) << bad_base.error().Text();
  auto bad_rel = GetSegmentURL("http://h/a/list.m3u8", "seg%zz.ts");
  ASSERT_FALSE(bad_rel);
  EXPECT_TRUE(bad_rel.error().Text().starts_with("parse relative path failed: ")) << bad_rel.error().Text();
}

TEST(URLRules, ResolveURLTable) {
  EXPECT_EQ(ResolveURL("http://h/a/master.m3u8?x=1", "v/720.m3u8"), "http://h/a/v/720.m3u8");
  EXPECT_EQ(ResolveURL("http://h/a/master.m3u8", "/v.m3u8?t=2"), "http://h/v.m3u8?t=2");
  EXPECT_EQ(ResolveURL("http://h/a/master.m3u8", "http://o/v.m3u8"), "http://o/v.m3u8");
  EXPECT_EQ(ResolveURL("not a base", "v.m3u8"), "v.m3u8");
}

TEST(URLRules, IsHLSAndIsDASH) {
  EXPECT_TRUE(IsHLS("http://h/a/B.M3U8?x=.mpd"));
  EXPECT_FALSE(IsHLS("http://h/a/b.mp4?f=.m3u8"));
  EXPECT_TRUE(IsDASH("https://h/manifest.mpd"));
  EXPECT_FALSE(IsDASH("::"));
  EXPECT_EQ(GetURLTypeCacheKey("u"), "url-type:u");
  EXPECT_EQ(GetURLRangeRespCacheKey("u"), "url-header:u");
}

TEST(M3U8, MediaPlaylistBasics) {
  auto pl = m3u8::Decode(
      "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXT-X-MAP:URI=\"init.mp4\"\n"
      "#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"s.key\"\n#EXT-X-KEY:METHOD=AES-128,URI=\"k.key\",IV=0X0102\n"
      "#EXTINF:4.5,\na.ts\n#EXT-X-KEY:METHOD=AES-128,URI=\"later.key\"\n#EXT-X-MAP:URI=\"late.mp4\"\n"
      "#EXTINF:4,title\nb.ts\n#EXTINF:3,\na.ts\n#EXT-X-ENDLIST\n");
  ASSERT_TRUE(pl) << pl.error().Text();
  ASSERT_EQ(pl->kind, m3u8::Kind::kMedia);
  EXPECT_TRUE(pl->media.EndList);
  ASSERT_TRUE(pl->media.MapURI);
  EXPECT_EQ(*pl->media.MapURI, "init.mp4");
  ASSERT_EQ(pl->media.Keys.size(), 2u);  // the later key is outside the first group
  ASSERT_EQ(pl->media.Segments.size(), 3u);
  EXPECT_DOUBLE_EQ(pl->media.Segments[0].Duration, 4.5);
}

TEST(M3U8, StrictRejections) {
  const char* bad[] = {
      "",
      "#EXTINF:1,\na.ts\n",                                      // no header
      "#EXTM3U\na.ts\n",                                         // URI without EXTINF
      "#EXTM3U\n#EXTINF:abc,\na.ts\n",                           // bad duration
      "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\n",                // stream without URI
      "#EXTM3U\n#EXT-X-STREAM-INF:RESOLUTION=\"1x1\n",           // unterminated quote
      "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nv.m3u8\n#EXTINF:1,\na.ts\n",  // mixed
      "#EXTM3U\n#EXT-X-KEY:URI=\"k\"\n#EXTINF:1,\na.ts\n",       // key without METHOD
      // the second segment's sequence number would pass INT64_MAX
      "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:9223372036854775807\n#EXTINF:1,\na.ts\n#EXTINF:1,\nb.ts\n",
  };
  for (const char* text : bad) EXPECT_FALSE(m3u8::Decode(text)) << text;
  auto top = m3u8::Decode("#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:9223372036854775807\n#EXTINF:1,\na.ts\n");
  ASSERT_TRUE(top);  // the largest sequence number itself is fine
  EXPECT_EQ(top->media.Segments.at(0).Sequence, INT64_MAX);
  auto unknown = m3u8::Decode("#EXTM3U\n#EXT-X-VERSION:3\n");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->kind, m3u8::Kind::kUnknown);
}

TEST(M3U8, AttributeLists) {
  auto a = m3u8::ParseAttributes("BANDWIDTH=1280000,RESOLUTION=1280x720,CODECS=\"avc1.4d401f,mp4a.40.2\",AUDIO=\"aud\"");
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->at("CODECS"), "avc1.4d401f,mp4a.40.2");
  EXPECT_EQ(a->at("RESOLUTION"), "1280x720");
  EXPECT_EQ(a->at("AUDIO"), "aud");
  EXPECT_FALSE(m3u8::ParseAttributes("lower=1"));
  EXPECT_FALSE(m3u8::ParseAttributes("NOVALUE"));
  EXPECT_FALSE(m3u8::ParseAttributes("A=\"x\"junk"));
}

const char* kTemplateMPD = R"(<?xml version="1.0"?>
<MPD xmlns="urn:mpeg:dash:schema:mpd:2011" type="static">
  <Period>
    <AdaptationSet contentType="video">
      <Representation id="low" width="640" height="360" bandwidth="1">
        <SegmentTemplate media="v_$Number$.m4s" initialization="v_init.mp4" startNumber="5" timescale="90000">
          <SegmentTimeline><S d="180000" r="2"/></SegmentTimeline>
        </SegmentTemplate>
      </Representation>
      <Representation id="high" width="1280" height="720" bandwidth="2">
        <SegmentTemplate media="hi_$Number$.m4s" initialization="hi_init.mp4" startNumber="5" timescale="90000">
          <SegmentTimeline><S d="180000" r="2"/></SegmentTimeline>
        </SegmentTemplate>
      </Representation>
    </AdaptationSet>
    <AdaptationSet mimeType="audio/mp4">
      <Representation id="a1" bandwidth="64000">
        <SegmentTemplate media="a_$Time$.m4s" timescale="1000">
          <SegmentTimeline><S t="1000" d="100" r="1"/><S d="50"/></SegmentTimeline>
        </SegmentTemplate>
      </Representation>
      <Representation id="a2" bandwidth="128000">
        <SegmentTemplate media="http://cdn/a2_$Time$.m4s" timescale="1000">
          <SegmentTimeline><S t="1000" d="100" r="1"/><S d="50"/></SegmentTimeline>
        </SegmentTemplate>
      </Representation>
    </AdaptationSet>
  </Period>
</MPD>)";

TEST(DASH, TemplateNumberTimeAndSelection) {
  auto m = ParseMPD(kTemplateMPD, "http://h/d/stream.mpd?x=1");
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->Type, "dash");
  EXPECT_FALSE(m->IsLive);
  EXPECT_EQ(m->BaseURL, "http://h/d/");
  ASSERT_TRUE(m->InitSegment);
  EXPECT_EQ(m->InitSegment->URI, "http://h/d/hi_init.mp4");
  EXPECT_EQ(m->InitSegment->Duration, -1);
  ASSERT_EQ(m->Segments.size(), 3u);
  EXPECT_EQ(m->Segments[0].URI, "http://h/d/hi_5.m4s");
  EXPECT_EQ(m->Segments[2].URI, "http://h/d/hi_7.m4s");
  EXPECT_DOUBLE_EQ(m->Segments[0].Duration, 2.0);
  ASSERT_EQ(m->ExtMedias.size(), 1u);
  const Manifest& a = m->ExtMedias[0];
  EXPECT_EQ(a.MediaType, "audio");
  ASSERT_EQ(a.Segments.size(), 3u);
  EXPECT_EQ(a.Segments[0].URI, "http://cdn/a2_1000.m4s");
  EXPECT_EQ(a.Segments[1].URI, "http://cdn/a2_1100.m4s");
  EXPECT_EQ(a.Segments[2].URI, "http://cdn/a2_1200.m4s");
  EXPECT_DOUBLE_EQ(a.Segments[2].Duration, 0.05);
}

// The form ffmpeg and most packagers write: the representation's id and a
// zero-padded number in the template.
TEST(DASH, TemplateIdentifiersWithWidthAndRepresentationID) {
  constexpr const char* kMPD = R"(<?xml version="1.0"?>
<MPD xmlns="urn:mpeg:dash:schema:mpd:2011" type="static" mediaPresentationDuration="PT3S">
  <Period>
    <AdaptationSet contentType="video">
      <SegmentTemplate timescale="10" initialization="init-$RepresentationID$.m4s"
                       media="chunk-$RepresentationID$-$Number%05d$-$Bandwidth$$$.m4s" startNumber="1">
        <SegmentTimeline><S t="0" d="10" r="2"/></SegmentTimeline>
      </SegmentTemplate>
      <Representation id="v0" bandwidth="300000" width="320" height="240"/>
    </AdaptationSet>
  </Period>
</MPD>)";
  auto m = ParseMPD(kMPD, "http://h/d/manifest.mpd");
  ASSERT_TRUE(m) << m.error().Text();
  ASSERT_TRUE(m->InitSegment);
  EXPECT_EQ(m->InitSegment->URI, "http://h/d/init-v0.m4s");
  ASSERT_EQ(m->Segments.size(), 3u);
  EXPECT_EQ(m->Segments[0].URI, "http://h/d/chunk-v0-00001-300000$.m4s");
  EXPECT_EQ(m->Segments[2].URI, "http://h/d/chunk-v0-00003-300000$.m4s");
}

TEST(DASH, SegmentListBaseURLAndDynamic) {
  const char* mpd = R"(<MPD type="dynamic"><BaseURL>http://base/</BaseURL><Period>
    <SegmentList timescale="10"><SegmentTimeline><S d="20"/><S d="30"/></SegmentTimeline></SegmentList>
    <AdaptationSet contentType="video"><Representation width="2" height="2">
      <BaseURL>http://rep/</BaseURL>
      <SegmentList><SegmentURL media="s1.m4s"/><SegmentURL media=""/><SegmentURL media="http://abs/s2.m4s"/><SegmentURL media="s3.m4s"/></SegmentList>
    </Representation></AdaptationSet></Period></MPD>)";
  auto m = ParseMPD(mpd, "http://h/x.mpd");
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_TRUE(m->IsLive);
  EXPECT_EQ(m->BaseURL, "http://base/");
  ASSERT_EQ(m->Segments.size(), 3u);
  EXPECT_EQ(m->Segments[0].URI, "http://rep/s1.m4s");
  EXPECT_EQ(m->Segments[1].URI, "http://abs/s2.m4s");
  EXPECT_DOUBLE_EQ(m->Segments[0].Duration, 2.0);
  EXPECT_DOUBLE_EQ(m->Segments[1].Duration, 3.0);
  EXPECT_DOUBLE_EQ(m->Segments[2].Duration, 0.0);
  EXPECT_FALSE(m->InitSegment);
}

TEST(DASH, ErrorTexts) {
  struct Case {
    const char* mpd;
    const char* want;
  } cases[] = {
      {"<MPD><Period/></MPD>", "mpd type is nil"},
      {"<MPD type=\"static\"/>", "no period found in mpd manifest"},
      {"<MPD type=\"static\"><Period/></MPD>", "collect video segments failed: representation is nil"},
      {"<MPD type=\"static\"><Period><AdaptationSet contentType=\"video\"><Representation width=\"1\" height=\"1\"/>"
       "</AdaptationSet></Period></MPD>",
       "collect video segments failed: neither segment template nor segment list found"},
      {"<MPD type=\"static\"><Period><AdaptationSet contentType=\"video\"><Representation width=\"1\" height=\"1\">"
       "<SegmentTemplate media=\"$Number$\"/></Representation></AdaptationSet></Period></MPD>",
       "collect video segments failed: segment template has no segments"},
      {"<MPD type=\"static\" mediaPresentationDuration=\"PT4S\"><Period><AdaptationSet contentType=\"video\">"
       "<Representation width=\"1\" height=\"1\"><SegmentTemplate duration=\"2\" initialization=\"i.mp4\"/>"
       "</Representation></AdaptationSet></Period></MPD>",
       "collect video segments failed: segment template has no segments"},
      {"<MPD type=\"static\"><Period><AdaptationSet contentType=\"video\"><Representation width=\"0\" height=\"1\">"
       "<SegmentList><SegmentURL media=\"a\"/></SegmentList></Representation></AdaptationSet></Period></MPD>",
       "collect video segments failed: representation is nil"},
  };
  for (const Case& c : cases) {
    auto m = ParseMPD(c.mpd, "http://h/x.mpd");
    ASSERT_FALSE(m) << c.mpd;
    EXPECT_EQ(m.error().Text(), c.want);
  }
  auto broken = ParseMPD("<MPD type=", "http://h/x.mpd");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().Text().starts_with("mpd parse failed: "));
}

TEST(DASH, HugeRepeatCountIsRefused) {
  const char* mpd = R"(<MPD type="static"><Period><AdaptationSet contentType="video"><Representation width="1" height="1">
    <SegmentTemplate media="$Number$.m4s"><SegmentTimeline><S d="1" r="9223372036854775807"/></SegmentTimeline>
    </SegmentTemplate></Representation></AdaptationSet></Period></MPD>)";
  auto m = ParseMPD(mpd, "http://h/x.mpd");
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().Text().find("too many segments"), std::string::npos);
}

TEST(HTTPRanges, ChunkSizeTableAndSplit) {
  struct Case {
    int64_t total, chunk;
  } cases[] = {{0, 2 * kMiB},           {50 * kMiB - 1, 2 * kMiB}, {50 * kMiB, 5 * kMiB},
               {200 * kMiB, 10 * kMiB}, {1000 * kMiB, 20 * kMiB}, {2000 * kMiB, 50 * kMiB}};
  for (const Case& c : cases) EXPECT_EQ(AutoChunkSize(c.total), c.chunk) << c.total;
  auto segs = SplitHTTPSegments("http://h/f", 120 * kMiB);
  ASSERT_EQ(segs.size(), 24u);
  for (size_t i = 0; i < segs.size(); ++i) {
    EXPECT_EQ(segs[i].Offset, static_cast<int64_t>(i) * 5 * kMiB);
    EXPECT_EQ(segs[i].Length, 5 * kMiB);
    EXPECT_EQ(segs[i].Duration, -1);
  }
  auto odd = SplitHTTPSegments("http://h/f", 5 * kMiB + 3);
  ASSERT_EQ(odd.size(), 3u);
  EXPECT_EQ(odd[2].Length, kMiB + 3);
}

TEST(ManifestModel, ToDownloadSegmentsSharesDoneAndResolves) {
  Manifest m;
  m.Type = "hls";
  m.BaseURL = "http://h/a/list.m3u8?t=9";
  m.InitSegment = Seg("init.mp4", -1);
  m.Segments = {Seg("s0.ts", 2), Seg("seg%zz", 2),
                Seg("s2.ts", 2.5)};
  m.Encryption = EncryptionInfo{"AES-128", "k.key", "0x01"};
  ResetDoneFlags(m);
  DownloadResult dl = m.ToDownloadSegments();
  ASSERT_EQ(dl.Segments.size(), 3u);  // the unresolvable one is left out
  EXPECT_EQ(dl.Segments[0].URI, "http://h/a/init.mp4?t=9");
  EXPECT_EQ(dl.Segments[0].Duration, 0);
  EXPECT_EQ(dl.Segments[2].URI, "http://h/a/s2.ts?t=9");
  ASSERT_TRUE(dl.DecryptConfig);
  EXPECT_EQ(dl.DecryptConfig->Method, "AES-128-CBC");
  EXPECT_EQ(dl.DecryptConfig->KeyURI, "k.key");
  EXPECT_EQ(dl.DecryptConfig->BaseURL, m.BaseURL);
  for (const Segment& s : dl.Segments) EXPECT_TRUE(s.Decode);
  dl.Segments[1].SetDone();
  EXPECT_TRUE(m.Segments[0].IsDone());
  EXPECT_FALSE(m.Segments[2].IsDone());
  EXPECT_TRUE(m.HasDuration());
  EXPECT_DOUBLE_EQ(m.TotalDuration(), 6.5);

  m.Encryption = EncryptionInfo{"SAMPLE-AES", "k", ""};
  EXPECT_FALSE(m.ToDownloadSegments().DecryptConfig);
  EXPECT_TRUE(Manifest{}.ToDownloadSegments().Segments.empty());
}

TEST(ManifestModel, JSONRoundTripKeepsKeysAndDone) {
  Manifest m;
  m.Type = "http";
  m.BaseURL = "http://h/f";
  m.MediaType = "video";
  m.Segments = {Seg("http://h/f", -1, 0, 10),
                Seg("http://h/f", -1, 10, 5)};
  ResetDoneFlags(m);
  m.Segments[1].SetDone();
  nlohmann::json j = m;
  EXPECT_EQ(j["Segments"][0], nlohmann::json::parse(R"({"uri":"http://h/f","duration":-1,"length":10,"done":false})"));
  EXPECT_EQ(j["Segments"][1]["offset"], 10);
  EXPECT_EQ(j["Segments"][1]["done"], true);
  EXPECT_TRUE(j["InitSegment"].is_null());
  EXPECT_TRUE(j["Encryption"].is_null());
  EXPECT_TRUE(j["ExtMedias"].is_null());
  EXPECT_EQ(j["IsLive"], false);
  Manifest back = j.get<Manifest>();
  ASSERT_EQ(back.Segments.size(), 2u);
  EXPECT_TRUE(back.Segments[1].IsDone());
  EXPECT_FALSE(back.Segments[0].IsDone());
  EXPECT_EQ(back.Segments[1].Offset, 10);

  DecryptConfig c{.Method = "AES-128-CBC", .KeyURI = "k", .Key = "", .IV = "", .BaseURL = ""};
  EXPECT_EQ(nlohmann::json(c), nlohmann::json::parse(R"({"method":"AES-128-CBC","keyURI":"k"})"));
}

TEST(ManifestModel, PerSegmentKeysDecodeEachSegmentAndSurviveJSON) {
  Manifest m;
  m.Type = "hls";
  m.BaseURL = "http://h/a/list.m3u8";
  m.Segments = {Seg("s0.ts", 2), Seg("s1.ts", 2), Seg("s2.ts", 2)};
  m.Segments[0].Key = EncryptionInfo{"AES-128", "k1", "0x01"};
  m.Segments[1].Key = EncryptionInfo{"NONE", "", ""};
  m.Segments[2].Key = EncryptionInfo{"AES-128", "k2", ""};
  ResetDoneFlags(m);
  DownloadResult dl = m.ToDownloadSegments();
  ASSERT_EQ(dl.Segments.size(), 3u);
  EXPECT_TRUE(dl.Segments[0].Decode);
  EXPECT_FALSE(dl.Segments[1].Decode);
  EXPECT_TRUE(dl.Segments[2].Decode);
  ASSERT_TRUE(dl.DecryptConfig);
  EXPECT_EQ(dl.DecryptConfig->KeyURI, "k1");

  nlohmann::json j = m;
  EXPECT_EQ(j["Segments"][2]["encryption"], nlohmann::json::parse(R"({"Method":"AES-128","KeyURI":"k2","IV":""})"));
  Manifest back = j.get<Manifest>();
  ASSERT_EQ(back.Segments.size(), 3u);
  EXPECT_EQ(back.Segments[0].Key, m.Segments[0].Key);
  EXPECT_EQ(back.Segments[1].Key, m.Segments[1].Key);
  // Metadata written before segments had keys: the manifest's key applies.
  Manifest old = nlohmann::json::parse(R"({"Type":"hls","BaseURL":"http://h/l.m3u8","Segments":[{"uri":"a.ts","duration":2}],
      "Encryption":{"Method":"AES-128","KeyURI":"k","IV":""}})").get<Manifest>();
  ASSERT_EQ(old.Segments.size(), 1u);
  EXPECT_FALSE(old.Segments[0].Key);
  EXPECT_TRUE(old.ToDownloadSegments().Segments[0].Decode);
  EXPECT_FALSE(nlohmann::json(old).dump().find("encryption") != std::string::npos);
}

TEST(M3U8, RangesKeysMapsAndSequence) {
  auto pl = m3u8::Decode(
      "#EXTM3U\r\n#EXT-X-MEDIA-SEQUENCE:5\r\n#EXT-X-KEY:METHOD=AES-128,URI=\"a\"\r\n#EXT-X-MAP:URI=\"i.mp4\",BYTERANGE=\"10@0\"\r\n"
      "#EXTINF:2,\r\n#EXT-X-BYTERANGE:100@10\r\nf.mp4\r\n#EXT-X-DISCONTINUITY\r\n#EXT-X-KEY:METHOD=NONE\r\n"
      "#EXT-X-PROGRAM-DATE-TIME:2024-01-01T00:00:00Z\r\n#EXTINF:2,\r\n#EXT-X-BYTERANGE:50\r\nf.mp4\r\n");
  ASSERT_TRUE(pl) << pl.error().Text();
  ASSERT_EQ(pl->media.Segments.size(), 2u);
  const auto& s0 = pl->media.Segments[0];
  const auto& s1 = pl->media.Segments[1];
  EXPECT_EQ(s0.Sequence, 5);
  EXPECT_EQ(s1.Sequence, 6);
  ASSERT_TRUE(s0.Range && s0.Range->Offset);
  EXPECT_EQ(*s0.Range->Offset, 10);
  ASSERT_TRUE(s1.Range);
  EXPECT_EQ(s1.Range->Length, 50);
  EXPECT_FALSE(s1.Range->Offset);
  EXPECT_TRUE(s1.Discontinuity);
  ASSERT_EQ(s0.Keys.size(), 1u);
  EXPECT_EQ(s1.Keys.at(0).at("METHOD"), "NONE");
  ASSERT_TRUE(s0.Map && s0.Map->Range);
  EXPECT_EQ(s0.Map->Range->Length, 10);
  EXPECT_EQ(s0.Map->Keys.size(), 1u);  // the key stood before the map

  struct Case {
    const char* text;
    bool ok;
    int64_t length;
    int64_t offset;  // -1: none
  } cases[] = {{"100@20", true, 100, 20}, {"7", true, 7, -1}, {"0@1", false, 0, 0},
               {"-1@0", false, 0, 0},     {"5@", false, 0, 0}, {"x", false, 0, 0}};
  for (const Case& c : cases) {
    auto r = m3u8::ParseByteRange(c.text);
    ASSERT_EQ(static_cast<bool>(r), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(r->Length, c.length);
    EXPECT_EQ(r->Offset.value_or(-1), c.offset);
  }
  EXPECT_FALSE(m3u8::Decode("#EXTM3U\n#EXTINF:1,\n#EXT-X-BYTERANGE:abc\na.ts\n"));
}

TEST(DASH, ISODurations) {
  struct Case {
    const char* text;
    double want;  // < 0: rejected
  } cases[] = {{"PT6S", 6},         {"PT6.0S", 6},      {"PT1H2M3.5S", 3723.5}, {"P1DT1S", 86401},
               {"PT0.5S", 0.5},     {"P1Y", -1},        {"PT", -1},             {"6S", -1},
               {"PT1.5.5S", -1},    {" PT2M ", 120}};
  for (const Case& c : cases) {
    auto d = ParseISODuration(c.text);
    if (c.want < 0) {
      EXPECT_FALSE(d) << c.text;
    } else {
      ASSERT_TRUE(d) << c.text;
      EXPECT_DOUBLE_EQ(*d, c.want) << c.text;
    }
  }
}

TEST(DASH, KindsFromCodecsAndComponentsAndDurationCounts) {
  // No contentType or mimeType on the sets: codecs and ContentComponent tell.
  const char* mpd = R"(<MPD type="static" mediaPresentationDuration="PT7S"><Period>
    <AdaptationSet><ContentComponent contentType="audio"/>
      <Representation id="a" bandwidth="64000"><SegmentTemplate duration="3" media="a$Number$"/></Representation></AdaptationSet>
    <AdaptationSet codecs="wvtt"><Representation id="t" bandwidth="999999"><SegmentTemplate duration="3" media="t$Number$"/></Representation></AdaptationSet>
    <AdaptationSet><Representation id="v" codecs="avc1.4d401f" bandwidth="1">
      <SegmentTemplate timescale="2" duration="5" startNumber="0" media="v$Number%03d$"/></Representation></AdaptationSet>
  </Period></MPD>)";
  auto m = ParseMPD(mpd, "http://h/d/x.mpd");
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->MediaType, "video");
  // 7 s in 2.5 s pieces: three segments, the last 2 s long.
  ASSERT_EQ(m->Segments.size(), 3u);
  EXPECT_EQ(m->Segments[0].URI, "http://h/d/v000");
  EXPECT_EQ(m->Segments[2].URI, "http://h/d/v002");
  EXPECT_DOUBLE_EQ(m->Segments[2].Duration, 2.0);
  EXPECT_DOUBLE_EQ(m->TotalDuration(), 7.0);
  ASSERT_EQ(m->ExtMedias.size(), 1u);
  EXPECT_EQ(m->ExtMedias[0].Segments[0].URI, "http://h/d/a1");  // the audio, never the text track
  EXPECT_EQ(m->ExtMedias[0].Segments.size(), 3u);

  // Audio only: the audio is the manifest.
  auto audio = ParseMPD(R"(<MPD type="static" mediaPresentationDuration="PT4S"><Period><AdaptationSet mimeType="audio/mp4">
    <Representation id="a" bandwidth="1"><SegmentTemplate duration="2" media="a$Number$"/></Representation>
    </AdaptationSet></Period></MPD>)", "http://h/x.mpd");
  ASSERT_TRUE(audio) << audio.error().Text();
  EXPECT_EQ(audio->MediaType, "audio");
  EXPECT_EQ(audio->Segments.size(), 2u);
  EXPECT_TRUE(audio->ExtMedias.empty());
}

TEST(Sniff, ContentTypesAndFirstBytes) {
  EXPECT_EQ(TypeFromContentType("application/vnd.apple.mpegurl"), "hls");
  EXPECT_EQ(TypeFromContentType(" Application/X-MpegURL ; charset=UTF-8"), "hls");
  EXPECT_EQ(TypeFromContentType("audio/x-mpegurl"), "hls");
  EXPECT_EQ(TypeFromContentType("application/dash+xml"), "dash");
  EXPECT_EQ(TypeFromContentType("audio/mp4"), "");
  EXPECT_EQ(TypeFromContentType("text/plain"), "");
  struct Case {
    std::string prefix;
    std::string_view want;
  } cases[] = {
      {"#EXTM3U\n#EXTINF", "hls"},
      {"\xEF\xBB\xBF\r\n #EXTM3U", "hls"},
      {"<?xml version=\"1.0\"?>\n<MPD xmlns=\"urn\">", "dash"},
      {"\xEF\xBB\xBF<?xml?><!-- a -->\n<dash:MPD>", "dash"},
      {"<MPDX>", ""},
      {"<html><MPD>", ""},
      {"#EXT", ""},
      {"\x47\x40\x11", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(TypeFromPrefix(c.prefix), c.want) << c.prefix;
}

}  // namespace
}  // namespace corvida::download::manifest
