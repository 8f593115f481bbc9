/*
 * Pins down the JSON form of the garden extraction records and the shared types records, plus the
 * published enum sets. Garden records are decoded tolerantly from primary or alternate keys,
 * report failures as a result value, and are written back under primary keys. The types records
 * report bad input by throwing a JSON exception instead. Decoding tests go through Decoded or
 * DecodePost, while the encoding tests share the record built by FullPost, so a new field belongs
 * there and in the expected key sets.
 */
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/records/enums.h"
#include "core/records/garden.h"
#include "core/records/types.h"

namespace corvida {
namespace {

using nlohmann::json;

// Collects the top-level keys alone; nested objects need their own call. Being a set, the result
// makes a comparison catch both missing and extra keys without depending on their order.
std::set<std::string> Keys(const json& j) {
  std::set<std::string> keys;
  for (const auto& [key, value] : j.items()) keys.insert(key);
  return keys;
}

// Malformed text throws from json::parse before any decoding starts. A failed decode is recorded
// without stopping the test, since a fatal assertion cannot be used in a function that returns a
// value; the caller then goes on with a default T, so later mismatches may be mere consequences.
template <class T>
T Decoded(std::string_view text) {
  auto r = garden::FromJSON<T>(json::parse(text));
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().Text());
  return r ? *r : T{};
}

// --- tolerant decoding of extraction records ---

TEST(RecordsGardenDecode, MediaVariantAlternateKeys) {
  struct Case {
    const char* json;
    std::string quality_label;
    bool is_default;
    int64_t video_size;
    int64_t audio_size;
  };
  // What lets an alternate key in depends on the field. A label or size gives way when it is empty
  // or zero, so audio_filesize 0 yields to audio_size 7 while video_filesize 5 beats video_size
  // 10. A flag gives way when it is absent or null, so an explicit false is kept.
  const Case cases[] = {
      {R"({"quality_note":"HD","default":true})", "HD", true, 0, 0},
      {R"({"quality_label":"1080p","quality_note":"HD"})", "1080p", false, 0, 0},
      {R"({"quality_label":"","quality_note":"HD"})", "HD", false, 0, 0},
      {R"({"is_default":false,"default":true})", "", false, 0, 0},
      {R"({"is_default":true,"default":false})", "", true, 0, 0},
      // A null "is_default" counts as absent.
      {R"({"is_default":null,"default":true})", "", true, 0, 0},
      {R"({"video_size":10,"audio_size":20})", "", false, 10, 20},
      {R"({"video_filesize":5,"video_size":10,"audio_filesize":0,"audio_size":7})", "", false, 5,
       7},
  };
  for (const Case& c : cases) {
    auto v = Decoded<garden::MediaVariant>(c.json);
    EXPECT_EQ(v.QualityLabel, c.quality_label) << c.json;
    EXPECT_EQ(v.IsDefault, c.is_default) << c.json;
    EXPECT_EQ(v.VideoFilesize, c.video_size) << c.json;
    EXPECT_EQ(v.AudioFilesize, c.audio_size) << c.json;
  }
}

TEST(RecordsGardenDecode, MediaTakesFormatsOnlyWithoutVariants) {
  struct Case {
    const char* json;
    std::vector<std::string> labels;
  };
  // Presence decides here, not length: a missing or null "variants" lets "formats" in, and the two
  // lists are never merged. Entries taken from "formats" get the same alternate-key handling,
  // which is how "quality_note" ends up as a label.
  const Case cases[] = {
      {R"({"variants":[{"quality_label":"720p"}],"formats":[{"quality_label":"360p"}]})", {"720p"}},
      {R"({"formats":[{"quality_note":"360p"},{"quality_label":"480p"}]})", {"360p", "480p"}},
      {R"({"variants":null,"formats":[{"quality_label":"360p"}]})", {"360p"}},
      // An empty list is a value: the formats are not used.
      {R"({"variants":[],"formats":[{"quality_label":"360p"}]})", {}},
  };
  for (const Case& c : cases) {
    auto m = Decoded<garden::Media>(c.json);
    std::vector<std::string> labels;
    for (const auto& v : m.Variants) labels.push_back(v.QualityLabel);
    EXPECT_EQ(labels, c.labels) << c.json;
  }
}

TEST(RecordsGardenDecode, PostAuthorAndPinnedAlternates) {
  struct Case {
    const char* json;
    std::optional<std::string> author;
    bool pinned;
  };
  // A null author is treated like a missing one, so the user object steps in. With neither
  // present, Author stays unset instead of becoming an empty profile, which the optional in the
  // case table expresses.
  const Case cases[] = {
      {R"({"author":{"username":"a"},"user":{"username":"u"}})", "a", false},
      {R"({"user":{"username":"u"}})", "u", false},
      {R"({"author":null,"user":{"username":"u"}})", "u", false},
      {R"({})", std::nullopt, false},
      {R"({"pinned":true})", std::nullopt, true},
      {R"({"is_pinned":false,"pinned":true})", std::nullopt, false},
      {R"({"is_pinned":true})", std::nullopt, true},
  };
  for (const Case& c : cases) {
    auto p = Decoded<garden::Post>(c.json);
    if (c.author) {
      ASSERT_TRUE(p.Author) << c.json;
      EXPECT_EQ(p.Author->Username, *c.author) << c.json;
    } else {
      EXPECT_FALSE(p.Author) << c.json;
    }
    EXPECT_EQ(p.IsPinned, c.pinned) << c.json;
  }
}

TEST(RecordsGardenDecode, ProfileAlternatesFillOnlyEmptyFields) {
  auto filled = Decoded<garden::Profile>(
      R"({"image_url":"i","nickname":"n","followers_count":7,"verified":true})");
  EXPECT_EQ(filled.AvatarURL, "i");
  EXPECT_EQ(filled.DisplayName, "n");
  EXPECT_EQ(filled.FollowerCount, 7);
  EXPECT_TRUE(filled.IsVerified);

  // Both spellings are given with different values, so a wrong precedence shows up in the result:
  // a follower count of 7 instead of 3, for example.
  auto kept = Decoded<garden::Profile>(
      R"({"avatar_url":"a","image_url":"i","display_name":"d","nickname":"n",
          "follower_count":3,"followers_count":7,"is_verified":true,"verified":false})");
  EXPECT_EQ(kept.AvatarURL, "a");
  EXPECT_EQ(kept.DisplayName, "d");
  EXPECT_EQ(kept.FollowerCount, 3);
  EXPECT_TRUE(kept.IsVerified);
}

TEST(RecordsGardenDecode, AlternatesApplyInsideNestedRecords) {
  // Alternates must be resolved at each level of nesting: playlist to profile, post to author,
  // media to variant, and again within a quoted post. A decoder that handled them at the top level
  // alone would pass the earlier tests and fail here.
  auto pl = Decoded<garden::Playlist>(R"({
    "user": {"username": "chan", "image_url": "i"},
    "posts": [{
      "user": {"username": "u", "nickname": "N"},
      "medias": [{"formats": [{"quality_note": "HD", "default": true}]}],
      "quoted_post": {"pinned": true, "medias": [{"formats": [{"video_size": 9}]}]}
    }]})");
  // These fatal checks guard the dereferences and index accesses below; going on after a failed
  // one would read an unset optional or past the end of a list.
  ASSERT_TRUE(pl.Profile);
  EXPECT_EQ(pl.Profile->AvatarURL, "i");
  ASSERT_EQ(pl.Posts.size(), 1u);
  const auto& post = pl.Posts[0];
  ASSERT_TRUE(post.Author);
  EXPECT_EQ(post.Author->DisplayName, "N");
  ASSERT_EQ(post.Medias.size(), 1u);
  ASSERT_EQ(post.Medias[0].Variants.size(), 1u);
  EXPECT_EQ(post.Medias[0].Variants[0].QualityLabel, "HD");
  EXPECT_TRUE(post.Medias[0].Variants[0].IsDefault);
  ASSERT_TRUE(post.QuotedPost);
  EXPECT_TRUE(post.QuotedPost->IsPinned);
  EXPECT_EQ(post.QuotedPost->Medias.at(0).Variants.at(0).VideoFilesize, 9);

  // At playlist level "profile" is the primary key and "user" its alternate, the same relation
  // "author" and "user" have within a post.
  auto with_profile =
      Decoded<garden::Playlist>(R"({"profile":{"username":"p"},"user":{"username":"u"}})");
  ASSERT_TRUE(with_profile.Profile);
  EXPECT_EQ(with_profile.Profile->Username, "p");
}

TEST(RecordsGardenDecode, TypeMismatchFailsTheWholeDecode) {
  struct Case {
    const char* json;
    const char* location;  // expected in the error text
  };
  // The location is a JSON pointer with zero-based indexes. In the row with two variants, the
  // empty first object decodes and the string quality in the second fails, giving
  // /medias/0/variants/1/quality. The last two rows have no such path: the root has the wrong
  // type, or the text is not JSON at all.
  const Case cases[] = {
      {R"({"title":5})", "/title"},
      {R"({"overseas":"1"})", "/overseas"},
      {R"({"overseas":1.5})", "/overseas"},
      {R"({"overseas":true})", "/overseas"},
      {R"({"is_pinned":"yes"})", "/is_pinned"},
      {R"({"medias":{}})", "/medias"},
      {R"({"medias":[{"variants":[{},{"quality":"1080"}]}]})", "/medias/0/variants/1/quality"},
      {R"({"medias":[{"headers":{"Referer":1}}]})", "/medias/0/headers/Referer"},
      {R"({"stats":{"like_count":"3"}})", "/stats/like_count"},
      {R"({"author":[]})", "/author"},
      // Alternate keys are decoded too, even when the primary key wins.
      {R"({"author":{"username":"a"},"user":5})", "/user"},
      {R"({"medias":[{"variants":[],"formats":"x"}]})", "/medias/0/formats"},
      {R"({"reposted_post":{"medias":[{"duration":"12"}]}})", "/reposted_post/medias/0/duration"},
      {R"([])", "type must be object"},
      {R"({"medias":[)", "parse error"},
  };
  for (const Case& c : cases) {
    // DecodePost takes raw text, so a syntax error comes back as a result like a type error does.
    // The Decoded helper could not cover that row, because its own json::parse would throw.
    auto r = garden::DecodePost(c.json);
    ASSERT_FALSE(r) << c.json;
    // A substring search keeps the test independent of the wording around the location.
    EXPECT_NE(r.error().Text().find(c.location), std::string::npos) << r.error().Text();
  }
}

TEST(RecordsGardenDecode, NullsAndIntegralFloatsAreAccepted) {
  auto p = Decoded<garden::Post>(R"({
    "title": null, "medias": null, "stats": null, "author": null, "overseas": 1.0,
    "reposted_post": null})");
  // The post counts as empty although Overseas is 1, so that field has no say in IsEmpty. The
  // value arrives as 1.0, which is accepted for an integer because it has no fraction, unlike the
  // 1.5 rejected in the test above.
  EXPECT_TRUE(p.IsEmpty());
  EXPECT_EQ(p.Overseas, 1);
  EXPECT_FALSE(p.Stats);
  EXPECT_FALSE(p.RepostedPost);

  // A null list element is not dropped: it becomes a default variant and keeps its place, so the
  // indexes of later entries still match the input.
  auto m = Decoded<garden::Media>(R"({"variants":[null,{"quality":1080.0,"fps":30}]})");
  ASSERT_EQ(m.Variants.size(), 2u);
  EXPECT_EQ(m.Variants[0], garden::MediaVariant{});
  EXPECT_EQ(m.Variants[1].Quality, 1080);
  EXPECT_EQ(m.Variants[1].FPS, 30.0);

  // A count of 0 is a known value, while null leaves the count unset. The encoder relies on the
  // same distinction.
  auto s = Decoded<garden::Stats>(R"({"like_count":0,"view_count":null})");
  EXPECT_EQ(s.LikeCount, 0);
  EXPECT_FALSE(s.ViewCount);
}

// --- encoding of extraction records ---

garden::Post FullPost() {
  // All sixteen variant fields get a non-default value. Fields left at their default may be
  // omitted on encoding, so a forgotten one would slip through the round trip and be missing from
  // the key sets checked further down.
  garden::MediaVariant v;
  v.FPS = 29.97;
  v.VideoCodec = "avc1";
  v.AudioCodec = "mp4a";
  v.Quality = 1080;
  v.QualityLabel = "1080p";
  v.VideoURL = "https://v";
  v.VideoExt = "mp4";
  v.VideoFilesize = 1 << 20;
  v.AudioURL = "https://a";
  v.AudioExt = "m4a";
  v.AudioFilesize = 4096;
  v.LanguageTag = "en";
  v.LanguageName = "English";
  v.VideoProxyURL = "https://relay/v";
  v.AudioProxyURL = "https://relay/a";
  v.IsDefault = true;

  // The constructor fills in the media type, resource URL and preview URL; the remaining fields
  // are set by hand.
  garden::Media m = garden::NewVideoMedia("https://cdn/x.m3u8", "https://cdn/x.jpg");
  m.Duration = 12.5;
  m.Variants = {v};
  m.Headers = {{"Referer", "https://site/"}};
  m.ResourceURLType = "resource";
  m.ResourceProxyURL = "https://relay/x";
  m.PreviewProxyURL = "https://relay/p";
  m.Subtitles = {{"English", "en", {{"https://s/en.vtt", "vtt"}}}};
  m.CreatedAt = "2024-01-02T03:04:05Z";

  // The values are positional and follow the member order of Profile. The three neighbouring
  // counts 1, 2 and 3 would still compile if members were reordered, and the round trip would
  // still pass, so check this line when that struct changes.
  garden::Profile author{"user",       "https://avatar", "42", "User", "bio", 1, 2, 3,
                         "2020-01-01", "https://banner", true};

  // The nested post carries a Stats with no known counts, so the round trip also has to tell an
  // existing but unknown Stats from an absent one.
  garden::Post quoted;
  quoted.Medias = {garden::NewAudioMedia("https://cdn/a.mp3", "")};
  quoted.Stats = garden::Stats{};

  garden::Post p;
  p.Site = "youtube";
  p.Title = "title";
  p.Text = "text";
  p.Medias = {m};
  p.Overseas = 1;
  p.ID = "id1";
  p.CreatedAt = "2024-01-02";
  // The last count is zero on purpose of contrast: it must still be written, which the key test
  // checks through view_count.
  p.Stats = garden::Stats{1, 2, 3, 4, 0};
  p.Author = author;
  p.PostURL = "https://site/p/1";
  p.IsPinned = true;
  // Two separate copies are made, so changing the quoted post leaves the reposted one alone.
  p.RepostedPost = std::make_shared<garden::Post>(quoted);
  p.QuotedPost = std::make_shared<garden::Post>(quoted);
  return p;
}

TEST(RecordsGardenEncode, FullPostRoundTrips) {
  const garden::Post original = FullPost();
  const json j = original;
  // Going through dumped text, not just the json object, also exercises number formatting, string
  // escaping and the parser.
  auto back = garden::DecodePost(j.dump());
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, original) << j.dump(2);

  // Positional again: site, next cursor, has-more flag, posts, overseas and profile. The cursor
  // and the flag are non-default so that their loss would be noticed.
  garden::Playlist pl{"youtube", "cursor", true, {original}, 1, original.Author};
  auto pl_back = garden::DecodePlaylist(json(pl).dump());
  ASSERT_TRUE(pl_back) << pl_back.error().Text();
  EXPECT_EQ(*pl_back, pl);
}

TEST(RecordsGardenEncode, EqualityComparesNestedPostsByContent) {
  garden::Post a = FullPost();
  garden::Post b = FullPost();
  // The two posts hold different shared pointers with equal content, so a comparison of the
  // pointers themselves would fail here.
  EXPECT_EQ(a, b);
  // The difference lies solely inside the nested post, which shows that the comparison reaches
  // through the pointer. The next step covers a null pointer against a set one.
  b.QuotedPost->Title = "changed";
  EXPECT_NE(a, b);
  b.QuotedPost = nullptr;
  EXPECT_NE(a, b);
}

TEST(RecordsGardenEncode, EmptyRecordsWriteOnlyTheirNonOmittedKeys) {
  EXPECT_EQ(json(garden::Post{}), json::parse(R"({"medias":[],"overseas":0})"));
  EXPECT_EQ(json(garden::Media{}), json::parse(R"({"media_type":"","resource_url":""})"));
  EXPECT_EQ(json(garden::MediaVariant{}), json::object());
  EXPECT_EQ(json(garden::Profile{}), json::parse(R"({"username":"","avatar_url":""})"));
  // Three unknown counts are written as null, while the bookmark and view counts are left out
  // altogether.
  EXPECT_EQ(json(garden::Stats{}),
            json::parse(R"({"comment_count":null,"like_count":null,"share_count":null})"));
  EXPECT_EQ(json(garden::Subtitle{}),
            json::parse(R"({"language_name":"","language_tag":"","urls":[]})"));
  EXPECT_EQ(json(garden::Playlist{}),
            json::parse(R"({"next_cursor":"","has_more":false,"posts":[],"overseas":0})"));

  // A known zero is not an unknown count.
  garden::Stats zeros{0, 0, 0, 0, 0};
  // With known zeros all five counts appear, including the two that are omitted when unknown.
  EXPECT_EQ(json(zeros), json::parse(R"({"bookmark_count":0,"comment_count":0,"like_count":0,
                                         "share_count":0,"view_count":0})"));
  // An author without details is still written.
  garden::Post p;
  p.Author = garden::Profile{};
  EXPECT_TRUE(json(p).contains("author"));
}

TEST(RecordsGardenEncode, FullPostWritesEveryPrimaryKeyAndNoAlternate) {
  const json j = FullPost();
  EXPECT_EQ(Keys(j), (std::set<std::string>{"site", "title", "text", "medias", "overseas", "id",
                                            "created_at", "stats", "author", "post_url",
                                            "is_pinned", "reposted_post", "quoted_post"}));
  EXPECT_EQ(Keys(j["medias"][0]),
            (std::set<std::string>{"duration", "media_type", "resource_url", "preview_url",
                                   "variants", "headers", "resource_url_type", "resource_proxy_url",
                                   "preview_proxy_url", "subtitles", "created_at"}));
  EXPECT_EQ(Keys(j["medias"][0]["variants"][0]),
            (std::set<std::string>{"fps", "video_codec", "audio_codec", "quality", "quality_label",
                                   "video_url", "video_ext", "video_filesize", "audio_url",
                                   "audio_ext", "audio_filesize", "language_tag", "language_name",
                                   "video_proxy_url", "audio_proxy_url", "is_default"}));
  EXPECT_EQ(Keys(j["author"]),
            (std::set<std::string>{"username", "avatar_url", "id", "display_name", "biography",
                                   "post_count", "following_count", "follower_count", "created_at",
                                   "banner_url", "is_verified"}));
  // This is the zero count from FullPost; the key has to survive with its value.
  EXPECT_EQ(j["stats"]["view_count"], 0);

  // Records decoded from alternate keys are written under the primary ones.
  auto from_alternates = Decoded<garden::Post>(R"({
    "user": {"username": "u", "image_url": "i", "nickname": "n", "followers_count": 1,
             "verified": true},
    "pinned": true,
    "medias": [{"formats": [{"quality_note": "HD", "default": true, "video_size": 1,
                             "audio_size": 2}]}]})");
  const std::string text = json(from_alternates).dump();
  // The quotes are part of each search text. Without them "user" would also match "username",
  // "verified" would match "is_verified" and "default" would match "is_default", so correct output
  // would fail.
  for (const char* alternate : {"\"user\"", "\"image_url\"", "\"nickname\"", "\"followers_count\"",
                                "\"verified\"", "\"pinned\"", "\"formats\"", "\"quality_note\"",
                                "\"default\"", "\"video_size\"", "\"audio_size\""}) {
    EXPECT_EQ(text.find(alternate), std::string::npos) << alternate << " in " << text;
  }
  // Decoding the rewritten text must give the same record, which proves that moving to primary
  // keys lost nothing.
  EXPECT_EQ(from_alternates, Decoded<garden::Post>(text));
}

TEST(RecordsGardenConstructors, SchemeRelativeURLsGetHttp) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Two leading slashes mark a scheme-relative URL and get "http:" in front. A single slash is a
  // plain path and an empty string means no URL, so both pass through unchanged.
  const Case cases[] = {
      {"//cdn.example/v.mp4", "http://cdn.example/v.mp4"},
      {"https://cdn.example/v.mp4", "https://cdn.example/v.mp4"},
      {"/relative/v.mp4", "/relative/v.mp4"},
      {"", ""},
  };
  for (const Case& c : cases) {
    auto v = garden::NewVideoMedia(c.in, c.in);
    EXPECT_EQ(v.MediaType, "video");
    EXPECT_EQ(v.ResourceURL, c.out);
    EXPECT_EQ(v.PreviewURL, c.out);
    auto a = garden::NewAudioMedia(c.in, "");
    EXPECT_EQ(a.MediaType, "audio");
    EXPECT_EQ(a.ResourceURL, c.out);
  }
}

// --- shared records ---

TEST(RecordsTypes, DownloadReqKeys) {
  // Even an empty request writes these six keys; the others appear once they hold a value. Key
  // spelling is mixed, as in "taskID", "FileExt" and "resource_url_type", and has to match
  // exactly.
  types::DownloadReq empty;
  EXPECT_EQ(json(empty), json::parse(R"({"taskID":"","fileURLs":[],"outputType":"","FileExt":"",
                                         "playlistName":"","postText":""})"));

  types::DownloadReq full;
  full.TaskID = "t1";
  // The initializer is positional: url, fallback, header, language, size, then three fields left
  // at their defaults. Those three do not show up in the expected JSON.
  full.FileURLs = {{"https://v", "https://fallback", {{"Cookie", "c"}}, "en", 10, "", 0, ""}};
  full.ResourceURLType = "post";
  full.OutputType = "video";
  full.OutputTypeCopywriting = "Video";
  full.FileExt = "mp4";
  full.PlaylistName = "pl";
  full.PostText = "text";
  full.PostSerialNumber = 3;
  full.Scene = "cli";
  full.SaveDir = "/tmp";
  full.LastMotifyTime = "2024-01-02T03:04:05Z";
  full.AllowDuplicate = true;
  const json j = full;
  EXPECT_EQ(j, json::parse(R"({
    "taskID": "t1",
    "fileURLs": [{"url": "https://v", "fallbackURL": "https://fallback",
                  "header": {"Cookie": "c"}, "language": "en", "size": 10}],
    "resource_url_type": "post", "outputType": "video", "OutputTypeCopywriting": "Video",
    "FileExt": "mp4", "playlistName": "pl", "postText": "text", "postSerialNumber": 3,
    "scene": "cli", "saveDir": "/tmp", "lastMotifyTime": "2024-01-02T03:04:05Z", "allowDuplicate": true})"));
  // Decodes the request and encodes it again, comparing the JSON forms. A field that is written
  // but not read back would vanish from the second one.
  EXPECT_EQ(json(j.get<types::DownloadReq>()), j);

  // An empty header map and a zero size are still written, while an empty language is left out.
  EXPECT_EQ(json(types::FileURL{}),
            json::parse(R"({"url":"","fallbackURL":"","header":{},"size":0})"));
}

TEST(RecordsTypes, OmitEmptyPayloads) {
  struct Case {
    json encoded;
    json expected;
  };
  // The payload is an arbitrary JSON value, an object in this record and the number 0 in the next.
  // Omission depends on the payload being null, not on it looking empty.
  types::JSStreamResp done{"t", "post", true, "boom", json{{"k", 1}}};
  types::JSStreamResp zero_data{"t", "", false, "", 0};
  types::AppUpdateData app{true, "installDialog", json::array()};
  types::MediaMergeTask merge{"m", "", {"out", {{"/a.mp4", {0, 2}}}}};
  // LikeCountName and ViewCountName are nullable and written as null when unset, whereas the plain
  // names in this header become empty strings.
  types::PlaylistExportHeaderText header;
  header.LikeCountName = "Likes";
  const Case cases[] = {
      {types::JSStreamResp{"t", "", false, "", nullptr}, json::parse(R"({"taskID":"t"})")},
      {done, json::parse(R"({"taskID":"t","scene":"post","done":true,"error":"boom",
                             "data":{"k":1}})")},
      // Only a null payload is left out.
      {zero_data, json::parse(R"({"taskID":"t","data":0})")},
      {types::ComponentUpdateData{}, json::object()},
      {app, json::parse(R"({"dialogNoClosed":true,"event":"installDialog","optionalData":[]})")},
      {types::ConverterTask{"c", "", "", "", ""}, json::parse(R"({"task_id":"c"})")},
      {merge, json::parse(R"({"taskID":"m","steamInput":{"name":"out",
                              "input":[{"filePath":"/a.mp4","ids":[0,2]}]}})")},
      {types::StreamInfo{1, "audio", "", "aac"},
       json::parse(R"({"id":1,"codecType":"audio","codecName":"aac"})")},
      {header, json::parse(R"({"indexName":"","copywritingName":"","postURLName":"",
                               "likeCountName":"Likes","viewCountName":null,
                               "fileTypeName":"","fileURLName":""})")},
      {types::ExtractRule{{{{"api"}, {"youtube.com"}, "first"}}},
       json::parse(R"({"routeRules":[{"targets":["api"],"match":["youtube.com"],
                                      "strategy":"first"}]})")},
  };
  for (const Case& c : cases) EXPECT_EQ(c.encoded, c.expected) << c.expected.dump();
}

TEST(RecordsTypes, BytesTravelAsPaddedBase64) {
  struct Case {
    types::Bytes bytes;
    const char* text;
  };
  // The lengths 0 to 3 cover the padding cases: one byte needs two '=', two bytes need one, three
  // need none. The bytes fb ff 10 split into the six-bit values 62, 63, 60 and 16, giving "+/8Q"
  // and with it both symbols of the standard alphabet.
  const Case cases[] = {
      {{}, ""},
      {{0x00}, "AA=="},
      {{0x00, 0xff}, "AP8="},
      {{0xfb, 0xff, 0x10}, "+/8Q"},
  };
  for (const Case& c : cases) {
    types::ReadFileResp resp{c.bytes};
    const json j = resp;
    EXPECT_EQ(j, json({{"Data", c.text}}));
    EXPECT_EQ(j.get<types::ReadFileResp>().Data, c.bytes) << c.text;

    types::VideoInfo info;
    info.Thumbnail = c.bytes;
    EXPECT_EQ(json(info)["thumbnail"], c.text);
    types::FileInfo file;
    file.Filebytes = c.bytes;
    EXPECT_EQ(json(file)["filebytes"], c.text);
  }
  // Decoding is strict. The rows are missing padding, too much padding, data after padding, a
  // trailing newline, the URL-safe alphabet, and a misplaced '=' once more.
  for (const char* bad : {"AP8", "A===", "AP=8", "AP8=\n", "AP-_", "QQ=A"}) {
    EXPECT_THROW(json({{"Data", bad}}).get<types::ReadFileResp>(), json::exception) << bad;
  }
}

TEST(RecordsTypes, DecodingIsLenientAboutMissingKeysButNotTypes) {
  // An unknown key is ignored and a missing one leaves the default.
  auto req = json::parse(R"({"url":"https://x","extra":1})").get<types::ExtractReq>();
  EXPECT_EQ(req.URL, "https://x");
  EXPECT_EQ(req.Cursor, "");

  // An integral float is accepted for an integer, and null leaves the number at 0.
  auto progress = json::parse(R"({"total":100.0,"done":null})").get<types::DownloadProgress>();
  EXPECT_EQ(progress.Total, 100);
  EXPECT_EQ(progress.Done, 0);

  // Here null leaves an optional count unset, in contrast to the plain number above, which falls
  // back to 0.
  auto item = json::parse(R"({"likeCount":null,"viewCount":5,"files":[{"fileLink":{"url":"u"}}]})")
                  .get<types::PlaylistExportItem>();
  EXPECT_FALSE(item.LikeCount);
  EXPECT_EQ(item.ViewCount, 5);
  EXPECT_EQ(item.Files.at(0).FileLink.URL, "u");

  // Property values keep their own JSON types, so a number and a string can sit side by side in
  // one map.
  auto event =
      json::parse(R"({"eventName":"open","props":{"a":1,"b":"x"}})").get<types::TrackEventData>();
  EXPECT_EQ(event.Props.at("a"), 1);
  EXPECT_EQ(event.Props.at("b"), "x");

  // No conversion is attempted between types: a numeric string is not an integer, 1 is not a
  // boolean, and a bare string is not a record.
  EXPECT_THROW(json::parse(R"({"ids":["1"]})").get<types::MediaStreamSelectionInput>(),
               json::type_error);
  EXPECT_THROW(json::parse(R"({"success":1})").get<types::TestResult>(), json::type_error);
  EXPECT_THROW(json::parse(R"("x")").get<types::BrowserPost>(), json::type_error);
}

// --- enumerations and codes ---

std::string UpperSnake(std::string_view camel) {
  // Puts an underscore before each capital and raises lower-case letters, so "installDialog"
  // becomes "INSTALL_DIALOG". Other characters pass through. A run of capitals is split letter by
  // letter and a leading capital yields a leading underscore, so published values need to be plain
  // camel case.
  std::string out;
  for (char c : camel) {
    if (c >= 'A' && c <= 'Z') {
      out += '_';
      out += c;
    } else {
      out += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    }
  }
  return out;
}

TEST(EnumsTest, PublishedSetsInOrderWithConsistentConstantNames) {
  std::vector<std::string> names;
  for (const auto& set : enums::PublishedConstantSets()) {
    names.push_back(set.name);
    // Created anew for each set, so a value may occur in two different sets but not twice in one.
    std::set<std::string> seen;
    for (const auto& [constant, value] : set.values) {
      EXPECT_EQ(constant, UpperSnake(value)) << set.name;
      EXPECT_TRUE(seen.insert(value).second) << set.name << " repeats " << value;
    }
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"NetworkRule", "ConverterType", "DownloadOutputType",
                                      "DialogType", "MediaType", "ComponentUpdateEvent",
                                      "AppUpdateEvent", "ResourceURLType", "DownloadStatus"}));
  // The last set is DownloadStatus, as the name list above confirms. The fatal size check comes
  // before front() and back(), which are undefined on an empty list.
  const auto& status = enums::PublishedConstantSets().back().values;
  ASSERT_EQ(status.size(), 9u);
  EXPECT_EQ(status.front().second, enums::kDownloadStatusPending);
  EXPECT_EQ(status.back().second, enums::kDownloadStatusFailed);
}

TEST(EnumsTest, DialogValidation) {
  for (const char* t : {"info", "error", "warning", "question"})
    EXPECT_TRUE(enums::IsValidDialogType(t));
  // Matching is case-sensitive. "subtitle" is refused here but valid as a filter type, and "info"
  // is the other way round, so the two validators cannot stand in for each other.
  for (const char* t : {"", "Info", "subtitle", "ok"})
    EXPECT_FALSE(enums::IsValidDialogType(t)) << t;
  for (const char* t : {"audio", "image", "video", "subtitle"}) {
    EXPECT_TRUE(enums::IsValidDialogFilterType(t));
  }
  for (const char* t : {"", "file", "info", "Video"}) {
    EXPECT_FALSE(enums::IsValidDialogFilterType(t)) << t;
  }
}

}  // namespace
}  // namespace corvida
