// Streams as real servers publish them, downloaded through the segment client
// from the test origin and judged by bytes and by ffprobe: DASH without
// timelines, segment lists, single files, BaseURLs at every level and several
// periods; HLS byte ranges, map changes, key rotation with discontinuities,
// signed segment queries; DRM refused; playlists behind telling-less URLs.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "core/records/client_codes.h"
#include "download/manifest/http.h"
#include "download/manifest/manifest.h"
#include "download/segment/client.h"
#include "platform/subprocess.h"
#include "support/origin_server.h"
#include "support/temp_dir.h"
#include "test_util.h"

namespace corvida::download {
namespace {
namespace fs = std::filesystem;
using manifest::Manifest;

// Returns "" on success, so a test expecting a code also fails when the download unexpectedly
// succeeds. An error that carries no JSError comes back as its text in angle brackets, which
// matches no real code but shows up in the assertion message.
std::string ClientCode(const Status& st) {
  if (st) return "";
  const JSError* js = st.error().FindJS();
  return js ? js->ClientCode : "<no JSError: " + st.error().Text() + ">";
}

// Both tools are needed: ffmpeg encodes the fixtures in F(), and ffprobe measures the results in
// ProbeDuration().
bool HaveFFmpeg() { return platform::LookPath("ffmpeg") && platform::LookPath("ffprobe"); }

// Small real media made once: MPEG-TS segments (4 × 2 s) and two fragmented
// MP4 encodings (A: 160x120, 3 × 2 s; B: 320x240, 2 × 2 s).
struct Fixtures {
  // The folder ffmpeg writes into. F() reads its files into the strings below, so tests serve and
  // compare bytes from memory.
  testing::TempDir dir;
  std::vector<std::string> ts;
  std::string initA, initB;
  std::vector<std::string> a, b;
  // The first thing that went wrong while the fixtures were made, or "" if nothing did. SetUp()
  // fails each test with this text instead of letting it run on missing media.
  std::string error;

  // The init section has to come first, because the fragments cannot be decoded without it. This
  // concatenation is also the exact output expected from the tests that serve encoding A in
  // pieces.
  std::string AllA() const { return initA + a[0] + a[1] + a[2]; }
  std::string AllTS() const { return ts[0] + ts[1] + ts[2] + ts[3]; }
};

Status Tool(const fs::path& cwd, std::vector<std::string> argv) {
  auto r = platform::Run(Context::Background(), {.argv = std::move(argv), .cwd = cwd});
  // There are two kinds of failure: the process could not be run at all (r holds the error), or it
  // ran and exited badly, in which case its stderr becomes the message. That text is passed as an
  // argument to "{}", so braces in it are not read as format fields.
  if (!r) return Fail(r.error());
  if (!r->status.ok()) return Failf("{}", r->err);
  return {};
}

const Fixtures& F() {
  // The static initialiser runs once per process, on the first call, so the encodings are shared
  // by all tests. The object is never deleted, which keeps the returned reference valid until the
  // process ends. Failures are stored in `error` rather than thrown.
  static Fixtures* fixtures = [] {
    auto* f = new Fixtures;
    const fs::path d = f->dir.path();
    const std::vector<std::string> src = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i"};
    auto run = [&](std::vector<std::string> args) {
      // `src` ends with "-i", so the first element of `args` must be the lavfi source; the options
      // after it apply to the output. The relative output names land in `d` because Tool() runs
      // ffmpeg there.
      std::vector<std::string> argv = src;
      argv.insert(argv.end(), args.begin(), args.end());
      // A failed run does not stop the later ones, but only the first message is kept, since later
      // errors may just follow from it.
      if (auto st = Tool(d, argv); !st && f->error.empty()) f->error = st.error().Text();
    };
    // HLS segments are cut at key frames. At 10 frames a second, "-g 10" puts one at least every
    // second, so a cut every 2 s is possible and 8 s give t0 to t3. The list size 0 keeps every
    // segment in the playlist.
    run({"testsrc2=size=160x120:rate=10", "-t", "8", "-c:v", "libx264", "-g", "10", "-f", "hls", "-hls_time", "2",
         "-hls_list_size", "0", "-hls_segment_filename", "t%d.ts", "t.m3u8"});
    // With fmp4 segments the init section goes to a file of its own, and 6 s in 2 s pieces give a0
    // to a2.
    run({"testsrc2=size=160x120:rate=10", "-t", "6", "-c:v", "libx264", "-g", "10", "-f", "hls", "-hls_time", "2",
         "-hls_list_size", "0", "-hls_segment_type", "fmp4", "-hls_fmp4_init_filename", "initA.mp4",
         "-hls_segment_filename", "a%d.m4s", "a.m3u8"});
    // The other picture size gives B an init section that differs from A's, so a test can tell
    // when the wrong one was written. 4 s in 2 s pieces give b0 and b1.
    run({"testsrc2=size=320x240:rate=10", "-t", "4", "-c:v", "libx264", "-g", "10", "-f", "hls", "-hls_time", "2",
         "-hls_list_size", "0", "-hls_segment_type", "fmp4", "-hls_fmp4_init_filename", "initB.mp4",
         "-hls_segment_filename", "b%d.m4s", "b.m3u8"});
    // The loop bounds repeat the lengths encoded above (8/2, 6/2 and 4/2 segments). Changing a
    // "-t" value means changing these, and the indices used in AllA(), AllTS() and the tests.
    for (int i = 0; i < 4; ++i) f->ts.push_back(testing::ReadFile(d / ("t" + std::to_string(i) + ".ts")));
    for (int i = 0; i < 3; ++i) f->a.push_back(testing::ReadFile(d / ("a" + std::to_string(i) + ".m4s")));
    for (int i = 0; i < 2; ++i) f->b.push_back(testing::ReadFile(d / ("b" + std::to_string(i) + ".m4s")));
    f->initA = testing::ReadFile(d / "initA.mp4");
    f->initB = testing::ReadFile(d / "initB.mp4");
    for (const auto* v : {&f->ts, &f->a, &f->b}) {
      for (const std::string& s : *v) {
        // An empty string stands for a file ffmpeg did not write, for instance because it cut
        // fewer segments than expected. An earlier ffmpeg error takes precedence, as it explains
        // more.
        if (s.empty() && f->error.empty()) f->error = "a fixture segment is missing";
      }
    }
    if ((f->initA.empty() || f->initB.empty()) && f->error.empty()) f->error = "an init section is missing";
    return f;
  }();
  return *fixtures;
}

// Gives -1 when ffprobe fails or prints something that is not a number, so that the EXPECT_NEAR in
// the callers fails instead of an exception ending the test.
double ProbeDuration(const fs::path& p) {
  auto r = platform::Run(Context::Background(), {.argv = {"ffprobe", "-v", "error", "-show_entries", "format=duration",
                                                          "-of", "default=nw=1:nk=1", p.string()}});
  if (!r || !r->status.ok()) return -1;
  try {
    // The output format leaves out section wrappers and key names, so the output is the bare
    // number. stod throws on text such as "N/A", which the catch turns into -1.
    return std::stod(r->out);
  } catch (...) {
    return -1;
  }
}

// "bytes=<a>-<b>" of consecutive pieces of the given sizes.
std::vector<std::string> RangesOf(const std::vector<size_t>& sizes) {
  std::vector<std::string> out;
  size_t at = 0;
  for (size_t n : sizes) {
    // The last byte of an HTTP range is inclusive, hence the -1: sizes {100, 50} give "bytes=0-99"
    // and "bytes=100-149". Sizes must not be 0, because the unsigned end would then fall before
    // the start or wrap around.
    out.push_back(fmt::format("bytes={}-{}", at, at + n - 1));
    at += n;
  }
  return out;
}

// Takes a copy, so the caller's list keeps its order. Range lists are compared sorted because the
// order in which segments are requested is not what these tests check. The order is textual, not
// numeric, which is enough when both sides go through here.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

class WildStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This check has to come before F(), which runs ffmpeg. Without the tools the tests count as
    // skipped, not failed.
    if (!HaveFFmpeg()) GTEST_SKIP() << "ffmpeg not installed";
    ASSERT_TRUE(F().error.empty()) << F().error;
  }
  Status Download(const std::string& path, const std::string& out) {
    // No manifest is passed in, so the client works from the URL alone, playlist included. The
    // fixed hash names the work folder "h" under `tmp`, which the DRM test looks for afterwards.
    return client.Download(Context::Background(), origin.URL(path), tmp / out, {segment::WithURLHash("h")});
  }
  // gtest builds a new fixture object for each test, so request counts and files do not carry over
  // from one test to the next. Within a test they add up, which is why some loops below create an
  // origin of their own.
  testing::OriginServer origin;
  testing::TempDir tmp;
  segment::Client client;
};

std::string MPD(const std::string& period_attrs, const std::string& body, const std::string& mpd_extra = "") {
  // Wraps a body in a manifest with a single Period. A Period without a duration of its own lasts
  // the whole presentation, here 6 s, which for 2 s segments means three of them.
  return R"(<?xml version="1.0" encoding="utf-8"?>
<MPD xmlns="urn:mpeg:dash:schema:mpd:2011" type="static" mediaPresentationDuration="PT6.0S">)" +
         mpd_extra + "<Period " + period_attrs + ">" + body + "</Period></MPD>";
}

std::string VideoSet(const std::string& rep_attrs, const std::string& inner, const std::string& set_inner = "") {
  // `inner` goes inside the Representation, so addressing given there belongs to that
  // representation and is not inherited from the set.
  return R"(<AdaptationSet contentType="video" mimeType="video/mp4">)" + set_inner + "<Representation " + rep_attrs +
         ">" + inner + "</Representation></AdaptationSet>";
}

TEST_F(WildStreamTest, DashVariantsDownloadToPlayableFiles) {
  const Fixtures& f = F();
  // Every case below describes the same init section and three fragments in a different way, so
  // one expected output serves them all.
  const std::string all = f.AllA();
  struct Case {
    std::string name;
    std::string mpd;
    // The keys are the paths the client should arrive at after resolving BaseURLs and filling in
    // templates. A wrongly expanded name finds no file on the origin.
    std::map<std::string, std::string> files;  // served under /d
    std::vector<std::string> ranges;           // of /d/all.mp4 when byte ranges are expected
  };
  // Describes all.mp4 as four adjoining inclusive ranges. With an init section of 100 bytes and
  // fragments of 50, 60 and 70, they would be 0-99, 100-149, 150-209 and 210-279, the last ending
  // at all.size() - 1.
  const std::string ranges_list = fmt::format(
      R"(<BaseURL>all.mp4</BaseURL><SegmentList timescale="1000" duration="2000"><Initialization range="0-{}"/>)"
      R"(<SegmentURL mediaRange="{}-{}"/><SegmentURL mediaRange="{}-{}"/><SegmentURL mediaRange="{}-{}"/></SegmentList>)",
      f.initA.size() - 1, f.initA.size(), f.initA.size() + f.a[0].size() - 1, f.initA.size() + f.a[0].size(),
      f.initA.size() + f.a[0].size() + f.a[1].size() - 1, f.initA.size() + f.a[0].size() + f.a[1].size(),
      all.size() - 1);
  // Templates state no segment count, so it follows from the durations. In the first case
  // 2000000/1000000 is 2 s, and 6 s hold three segments, numbered 00001 to 00003. In the second,
  // 5.5 s / 2 s is 2.75, which has to round up to three, or the last fragment would be lost; "$$"
  // there stands for a literal "$". The SegmentBase case expects no ranges, as the file is taken
  // whole in one request.
  const Case cases[] = {
      {"duration template, $Number%05d$ from 1, $RepresentationID$",
       MPD(R"(id="0")", VideoSet(R"(id="v" codecs="avc1.64000a" bandwidth="100000" width="160" height="120")",
                                 R"(<SegmentTemplate timescale="1000000" duration="2000000" startNumber="1")"
                                 R"( initialization="init-$RepresentationID$.mp4" media="c-$RepresentationID$-$Number%05d$.m4s"/>)")),
       {{"/init-v.mp4", f.initA}, {"/c-v-00001.m4s", f.a[0]}, {"/c-v-00002.m4s", f.a[1]}, {"/c-v-00003.m4s", f.a[2]}},
       {}},
      {"duration template from 0, fractional period, $Bandwidth$ and $$",
       MPD(R"(duration="PT5.5S")",
           VideoSet(R"(id="v" bandwidth="300000" width="160" height="120")",
                    R"(<SegmentTemplate timescale="90000" duration="180000" startNumber="0")"
                    R"( initialization="i$$.mp4" media="$Bandwidth$/n$Number$.m4s"/>)")),
       {{"/i$.mp4", f.initA}, {"/300000/n0.m4s", f.a[0]}, {"/300000/n1.m4s", f.a[1]}, {"/300000/n2.m4s", f.a[2]}},
       {}},
      {"segment list with its initialisation",
       MPD("", VideoSet(R"(id="v" width="160" height="120")",
                        R"(<SegmentList timescale="10" duration="20"><Initialization sourceURL="l/initA.mp4"/>)"
                        R"(<SegmentURL media="l/a0.m4s"/><SegmentURL media="l/a1.m4s"/><SegmentURL media="l/a2.m4s"/></SegmentList>)")),
       {{"/l/initA.mp4", f.initA}, {"/l/a0.m4s", f.a[0]}, {"/l/a1.m4s", f.a[1]}, {"/l/a2.m4s", f.a[2]}},
       {}},
      {"BaseURL at period, adaptation set and representation level, template inherited from the set",
       MPD("", R"(<BaseURL>p/</BaseURL><AdaptationSet mimeType="video/mp4"><BaseURL>s/</BaseURL>)"
               R"(<SegmentTemplate timescale="1" duration="2" initialization="initA.mp4" media="a$Number$.m4s" startNumber="0"/>)"
               R"(<Representation id="v" codecs="avc1.64000a" width="160" height="120"><BaseURL>r/</BaseURL>)"
               R"(</Representation></AdaptationSet>)"),
       {{"/p/s/r/initA.mp4", f.initA}, {"/p/s/r/a0.m4s", f.a[0]}, {"/p/s/r/a1.m4s", f.a[1]}, {"/p/s/r/a2.m4s", f.a[2]}},
       {}},
      {"SegmentBase: one file", MPD("", VideoSet(R"(id="v" width="160" height="120")",
                                                 fmt::format(R"(<BaseURL>all.mp4</BaseURL><SegmentBase indexRange="{}-{}">)"
                                                             R"(<Initialization range="0-{}"/></SegmentBase>)",
                                                             f.initA.size(), f.initA.size() + 10, f.initA.size() - 1))),
       {{"/all.mp4", all}}, {}},
      {"segment list of byte ranges of one file",
       MPD("", VideoSet(R"(id="v" width="160" height="120")", ranges_list)),
       {{"/all.mp4", all}},
       RangesOf({f.initA.size(), f.a[0].size(), f.a[1].size(), f.a[2].size()})},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new origin for each case starts the request counts and range lists at zero.
    testing::OriginServer o;
    // `n` is incremented here, before the output is named, so the first case serves from /d0 and
    // writes 1.mp4.
    const std::string dir = "/d" + std::to_string(n++);
    o.SetFile(dir + "/x.mpd", c.mpd, "application/dash+xml");
    for (const auto& [path, body] : c.files) o.SetFile(dir + path, body);
    const fs::path out = tmp / (std::to_string(n) + ".mp4");
    auto st = client.Download(Context::Background(), o.URL(dir + "/x.mpd"), out, {segment::WithURLHash("h")});
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(testing::ReadFile(out), all);
    // The byte comparison proves the assembly; this adds that the result is a playable file of
    // three 2 s fragments.
    EXPECT_NEAR(ProbeDuration(out), 6.0, 0.3);
    if (!c.ranges.empty()) {
      EXPECT_EQ(Sorted(o.Ranges(dir + "/all.mp4")), Sorted(c.ranges));
    }
    // Files are fetched once each, except in the byte range case, where the only file, all.mp4, is
    // asked for four times: the init section and three fragments.
    for (const auto& [path, body] : c.files) EXPECT_EQ(o.RequestCount(dir + path), c.ranges.empty() ? 1 : 4) << path;
  }
}

TEST_F(WildStreamTest, DashPeriodsConcatenate) {
  const Fixtures& f = F();
  // The second period names its representation differently: it is matched by kind.
  const std::string mpd = R"(<MPD xmlns="urn:mpeg:dash:schema:mpd:2011" type="static" mediaPresentationDuration="PT10S">)"
                          R"(<Period id="p1" duration="PT6S"><AdaptationSet contentType="video">)"
                          R"(<Representation id="v" width="160" height="120" bandwidth="1">)"
                          R"(<SegmentTemplate duration="2" initialization="initA.mp4" media="a$Number$.m4s" startNumber="0"/>)"
                          R"(</Representation></AdaptationSet></Period>)"
                          R"(<Period id="p2"><AdaptationSet contentType="video">)"
                          R"(<Representation id="w" width="320" height="240" bandwidth="1">)"
                          R"(<SegmentTemplate duration="2" initialization="initB.mp4" media="b$Number$.m4s" startNumber="0"/>)"
                          R"(</Representation></AdaptationSet></Period></MPD>)";
  // The second Period has no duration and gets what is left of the presentation: 10 - 6 = 4 s, so
  // two segments of 2 s. The templates give no timescale, which then defaults to 1, so
  // duration="2" means seconds.
  origin.SetFile("/m/x.mpd", mpd);
  origin.SetFile("/m/initA.mp4", f.initA);
  origin.SetFile("/m/initB.mp4", f.initB);
  for (int i = 0; i < 3; ++i) origin.SetFile("/m/a" + std::to_string(i) + ".m4s", f.a[i]);
  for (int i = 0; i < 2; ++i) origin.SetFile("/m/b" + std::to_string(i) + ".m4s", f.b[i]);

  auto m = manifest::Parse(Context::Background(), origin.URL("/m/x.mpd"), {});
  ASSERT_TRUE(m) << m.error().Text();
  // The first init section is not among the six. Only one that is needed in the middle of the
  // stream becomes a segment, so that it is written at its place.
  ASSERT_EQ(m->Segments.size(), 6u);  // a0 a1 a2, initB, b0 b1
  EXPECT_EQ(m->Segments[3].URI, origin.URL("/m/initB.mp4"));
  // An init section plays for no time. With 0 here the total below stays 3 × 2 + 2 × 2 = 10 s.
  EXPECT_EQ(m->Segments[3].Duration, 0);
  // Done is compared as a handle, not by the flag's value. If initB shared the one of a2,
  // finishing a2 would mark initB as finished too, and its bytes would be left out.
  EXPECT_NE(m->Segments[3].Done, m->Segments[2].Done);
  EXPECT_DOUBLE_EQ(m->TotalDuration(), 10.0);

  auto st = Download("/m/x.mpd", "p.mp4");
  ASSERT_TRUE(st) << st.error().Text();
  // initB has to stand directly before b0: the B fragments cannot be decoded with initA, as the
  // picture size differs.
  EXPECT_EQ(testing::ReadFile(tmp / "p.mp4"), f.AllA() + f.initB + f.b[0] + f.b[1]);
}

TEST_F(WildStreamTest, DrmIsRefusedAndLeavesNothing) {
  struct Case {
    std::string name;
    std::string path;
    std::string body;
  } cases[] = {
      {"DASH, adaptation set", "/x.mpd",
       MPD("", R"(<AdaptationSet contentType="video"><ContentProtection schemeIdUri="urn:mpeg:dash:mp4protection:2011" value="cenc"/>)"
               R"(<Representation id="v" width="2" height="2"><SegmentTemplate duration="2" media="s$Number$.m4s"/></Representation></AdaptationSet>)")},
      {"DASH, representation", "/x.mpd",
       MPD("", VideoSet(R"(id="v" width="2" height="2")",
                        R"(<ContentProtection schemeIdUri="urn:uuid:edef8ba9-79d6-4ace-a3c8-27dcd51d21ed"/>)"
                        R"(<SegmentTemplate duration="2" media="s$Number$.m4s"/>)"))},
      {"HLS SAMPLE-AES", "/x.m3u8", "#EXTM3U\n#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"skd://k\"\n#EXTINF:2,\ns1.ts\n#EXT-X-ENDLIST\n"},
      {"HLS SAMPLE-AES-CTR", "/x.m3u8",
       "#EXTM3U\n#EXTINF:2,\ns1.ts\n#EXT-X-KEY:METHOD=SAMPLE-AES-CTR,URI=\"k\"\n#EXTINF:2,\ns2.ts\n#EXT-X-ENDLIST\n"},
      {"HLS AES-128 with a DRM key format", "/x.m3u8",
       "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"skd://k\",KEYFORMAT=\"com.apple.streamingkeydelivery\"\n"
       "#EXTINF:2,\ns1.ts\n#EXT-X-ENDLIST\n"},
      {"HLS unknown method", "/x.m3u8", "#EXTM3U\n#EXT-X-KEY:METHOD=FUTURE-X\n#EXTINF:2,\ns1.ts\n#EXT-X-ENDLIST\n"},
      {"HLS master of a protected variant", "/master.m3u8",
       "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1,RESOLUTION=2x2\nx.m3u8\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.path == "/master.m3u8") {
      // The master names no protection itself, so the refusal must come from reading its variant.
      // The preceding cases have overwritten /x.m3u8, so the SAMPLE-AES playlist is put back. The
      // index 2 depends on the order of `cases`.
      origin.SetFile("/x.m3u8", cases[2].body);
    }
    origin.SetFile(c.path, c.body);
    auto st = Download(c.path, "drm.mp4");
    EXPECT_EQ(ClientCode(st), "drmProtectedError");
    // Checks the output, the work folder and then the whole temporary folder, so a leftover under
    // some other name is noticed as well.
    EXPECT_FALSE(fs::exists(tmp / "drm.mp4"));
    EXPECT_FALSE(fs::exists(tmp / "h"));
    EXPECT_TRUE(fs::is_empty(tmp.path()));
  }
  // The origin is shared by all cases, so this covers every one of them. It includes s1.ts of the
  // SAMPLE-AES-CTR playlist, which comes before the key line and is itself clear: one protected
  // segment refuses the whole stream before any media is requested.
  EXPECT_EQ(origin.RequestCount("/s1.ts") + origin.RequestCount("/s2.ts") + origin.RequestCount("/s1.m4s"), 0);
}

TEST_F(WildStreamTest, HlsByteRangesAreFetchedOnceAndNotDuplicated) {
  const Fixtures& f = F();
  const std::string single = f.AllTS();
  const std::vector<size_t> sizes = {f.ts[0].size(), f.ts[1].size(), f.ts[2].size(), f.ts[3].size()};
  // Builds a playlist that cuts single.ts into the four original segments. It starts with a UTF-8
  // byte order mark, which must not hide the #EXTM3U tag.
  auto playlist = [&](bool every_offset, const std::string& eol, const std::string& extra) {
    std::string s = "\xEF\xBB\xBF#EXTM3U" + eol + "#EXT-X-VERSION:4" + eol + "#EXT-X-TARGETDURATION:2" + eol;
    size_t at = 0;
    for (size_t i = 0; i < sizes.size(); ++i) {
      s += extra + "#EXTINF:2.0," + eol;
      s += "#EXT-X-BYTERANGE:" + std::to_string(sizes[i]);
      // A range without "@" begins where the previous one of the same file ended. For sizes 100
      // and 200, "100@0" followed by a plain "200" means bytes 0-99 and 100-299. The first range
      // has nothing before it and always states its offset.
      if (every_offset || i == 0) s += "@" + std::to_string(at);
      s += eol + "single.ts" + eol;
      at += sizes[i];
    }
    return s + "#EXT-X-ENDLIST" + eol;
  };
  struct Case {
    std::string name;
    std::string playlist;
  } cases[] = {
      {"offsets", playlist(true, "\n", "")},
      {"continuing ranges, CRLF, BOM, program date-times", playlist(false, "\r\n", "#EXT-X-PROGRAM-DATE-TIME:2024-01-01T00:00:00.000Z\r\n")},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::OriginServer o;
    o.SetFile("/b/list.m3u8", c.playlist);
    o.SetFile("/b/single.ts", single, "video/mp2t");
    const fs::path out = tmp / ("r" + std::to_string(n++) + ".ts");
    auto st = client.Download(Context::Background(), o.URL("/b/list.m3u8"), out, {segment::WithURLHash("h")});
    ASSERT_TRUE(st) << st.error().Text();
    // If the ranges were ignored, each of the four entries would bring the entire file and the
    // output would hold it four times.
    EXPECT_EQ(testing::ReadFile(out), single);
    EXPECT_EQ(Sorted(o.Ranges("/b/single.ts")), Sorted(RangesOf(sizes)));
    EXPECT_NEAR(ProbeDuration(out), 8.0, 0.5);
  }

  // The map's BYTERANGE: the initialisation section is a range of the same file.
  const std::string all = f.AllA();
  // Only the map states an offset. The first media range has none and is expected to continue at
  // the end of the map's range, so for an init section of 100 bytes a0 starts at byte 100.
  std::string fm = fmt::format("#EXTM3U\n#EXT-X-MAP:URI=\"all.mp4\",BYTERANGE=\"{}@0\"\n", f.initA.size());
  for (const std::string& seg : f.a) fm += fmt::format("#EXTINF:2,\n#EXT-X-BYTERANGE:{}\nall.mp4\n", seg.size());
  fm += "#EXT-X-ENDLIST\n";
  origin.SetFile("/f/list.m3u8", fm);
  origin.SetFile("/f/all.mp4", all);
  auto st = Download("/f/list.m3u8", "fm.mp4");
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(testing::ReadFile(tmp / "fm.mp4"), all);
  EXPECT_EQ(Sorted(origin.Ranges("/f/all.mp4")), Sorted(RangesOf({f.initA.size(), f.a[0].size(), f.a[1].size(), f.a[2].size()})));
  EXPECT_NEAR(ProbeDuration(tmp / "fm.mp4"), 6.0, 0.3);

  // Encrypted byte ranges are refused plainly rather than fetched wrong.
  origin.SetFile("/e/list.m3u8", "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"k\"\n#EXTINF:2,\n#EXT-X-BYTERANGE:16@0\ns.ts\n#EXT-X-ENDLIST\n");
  // This test puts neither the key nor s.ts on the origin, and parsing alone has to fail. Checking
  // the message tells this refusal from a failure to fetch one of them.
  auto enc = manifest::Parse(Context::Background(), origin.URL("/e/list.m3u8"), {});
  ASSERT_FALSE(enc);
  EXPECT_NE(enc.error().Text().find("encrypted byte ranges are not supported"), std::string::npos) << enc.error().Text();
}

TEST_F(WildStreamTest, HlsMapChangePutsEachInitBeforeItsSegments) {
  const Fixtures& f = F();
  origin.SetFile("/c/list.m3u8",
                 "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-MAP:URI=\"initA.mp4\"\n#EXTINF:2,\na0.m4s\n#EXTINF:2,\na1.m4s\n"
                 "#EXT-X-DISCONTINUITY\n#EXT-X-MAP:URI=\"initB.mp4\"\n#EXTINF:2,\nb0.m4s\n#EXTINF:2,\nb1.m4s\n#EXT-X-ENDLIST\n");
  origin.SetFile("/c/initA.mp4", f.initA);
  origin.SetFile("/c/initB.mp4", f.initB);
  origin.SetFile("/c/a0.m4s", f.a[0]);
  origin.SetFile("/c/a1.m4s", f.a[1]);
  origin.SetFile("/c/b0.m4s", f.b[0]);
  origin.SetFile("/c/b1.m4s", f.b[1]);
  auto m = manifest::Parse(Context::Background(), origin.URL("/c/list.m3u8"), {});
  ASSERT_TRUE(m) << m.error().Text();
  // The first map becomes InitSegment, and its URI is kept as the playlist writes it, relative.
  ASSERT_TRUE(m->InitSegment);
  EXPECT_EQ(m->InitSegment->URI, "initA.mp4");
  // Two A segments, the second map as a segment of its own, and two B segments.
  ASSERT_EQ(m->Segments.size(), 5u);
  EXPECT_EQ(m->Segments[2].URI, "initB.mp4");
  // Done is a handle that must be set even though nothing is finished yet, and it must not be the
  // one InitSegment holds, or writing initA would count initB as written.
  EXPECT_TRUE(m->Segments[2].Done);
  EXPECT_NE(m->Segments[2].Done, m->InitSegment->Done);
  // Four segments of 2 s; the inserted init section adds nothing.
  EXPECT_DOUBLE_EQ(m->TotalDuration(), 8.0);

  auto st = Download("/c/list.m3u8", "c.mp4");
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(testing::ReadFile(tmp / "c.mp4"), f.initA + f.a[0] + f.a[1] + f.initB + f.b[0] + f.b[1]);
  // One map applies to several segments, yet it is fetched and written only once.
  EXPECT_EQ(origin.RequestCount("/c/initA.mp4"), 1);
  EXPECT_EQ(origin.RequestCount("/c/initB.mp4"), 1);
}

TEST_F(WildStreamTest, KeyRotationAndDiscontinuityDecryptEachSegmentWithItsKey) {
  const Fixtures& f = F();
  // AES-128 takes keys of exactly 16 bytes, and the key files hold them raw.
  const std::string k1 = "0123456789abcdef", k2 = "fedcba9876543210";
  // The same 16 bytes as the IV attribute of the second key line below, which ends in 2A.
  const std::string iv2 = std::string(15, '\0') + "\x2a";
  // Without an IV attribute the IV is the media sequence number (here 7, 8).
  auto seq_iv = [](int n) { return std::string(15, '\0') + static_cast<char>(n); };
  origin.SetFile("/k/1.key", k1);
  origin.SetFile("/k/2.key", k2);
  // The sequence numbers come from #EXT-X-MEDIA-SEQUENCE:7, so s0 uses 7 and s1 uses 8. Counting
  // from 0 instead would garble the first block of each segment.
  origin.SetFile("/k/s0.ts", testutil::EncryptAES128(f.ts[0], k1, seq_iv(7)));
  origin.SetFile("/k/s1.ts", testutil::EncryptAES128(f.ts[1], k1, seq_iv(8)));
  origin.SetFile("/k/s2.ts", testutil::EncryptAES128(f.ts[2], k2, iv2));
  // Served unencrypted, because METHOD=NONE ends the encryption before s3. Decrypting it with the
  // previous key would destroy it.
  origin.SetFile("/k/s3.ts", f.ts[3]);
  origin.SetFile("/k/list.m3u8",
                 "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:7\n"
                 "#EXT-X-KEY:METHOD=AES-128,URI=\"1.key\"\n#EXTINF:2,\ns0.ts\n#EXTINF:2,\ns1.ts\n"
                 "#EXT-X-DISCONTINUITY\n#EXT-X-KEY:METHOD=AES-128,URI=\"2.key\",IV=0x0000000000000000000000000000002A\n"
                 "#EXTINF:2,\ns2.ts\n#EXT-X-KEY:METHOD=NONE\n#EXTINF:2,\ns3.ts\n#EXT-X-ENDLIST\n");
  // The fixture itself: each ciphertext opens with its own key and IV.
  EXPECT_EQ(testutil::DecryptAES128(testutil::EncryptAES128(f.ts[0], k1, seq_iv(7)), k1, seq_iv(7)), f.ts[0]);
  // If these round trips hold and the download still differs, the fault lies in the client and not
  // in the encryption helper.
  EXPECT_EQ(testutil::DecryptAES128(testutil::EncryptAES128(f.ts[2], k2, iv2), k2, iv2), f.ts[2]);
  auto st = Download("/k/list.m3u8", "k.ts");
  ASSERT_TRUE(st) << st.error().Text();
  // Each encrypted segment was padded on its own, so equality also requires the padding to be
  // removed at every segment's end and not just at the stream's.
  EXPECT_EQ(testing::ReadFile(tmp / "k.ts"), f.AllTS());
  EXPECT_NEAR(ProbeDuration(tmp / "k.ts"), 8.0, 0.5);
  // Key 1 serves both s0 and s1 but is requested once.
  EXPECT_EQ(origin.RequestCount("/k/1.key"), 1);
  EXPECT_EQ(origin.RequestCount("/k/2.key"), 1);
}

TEST_F(WildStreamTest, SignedSegmentQueriesAreKept) {
  const Fixtures& f = F();
  const std::string key = "0123456789abcdef", iv(16, '\0');
  for (int i = 0; i < 4; ++i) origin.SetFile("/s/seg" + std::to_string(i) + ".ts", testutil::EncryptAES128(f.ts[i], key, iv));
  origin.SetFile("/s/k.key", key);
  // Covers a relative URI with its own query, a relative one without, an absolute one and a
  // root-relative one. The key's query contains "~", which must reach the server as it is, since
  // re-encoding would change a signed string.
  origin.SetFile("/s/list.m3u8", "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"k.key?kt=Sig~1\",IV=0x00000000000000000000000000000000\n"
                                 "#EXTINF:2,\nseg0.ts?sig=a0&exp=9\n#EXTINF:2,\nseg1.ts\n#EXTINF:2,\n" +
                                     origin.URL("/s/seg2.ts?sig=abs") + "\n#EXTINF:2,\n/s/seg3.ts?sig=root\n#EXT-X-ENDLIST\n");
  auto st = Download("/s/list.m3u8?token=pl", "s.ts");
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(testing::ReadFile(tmp / "s.ts"), f.AllTS());
  std::vector<std::string> targets;
  // The files are registered by path alone and are served whatever the query is, so a successful
  // download proves nothing about signatures. The recorded targets do.
  for (const auto& r : origin.Requests()) targets.push_back(r.target);
  // Only seg1, which has no query, takes over the playlist's token. The others keep their own
  // unchanged, with no token appended.
  for (const char* want : {"/s/seg0.ts?sig=a0&exp=9", "/s/seg1.ts?token=pl", "/s/seg2.ts?sig=abs", "/s/seg3.ts?sig=root",
                           "/s/k.key?kt=Sig~1"}) {
    EXPECT_NE(std::find(targets.begin(), targets.end(), want), targets.end()) << want;
  }
}

TEST_F(WildStreamTest, MasterNeverTakesSubtitlesOrKeyFrameOnlyPlaylistsAsMedia) {
  const std::string media = "#EXTM3U\n#EXTINF:2,\nv0.ts\n#EXT-X-ENDLIST\n";
  origin.SetFile("/h/v.m3u8", media);
  // Its entry in the master advertises the best resolution and bandwidth of the ordinary variants.
  // That it holds key frames only is stated just here, so the playlist itself has to be read
  // before it can be ruled out.
  origin.SetFile("/h/big.m3u8", "#EXTM3U\n#EXT-X-I-FRAMES-ONLY\n#EXTINF:2,\n#EXT-X-BYTERANGE:100@0\nbig.ts\n#EXT-X-ENDLIST\n");
  origin.SetFile("/h/en.m3u8", "#EXTM3U\n#EXTINF:2,\nen0.aac\n#EXT-X-ENDLIST\n");
  origin.SetFile("/h/subs.m3u8", "#EXTM3U\n#EXTINF:2,\nsub0.vtt\n#EXT-X-ENDLIST\n");
  // The traps come before the right entries. A subtitle rendition shares the group name "aud" and
  // is listed first, so looking up audio by group alone would pick it. The I-frame entry has the
  // highest resolution of all, so choosing by size without regard to the tag would pick that.
  const std::string renditions =
      "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"aud\",NAME=\"s\",DEFAULT=YES,AUTOSELECT=YES,URI=\"subs.m3u8\"\n"
      "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"subs\",NAME=\"s\",DEFAULT=YES,URI=\"subs.m3u8\"\n"
      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"en\",DEFAULT=YES,URI=\"en.m3u8\"\n"
      "#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=1,RESOLUTION=3840x2160,URI=\"iframe.m3u8\"\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=9,RESOLUTION=1920x1080\nbig.m3u8\n";
  struct Case {
    std::string variant_groups;
    std::string want_audio;  // "" for none
  } cases[] = {
      {"AUDIO=\"aud\",SUBTITLES=\"subs\"", "/h/en.m3u8"},
      {"SUBTITLES=\"subs\"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variant_groups);
    // Each case replaces the master under the same path; the playlists it refers to stay as they
    // are.
    origin.SetFile("/h/master.m3u8", "#EXTM3U\n" + renditions + "#EXT-X-STREAM-INF:BANDWIDTH=1,RESOLUTION=640x360," +
                                         c.variant_groups + "\nv.m3u8\n");
    auto m = manifest::Parse(Context::Background(), origin.URL("/h/master.m3u8"), {});
    ASSERT_TRUE(m) << m.error().Text();
    // The modest 640x360 variant must win over big.m3u8, which offers 1920x1080.
    EXPECT_EQ(m->BaseURL, origin.URL("/h/v.m3u8"));
    std::vector<std::string> audio;
    for (const Manifest& e : m->ExtMedias) {
      if (e.MediaType == "audio") audio.push_back(e.BaseURL);
      // Subtitles may be listed among the external media, but then only under their own kind.
      // Their absence is not an error here.
      if (e.BaseURL == origin.URL("/h/subs.m3u8")) {
        EXPECT_EQ(e.MediaType, "subtitle");
      }
    }
    // Comparing whole lists also catches an extra audio track. The second variant names no AUDIO
    // group, so en.m3u8 must not be attached merely because the master contains it.
    EXPECT_EQ(audio, c.want_audio.empty() ? std::vector<std::string>{} : std::vector<std::string>{origin.URL(c.want_audio)});
  }
  // iframe.m3u8 is not on the origin either; the count shows that it was not even tried.
  EXPECT_EQ(origin.RequestCount("/h/iframe.m3u8"), 0);
}

TEST_F(WildStreamTest, PlaylistsAreRecognisedWithoutATellingExtension) {
  const std::string hls = "#EXTM3U\n#EXTINF:2,\nx0.ts\n#EXT-X-ENDLIST\n";
  // The byte order mark, the blanks and the comment stand before the MPD element, so looking at
  // the very first characters for it is not enough.
  const std::string mpd = "\xEF\xBB\xBF  <?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- packager -->\n" +
                          MPD("", VideoSet(R"(id="v" width="2" height="2")",
                                           R"(<SegmentTemplate duration="2" media="s$Number$.m4s"/>)"));
  // Three MiB, far more than a playlist needs, so it stands for media that should not be fetched
  // just to learn its type.
  const std::string binary = "\x47" + testing::PatternBytes(3 * 1024 * 1024);
  // A playlist content type is expected to settle the matter, while general ones such as
  // application/octet-stream and text/plain leave it to the body. The last case is the reverse:
  // the body begins with #EXTM3U, but video/mp4 must prevail.
  struct Case {
    std::string content_type;
    std::string body;
    bool no_length;
    std::string want;
  } cases[] = {
      {"application/vnd.apple.mpegurl", hls, false, "hls"},
      {"application/x-mpegURL; charset=utf-8", hls, false, "hls"},
      {"audio/mpegurl", hls, false, "hls"},
      {"application/dash+xml", mpd, false, "dash"},
      {"application/octet-stream", hls, false, "hls"},
      {"text/plain", "\xEF\xBB\xBF" + hls, false, "hls"},
      {"application/octet-stream", mpd, false, "dash"},
      {"application/octet-stream", hls, true, "hls"},  // a playlist sent without a length
      {"application/octet-stream", binary, false, "http"},
      {"video/mp4", "#EXTM3U but really a video", false, "http"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Several cases share a content type, so the start of the body is added to tell them apart.
    // Twelve characters also keep the 3 MiB body out of the message.
    SCOPED_TRACE(c.content_type + " " + c.body.substr(0, 12));
    const std::string path = "/play" + std::to_string(n++);
    origin.SetFile(path, c.body, c.content_type);
    // The reply then states no size at all, neither as a length nor through a partial answer, and
    // the playlist must still be recognised.
    if (c.no_length) origin.SetFault(path, {.ignore_range = true, .no_length = true});
    auto m = manifest::Parse(Context::Background(), origin.URL(path), {});
    ASSERT_TRUE(m) << m.error().Text();
    EXPECT_EQ(m->Type, c.want);
    // A media body is never read to decide: the probe alone.
    if (c.want == "http") {
      // Checked for plain files only; a playlist may be requested again to be read in full.
      EXPECT_EQ(origin.RequestCount(path), 1);
    }
  }
}

}  // namespace
}  // namespace corvida::download
