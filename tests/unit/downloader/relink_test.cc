// Finding an expired link's variant in a fresh extraction of its page.
#include "downloader/relink.h"

#include <atomic>

#include <gtest/gtest.h>

#include "core/records/client_codes.h"

namespace corvida::downloader {
namespace {

garden::MediaVariant Variant(int64_t quality, const std::string& vcodec, const std::string& video,
                             const std::string& audio = "", const std::string& lang = "") {
  garden::MediaVariant v;
  v.Quality = quality;
  v.VideoCodec = vcodec;
  v.AudioCodec = audio.empty() ? "" : "mp4a";
  v.VideoURL = video;
  v.AudioURL = audio;
  v.LanguageTag = lang;
  return v;
}

types::FileURL Old(const std::string& url, const std::string& kind = "", int64_t quality = 0,
                   const std::string& codec = "", const std::string& lang = "") {
  types::FileURL f;
  f.URL = url;
  f.Kind = kind;
  f.Quality = quality;
  f.Codec = codec;
  f.Language = lang;
  return f;
}

garden::Post Fresh() {
  garden::Post p;
  garden::Media m = garden::NewVideoMedia("https://site.test/w/1", "");
  m.Variants = {Variant(1080, "vp9", "https://cdn.test/v/1080.webm?sig=n1", "https://cdn.test/a/en.m4a?sig=n2", "en"),
                Variant(720, "avc1", "https://cdn.test/v/720.mp4?sig=n3", "https://cdn.test/a/ja.m4a?sig=n4", "ja"),
                Variant(720, "vp9", "https://cdn.test/v/720.webm?sig=n5"),
                Variant(360, "avc1", "https://cdn.test/v/360.mp4?sig=n6")};
  p.Medias.push_back(m);
  return p;
}

TEST(MatchVariant, SameAddressThenDescriptionThenClosestQuality) {
  struct Case {
    const char* what;
    types::FileURL old;
    std::optional<std::string> want;
  } cases[] = {
      {"address without the query", Old("https://cdn.test/v/720.webm?sig=old"), "https://cdn.test/v/720.webm?sig=n5"},
      {"address wins over a stale description", Old("https://cdn.test/v/360.mp4?sig=old", "video", 1080, "vp9"),
       "https://cdn.test/v/360.mp4?sig=n6"},
      {"moved host: quality and codec", Old("https://other.test/x?sig=old", "video", 720, "vp9"),
       "https://cdn.test/v/720.webm?sig=n5"},
      {"audio by language", Old("https://other.test/y", "audio", 720, "mp4a", "JA"), "https://cdn.test/a/ja.m4a?sig=n4"},
      {"closest quality of the kind", Old("https://other.test/z", "video", 480, "av01"), "https://cdn.test/v/360.mp4?sig=n6"},
      {"closest, tie: same language, then the better picture", Old("https://other.test/z", "video", 540, "av01"),
       "https://cdn.test/v/720.webm?sig=n5"},
      {"audio in another language: the closest", Old("https://other.test/y", "audio", 1000, "", "de"),
       "https://cdn.test/a/en.m4a?sig=n2"},
      {"no kind and many streams: none", Old("https://other.test/q"), std::nullopt},
      {"a kind the page lacks: none", Old("https://other.test/q", "image"), std::nullopt},
  };
  const garden::Post post = Fresh();
  for (const auto& c : cases) EXPECT_EQ(MatchVariant(post, c.old), c.want) << c.what;

  garden::Post single;
  single.Medias.push_back(garden::NewVideoMedia("https://cdn.test/only.mp4?sig=2", ""));
  EXPECT_EQ(MatchVariant(single, Old("https://elsewhere.test/only?sig=1")), "https://cdn.test/only.mp4?sig=2");
  // Shared addresses (one endpoint, the format in the query) do not decide.
  garden::Post shared;
  garden::Media m = garden::NewVideoMedia("https://site.test/w", "");
  m.Variants = {Variant(720, "avc1", "https://cdn.test/play?itag=22&sig=a"),
                Variant(360, "avc1", "https://cdn.test/play?itag=18&sig=b")};
  shared.Medias.push_back(m);
  EXPECT_EQ(MatchVariant(shared, Old("https://cdn.test/play?itag=18&sig=old", "video", 360, "avc1")),
            "https://cdn.test/play?itag=18&sig=b");
}

TEST(Relinker, ExtractsThePageOnceForAllLinksOfARun) {
  std::atomic<int> calls{0};
  Relinker r([&](const Context&, const std::string& page, const std::string&, const std::string&) -> Result<garden::Post> {
    ++calls;
    EXPECT_EQ(page, "https://site.test/w/1");
    return Fresh();
  }, "https://site.test/w/1");
  auto v = r.FreshURL(Context::Background(), Old("https://cdn.test/v/720.mp4?sig=old"));
  auto a = r.FreshURL(Context::Background(), Old("https://cdn.test/a/ja.m4a?sig=old"));
  auto again = r.FreshURL(Context::Background(), Old("https://cdn.test/v/720.mp4?sig=old"));
  ASSERT_TRUE(v && a && again);
  EXPECT_EQ(*v, "https://cdn.test/v/720.mp4?sig=n3");
  EXPECT_EQ(*a, "https://cdn.test/a/ja.m4a?sig=n4");
  EXPECT_EQ(*again, *v);
  auto none = r.FreshURL(Context::Background(), Old("https://other.test/q"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().FindJS()->ClientCode, codes::kDownloadError);
  EXPECT_EQ(calls.load(), 1);

  // A failed extraction is not repeated within the run either.
  std::atomic<int> failing{0};
  Relinker broken([&](const Context&, const std::string&, const std::string&, const std::string&) -> Result<garden::Post> {
    ++failing;
    return Fail(NewJSError(codes::kExtractError));
  }, "https://site.test/w/2");
  EXPECT_FALSE(broken.FreshURL(Context::Background(), Old("https://cdn.test/v/720.mp4?sig=old")));
  EXPECT_FALSE(broken.FreshURL(Context::Background(), Old("https://cdn.test/a/en.m4a?sig=old")));
  EXPECT_EQ(failing.load(), 1);
}

}  // namespace
}  // namespace corvida::downloader
