#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/records/enums.h"
#include "extract/ytdlp/yt_dlp_parse.h"

namespace corvida::extract::ytdlp {
namespace {

using nlohmann::json;

YtDlpResult Doc(const json& j) {
  auto r = DecodeResult(j.dump());
  EXPECT_TRUE(r.has_value());
  return r.value_or(YtDlpResult{});
}

json VideoOnly(const char* id, const char* note, const char* vcodec, const char* url) {
  return {{"format_id", id}, {"format_note", note}, {"vcodec", vcodec},   {"acodec", "none"},
          {"url", url},      {"protocol", "https"}, {"video_ext", "mp4"}, {"audio_ext", "none"}};
}

json AudioOnly(const char* id, const char* acodec, const char* ext, const char* url, const char* language = "",
               const char* note = "") {
  return {{"format_id", id},     {"format_note", note}, {"vcodec", "none"}, {"acodec", acodec},
          {"audio_ext", ext},    {"video_ext", "none"}, {"url", url},       {"protocol", "https"},
          {"language", language}};
}

TEST(YtDlpParse, PairsVideoOnlyFormatsWithAudioOfTheSameContainer) {
  json formats = json::array({
      VideoOnly("137", "1080p", "avc1.640028", "https://v/1080-avc"),
      VideoOnly("248", "1080p", "vp9", "https://v/1080-vp9"),
      {{"format_id", "22"},
       {"format_note", "720p"},
       {"vcodec", "avc1.64001F"},
       {"acodec", "mp4a.40.2"},
       {"url", "https://v/720"},
       {"protocol", "https"},
       {"video_ext", "mp4"},
       {"audio_ext", "none"}},
      AudioOnly("251", "opus", "webm", "https://a/opus"),
      AudioOnly("140", "mp4a.40.2", "m4a", "https://a/m4a"),
      {{"format_id", "sb0"}, {"format_note", "storyboard"}, {"video_ext", "none"}, {"audio_ext", "none"},
       {"url", "https://sb"}},
  });
  auto post = ParsePost(Doc({{"id", "x"}, {"formats", formats}, {"thumbnail", "https://t.jpg"}, {"duration", 12.5}}));
  ASSERT_TRUE(post);
  ASSERT_EQ(post->Medias.size(), 2u);
  const auto& video = post->Medias[0];
  EXPECT_EQ(video.MediaType, "video");
  EXPECT_EQ(video.ResourceURL, "https://v/720");  // the first variant without separate audio
  EXPECT_EQ(video.PreviewURL, "https://t.jpg");
  EXPECT_EQ(video.Duration, 12.5);
  ASSERT_EQ(video.Variants.size(), 2u);
  EXPECT_EQ(video.Variants[0].Quality, 1080);
  EXPECT_EQ(video.Variants[0].QualityLabel, "1080p");
  EXPECT_EQ(video.Variants[0].VideoURL, "https://v/1080-avc");
  EXPECT_EQ(video.Variants[0].VideoExt, "mp4");
  EXPECT_EQ(video.Variants[0].AudioURL, "https://a/m4a");
  EXPECT_EQ(video.Variants[0].AudioExt, "m4a");
  EXPECT_EQ(video.Variants[1].Quality, 720);
  EXPECT_EQ(video.Variants[1].AudioURL, "");
  for (const auto& v : video.Variants) EXPECT_NE(v.VideoURL, "https://sb");
  const auto& audio = post->Medias[1];
  EXPECT_EQ(audio.MediaType, "audio");
  EXPECT_EQ(audio.ResourceURL, "https://a/m4a");  // mp4a outranks opus
  EXPECT_TRUE(audio.Variants.empty());            // one language only
}

TEST(YtDlpParse, VideoOnlyFormatTakesAnotherContainersAudioWhenItsOwnIsMissing) {
  json formats = json::array({VideoOnly("248", "1080p", "vp9", "https://v/vp9"),
                              AudioOnly("140", "mp4a.40.2", "m4a", "https://a/m4a")});
  auto post = ParsePost(Doc({{"id", "x"}, {"formats", formats}}));
  ASSERT_TRUE(post);
  ASSERT_EQ(post->Medias[0].Variants.size(), 1u);
  EXPECT_EQ(post->Medias[0].Variants[0].VideoExt, "webm");
  EXPECT_EQ(post->Medias[0].Variants[0].AudioURL, "https://a/m4a");
}

TEST(YtDlpParse, HLSVariantsWithoutCodecsTakeTheMastersAudioRendition) {
  // As yt-dlp lists a master playlist whose variant names no CODECS but an
  // AUDIO group: the variant's codecs are unknown (null).
  json rendition = {{"format_id", "hls-group_aud-audio_1"}, {"vcodec", "none"}, {"acodec", nullptr},
                    {"protocol", "m3u8_native"}, {"video_ext", "none"}, {"audio_ext", "mp4"},
                    {"url", "https://h/audio/index.m3u8"}};
  json variant = {{"format_id", "hls-4228"}, {"vcodec", nullptr}, {"acodec", nullptr}, {"protocol", "m3u8_native"},
                  {"video_ext", "mp4"}, {"audio_ext", "none"}, {"height", 720}, {"width", 1280},
                  {"url", "https://h/video/index.m3u8"}};
  auto post = ParsePost(Doc({{"id", "x"}, {"formats", json::array({rendition, variant})}}));
  ASSERT_TRUE(post);
  ASSERT_FALSE(post->Medias.empty());
  ASSERT_EQ(post->Medias[0].Variants.size(), 1u);
  EXPECT_EQ(post->Medias[0].Variants[0].VideoURL, "https://h/video/index.m3u8");
  EXPECT_EQ(post->Medias[0].Variants[0].AudioURL, "https://h/audio/index.m3u8");

  // Without a rendition the same variant stays a muxed stream.
  post = ParsePost(Doc({{"id", "x"}, {"formats", json::array({variant})}}));
  ASSERT_TRUE(post);
  ASSERT_EQ(post->Medias.size(), 1u);
  EXPECT_EQ(post->Medias[0].ResourceURL, "https://h/video/index.m3u8");
  EXPECT_TRUE(post->Medias[0].Variants.empty() || post->Medias[0].Variants[0].AudioURL.empty());
}

TEST(YtDlpParse, OriginalAudioIsDefaultOverHigherRankedLanguage) {
  json formats = json::array({AudioOnly("a-en", "mp4a.40.2", "m4a", "https://a/en", "en"),
                              AudioOnly("a-fr", "mp4a.40.2", "m4a", "https://a/fr", "fr", "French original (default)"),
                              AudioOnly("a-zh", "mp4a.40.2", "m4a", "https://a/zh", "zh-Hans")});
  auto post = ParsePost(Doc({{"id", "x"}, {"formats", formats}}));
  ASSERT_TRUE(post);
  ASSERT_EQ(post->Medias.size(), 1u);
  const auto& vs = post->Medias[0].Variants;
  ASSERT_EQ(vs.size(), 3u);
  EXPECT_EQ(vs[0].LanguageTag, "fr");
  EXPECT_TRUE(vs[0].IsDefault);
  EXPECT_FALSE(vs[1].IsDefault);
  EXPECT_FALSE(vs[2].IsDefault);
  EXPECT_EQ(post->Medias[0].ResourceURL, "https://a/fr");
}

TEST(YtDlpParse, AudioLanguagesFollowTheLanguageTableAndFirstBecomesDefault) {
  json formats = json::array({AudioOnly("a-fr", "mp4a.40.2", "m4a", "https://a/fr", "fr"),
                              AudioOnly("a-zh", "mp4a.40.2", "m4a", "https://a/zh", "zh-Hans"),
                              AudioOnly("a-en", "mp4a.40.2", "m4a", "https://a/en", "en")});
  auto post = ParsePost(Doc({{"id", "x"}, {"formats", formats}}));
  ASSERT_TRUE(post);
  const auto& vs = post->Medias[0].Variants;
  ASSERT_EQ(vs.size(), 3u);
  EXPECT_EQ(vs[0].LanguageTag, "en");
  EXPECT_EQ(vs[1].LanguageTag, "zh-Hans");
  EXPECT_EQ(vs[2].LanguageTag, "fr");
  EXPECT_EQ(vs[0].LanguageName, "English");
  EXPECT_EQ(vs[2].LanguageName, "Français");
  EXPECT_TRUE(vs[0].IsDefault);
  EXPECT_FALSE(vs[1].IsDefault);
}

TEST(YtDlpParse, BestAudioPerLanguageByCodecProtocolAndBitrate) {
  json hls = AudioOnly("hls", "mp4a.40.2", "m4a", "https://a/hls", "en");
  hls["protocol"] = "m3u8_native";
  json low = AudioOnly("low", "mp4a.40.2", "m4a", "https://a/low", "en");
  low["abr"] = 48;
  json high = AudioOnly("high", "mp4a.40.2", "m4a", "https://a/high", "en");
  high["abr"] = 128;
  json opus = AudioOnly("opus", "opus", "webm", "https://a/opus", "en");
  opus["abr"] = 160;
  auto post = ParsePost(Doc({{"id", "x"}, {"formats", json::array({hls, low, opus, high})}}));
  ASSERT_TRUE(post);
  EXPECT_EQ(post->Medias[0].ResourceURL, "https://a/high");
}

TEST(YtDlpParse, VideoQualityTable) {
  struct Case {
    json format;
    int64_t quality;
  } cases[] = {
      {{{"format", "313 - 3840x2160 (2160p60)"}}, 2160},
      {{{"format", "hls-2160p60"}}, 2160},
      {{{"format_note", "720P"}}, 720},
      {{{"format_id", "hls-1088p"}}, 1080},
      {{{"width", 1280}, {"height", 718}}, 720},
      {{{"resolution", "1920x1080"}}, 1080},
      {{{"resolution", "audio only"}}, 0},
      {{{"format", "0 - unknown"}}, 0},
      {{{"format_id", "600p"}}, 720},  // tie between 480 and 720: the higher
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetVideoQuality(c.format.get<Format>()), c.quality) << c.format.dump();
  }
}

TEST(YtDlpParse, SameQualityPrefersDirectProtocolAndMuxedFormat) {
  json hls = {{"format_id", "hls-720"}, {"vcodec", "avc1"}, {"acodec", "mp4a"}, {"url", "https://v/hls"},
              {"protocol", "m3u8_native"}, {"height", 720}, {"width", 1280}};
  json only = VideoOnly("v-720", "720p", "avc1", "https://v/only");
  json muxed = {{"format_id", "m-720"}, {"vcodec", "vp9"}, {"acodec", "opus"}, {"url", "https://v/muxed"},
                {"protocol", "https"}, {"height", 720}, {"width", 1280}};
  auto post = ParsePost(Doc({{"id", "x"}, {"formats", json::array({hls, only, muxed})}}));
  ASSERT_TRUE(post);
  EXPECT_EQ(post->Medias[0].ResourceURL, "https://v/muxed");
  EXPECT_TRUE(post->Medias[0].Variants.empty());
}

TEST(YtDlpParse, SubtitlesOrderedByFormatAndLanguage) {
  json subs = {
      {"fr", json::array({{{"ext", "vtt"}, {"url", "https://s/fr.vtt"}}})},
      {"en", json::array({{{"ext", "srv3"}, {"url", "https://s/en.srv3"}},
                          {{"ext", "vtt"}, {"url", "https://s/en.vtt"}},
                          {{"ext", "srt"}, {"url", "https://s/en.srt"}},
                          {{"ext", "json3"}, {"url", ""}}})},
      {"xx-unknown", json::array({{{"ext", "vtt"}, {"url", "https://s/xx.vtt"}}})},
      {"ja", json::array()},
  };
  auto post = ParsePost(Doc({{"id", "x"}, {"url", "https://v/1.mp4"}, {"ext", "mp4"}, {"subtitles", subs}}));
  ASSERT_TRUE(post);
  ASSERT_EQ(post->Medias.size(), 1u);
  const auto& s = post->Medias[0].Subtitles;
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].LanguageTag, "en");
  EXPECT_EQ(s[0].LanguageName, "English");
  ASSERT_EQ(s[0].URLs.size(), 3u);
  EXPECT_EQ(s[0].URLs[0].Format, "srt");
  EXPECT_EQ(s[0].URLs[1].Format, "vtt");
  EXPECT_EQ(s[0].URLs[2].Format, "srv3");
  EXPECT_EQ(s[1].LanguageTag, "fr");
}

TEST(YtDlpParse, FallbackMediaFromTopLevelURL) {
  struct Case {
    const char* ext;
    const char* type;
  } cases[] = {{"mp4", "video"}, {"m3u8", "video"}, {"mp3", "audio"}, {"jpg", "image"}, {"zip", "file"}, {"", "file"}};
  for (const auto& c : cases) {
    auto post = ParsePost(Doc({{"id", "x"}, {"url", "https://m/1"}, {"ext", c.ext}, {"http_headers", {{"Referer", "r"}}}}));
    ASSERT_TRUE(post);
    ASSERT_EQ(post->Medias.size(), 1u) << c.ext;
    EXPECT_EQ(post->Medias[0].MediaType, c.type) << c.ext;
    EXPECT_EQ(post->Medias[0].ResourceURL, "https://m/1");
    EXPECT_EQ(post->Medias[0].Headers.at("Referer"), "r");
  }
}

TEST(YtDlpParse, DocumentWithoutIdGivesNoPost) {
  EXPECT_FALSE(ParsePost(Doc({{"title", "t"}, {"url", "https://m/1"}})));
  EXPECT_FALSE(DecodeResult("null"));
  EXPECT_FALSE(DecodeResult("not json"));
}

TEST(YtDlpParse, PostFieldsAndNullsTolerated) {
  auto post = ParsePost(Doc({{"id", "x"},
                             {"title", "T"},
                             {"description", nullptr},
                             {"webpage_url", "https://page"},
                             {"view_count", 7},
                             {"like_count", nullptr},
                             {"vcodec", nullptr},
                             {"formats", json::array({{{"url", "https://v/1.mp4"}, {"vcodec", nullptr},
                                                       {"video_ext", "mp4"}, {"audio_ext", "none"},
                                                       {"format", "0 - unknown"}, {"resolution", nullptr}}})}}));
  ASSERT_TRUE(post);
  EXPECT_EQ(post->Title, "T");
  EXPECT_EQ(post->Text, "");
  EXPECT_EQ(post->PostURL, "https://page");
  ASSERT_TRUE(post->Stats);
  EXPECT_EQ(post->Stats->ViewCount, 7);
  EXPECT_FALSE(post->Stats->LikeCount);
  ASSERT_EQ(post->Medias.size(), 1u);
  EXPECT_EQ(post->Medias[0].ResourceURL, "https://v/1.mp4");
  EXPECT_TRUE(post->Medias[0].Variants.empty());
}

TEST(YtDlpParse, HeadersFromFormatsAndCleanedCookies) {
  json f = VideoOnly("22", "720p", "avc1", "https://v/720");
  f["acodec"] = "mp4a";
  f["http_headers"] = {{"User-Agent", "UA"}};
  f["cookies"] = "sid=\"a b|c\"; Domain=.example.com; Path=/; Secure";
  auto post = ParsePost(Doc({{"id", "x"}, {"formats", json::array({f})}}));
  ASSERT_TRUE(post);
  EXPECT_EQ(post->Medias[0].Headers.at("User-Agent"), "UA");
  EXPECT_EQ(post->Medias[0].Headers.at("Cookie"), "sid=a+b%7Cc");
}

TEST(YtDlpParse, CleanSetCookieHeaderTable) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"path=/; domain=.x.com; token=\"a b|c\"", "token=a+b%7Cc"},
      {"a=1; b=2", "a=1; b=2"},
      {"a=1; Expires=Wed, 21 Oct 2026 07:28:00 GMT; Max-Age=3; SameSite=Lax; HttpOnly; Secure", "a=1"},
      {" n = v ; flag", "n=+v"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanSetCookieHeader(c.in), c.out) << c.in;
}

TEST(YtDlpParse, CollectEntriesFlattensInOrder) {
  auto doc = Doc({{"id", "root"},
                  {"entries", json::array({{{"id", "a"}},
                                           {{"id", "p"}, {"entries", json::array({{{"id", "b"}}, nullptr, {{"id", "c"}}})}},
                                           {{"id", "d"}}})}});
  auto flat = CollectEntries(doc);
  ASSERT_EQ(flat.size(), 4u);
  EXPECT_EQ(flat[0].ID, "a");
  EXPECT_EQ(flat[1].ID, "b");
  EXPECT_EQ(flat[2].ID, "c");
  EXPECT_EQ(flat[3].ID, "d");
  EXPECT_EQ(CollectEntries(Doc({{"id", "solo"}}))[0].ID, "solo");
}

TEST(YtDlpParse, EntryTitleDropsOnlyTheEntryNumber) {
  struct Case {
    const char* title;
    const char* id;
    const char* out;
  } cases[] = {
      {"Clip (1)", "page-1", "Clip"},
      {"Clip (2)", "page-2", "Clip"},
      {"Clip (2)", "page-1", "Clip (2)"},     // another number: part of the title
      {"Season (1)", "abc", "Season (1)"},    // an id without an entry number
      {" (1)", "p-1", " (1)"},                // nothing would be left
      {"Clip (1)", "page-x1", "Clip (1)"},
  };
  for (const auto& c : cases) EXPECT_EQ(EntryTitle(c.title, c.id), c.out) << c.title << " / " << c.id;
}

TEST(YtDlpParse, PageOfSeveralEntriesIsOnePostOfTheirMedias) {
  auto entry = [](const std::string& id, const std::string& url) {
    return json{{"id", id}, {"title", "Page (" + id.substr(id.size() - 1) + ")"}, {"url", url}, {"ext", "mp4"}};
  };
  auto doc = Doc({{"id", "page"},
                  {"title", "Page"},
                  {"_type", "playlist"},
                  {"entries", json::array({entry("page-1", "https://cdn/1.mp4"),
                                           {{"_type", "url"}, {"id", "x"}, {"url", "https://elsewhere/watch"}},
                                           entry("page-2", "https://cdn/2.mp4"), entry("page-3", "https://cdn/3.mp4")})}});
  auto post = ParsePage(doc);
  ASSERT_TRUE(post);
  EXPECT_EQ(post->Title, "Page");
  EXPECT_EQ(post->ID, "page");
  ASSERT_EQ(post->Medias.size(), 3u);
  EXPECT_EQ(post->Medias[0].ResourceURL, "https://cdn/1.mp4");
  EXPECT_EQ(post->Medias[2].ResourceURL, "https://cdn/3.mp4");
  EXPECT_EQ(ParsePage(doc, 2)->Medias.size(), 1u);  // the bound counts every entry read

  auto only_links = Doc({{"id", "p"}, {"entries", json::array({{{"_type", "url"}, {"id", "x"}, {"url", "u"}}})}});
  EXPECT_FALSE(ParsePage(only_links));
}

// Numbers from yt-dlp are converted only inside the target's range: a
// time stamp no calendar shows is no time stamp, sizes out of range are
// none (and nothing is undefined).
TEST(YtDlpParse, OutOfRangeNumbersAreDropped) {
  for (double ts : {1e300, -1e300, 1e19, 253402300800.0}) {
    auto doc = DecodeResult(R"({"id":"x","title":"t","url":"https://m/1.mp4","timestamp":)" + json(ts).dump() +
                            R"(,"duration":1e300,"filesize":1e300,"view_count":-1e300})");
    ASSERT_TRUE(doc) << ts;
    EXPECT_EQ(doc->Timestamp, 0) << ts;
    auto post = ParsePost(*doc);
    ASSERT_TRUE(post) << ts;
    EXPECT_EQ(post->CreatedAt, "") << ts;
    EXPECT_EQ(FormatTimestamp(ts), FormatTimestamp(0)) << ts;
  }
}

TEST(YtDlpParse, TimestampIsLocalRFC3339WithMilliseconds) {
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(FormatTimestamp(1700000000), "2023-11-14T22:13:20Z");
  EXPECT_EQ(FormatTimestamp(1700000000.25), "2023-11-14T22:13:20.25Z");
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  EXPECT_EQ(FormatTimestamp(1700000000.5), "2023-11-15T06:13:20.5+08:00");
  unsetenv("TZ");
  tzset();
}

TEST(YtDlpParse, LiveTurnsVideoMediaIntoLive) {
  auto post = ParsePost(Doc({{"id", "x"}, {"url", "https://v/live.m3u8"}, {"ext", "mp4"}}));
  ASSERT_TRUE(post);
  ParseLive(*post);
  EXPECT_EQ(post->Medias[0].MediaType, "live");
}

}  // namespace
}  // namespace corvida::extract::ytdlp

namespace corvida::extract::ytdlp {
namespace {

// Documents printed by Debian's yt-dlp 2023.03.04 for pages served on
// 127.0.0.1 (a <video src> page and a page with an HLS <source>).
std::string Captured(const std::string& name) {
  const auto path = std::filesystem::path(CORVIDA_EXTRACT_TESTDATA) / name;
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(YtDlpParse, CapturedDocuments) {
  struct Case {
    const char* file;
    const char* resource;
  } cases[] = {{"ytdlp_page.json", "http://127.0.0.1:18777/clip.mp4"},
               {"ytdlp_hls.json", "http://127.0.0.1:18777/index.m3u8"}};
  for (const auto& c : cases) {
    auto doc = DecodeResult(Captured(c.file));
    ASSERT_TRUE(doc) << c.file;
    auto post = ParsePost(*doc);
    ASSERT_TRUE(post) << c.file;
    EXPECT_FALSE(post->CreatedAt.empty());
    ASSERT_EQ(post->Medias.size(), 1u) << c.file;
    EXPECT_EQ(post->Medias[0].MediaType, "video");
    EXPECT_EQ(post->Medias[0].ResourceURL, c.resource);
    EXPECT_TRUE(post->Medias[0].Variants.empty());
    EXPECT_EQ(post->Medias[0].Headers.count("Referer"), 1u);
    EXPECT_TRUE(post->Medias[0].Subtitles.empty());
  }
}

}  // namespace
}  // namespace corvida::extract::ytdlp
