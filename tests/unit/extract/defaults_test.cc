/*
 * Checks how a default video and audio variant is picked from a post's variants and the user's
 * preferences. The two index functions are tried first on hand-made lists, where an empty optional
 * means that no choice is made. SetMediaDefaultInfo then runs on a whole post and changes it in
 * place, so the results are read back from post.Medias.
 */
#include <gtest/gtest.h>

#include "extract/defaults.h"

namespace corvida::extract {
namespace {

std::vector<garden::MediaVariant> Qualities(std::initializer_list<int64_t> qs) {
  std::vector<garden::MediaVariant> out;
  for (int64_t q : qs) {
    garden::MediaVariant v;
    v.Quality = q;
    out.push_back(v);
  }
  return out;
}

garden::MediaVariant Track(const char* tag, bool is_default = false, const char* url = "") {
  garden::MediaVariant v;
  v.LanguageTag = tag;
  v.IsDefault = is_default;
  v.AudioURL = url;
  return v;
}

TEST(DefaultVideoIndex, Table) {
  struct Case {
    int64_t preferred;
    // 1080 lies 360 away from both 1440 and 720, and index 1 is the higher of the two. Requests
    // outside the list end at its nearer end: 4320 gives index 0 (2160), 144 gives index 3 (360).
    std::optional<size_t> index;
  } cases[] = {{1080, 1}, {4320, 0}, {360, 3}, {720, 2}, {144, 3}};
  const auto vs = Qualities({2160, 1440, 720, 360});
  for (const auto& c : cases) EXPECT_EQ(GetDefaultVideoIndex(vs, c.preferred), c.index) << c.preferred;
  EXPECT_EQ(GetDefaultVideoIndex({}, 1080), std::nullopt);
}

TEST(DefaultAudioIndex, Table) {
  const std::vector<garden::MediaVariant> en_ja = {Track("ja", true), Track("en")};
  // The region need not match: en-US finds the track tagged en, which wins although ja is marked
  // as default.
  EXPECT_EQ(GetDefaultAudioIndex(en_ja, false, "en-US"), 1u);
  EXPECT_EQ(GetDefaultAudioIndex(en_ja, false, "JA"), 0u);
  EXPECT_EQ(GetDefaultAudioIndex(en_ja, true, "en-US"), std::nullopt);  // keep the source's track
  EXPECT_EQ(GetDefaultAudioIndex(en_ja, false, ""), std::nullopt);
  EXPECT_EQ(GetDefaultAudioIndex(en_ja, false, "fr"), std::nullopt);  // one is already default
  EXPECT_EQ(GetDefaultAudioIndex({Track("ja"), Track("en")}, false, "fr"), 0u);
}

TEST(SetMediaDefaultInfo, MarksDefaultsAndSharesTheChosenTrack) {
  garden::Post post;
  garden::Media video = garden::NewVideoMedia("https://v/1080", "");
  video.Variants = Qualities({1080, 720});
  // This variant names a separate audio URL and the 720 one has none, which decides below which of
  // them takes over the chosen track.
  video.Variants[0].AudioURL = "https://a/ja";
  video.Variants[0].IsDefault = true;
  garden::Media audio = garden::NewAudioMedia("https://a/ja", "");
  audio.Variants = {Track("ja", true, "https://a/ja"), Track("en-US", false, "https://a/en")};
  audio.Variants[1].AudioExt = "m4s";
  audio.Variants[1].LanguageName = "English (United States)";
  post.Medias = {video, audio};

  storage::PreferencesGeneral prefs;
  prefs.VideoDefaultResolution = 720;
  prefs.AudioTrackIsOriginal = false;
  prefs.AudioTrackDefaultLanguage = "en";
  SetMediaDefaultInfo(post, prefs);

  const auto& v = post.Medias[0].Variants;
  EXPECT_FALSE(v[0].IsDefault);
  EXPECT_TRUE(v[1].IsDefault);
  EXPECT_EQ(v[0].AudioURL, "https://a/en");
  EXPECT_EQ(v[0].LanguageTag, "en-US");
  EXPECT_EQ(v[0].LanguageName, "English (United States)");
  EXPECT_EQ(v[1].AudioURL, "");  // muxed variants keep their own audio
  const auto& a = post.Medias[1].Variants;
  EXPECT_FALSE(a[0].IsDefault);
  EXPECT_TRUE(a[1].IsDefault);
  EXPECT_EQ(a[1].AudioExt, ".m4a");
}

}  // namespace
}  // namespace corvida::extract
