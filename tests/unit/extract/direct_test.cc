// Links that are the media themselves: classified from their head, turned
// into a post without any extractor.
#include <gtest/gtest.h>

#include "core/records/client_codes.h"
#include "extract/direct.h"
#include "extract/extractor.h"
#include "support/origin_server.h"
#include "support/temp_dir.h"

namespace corvida::extract {
namespace {

// A specific content type settles the kind, whatever its letter case or parameters, and the path's
// extension counts only when the type is generic or empty. So text/html at /clip.mp4 is no media,
// while application/octet-stream at /dl/film.MKV is a video with the extension lowered to mkv.
TEST(DirectMedia, ClassifiesByTypeThenByExtension) {
  struct Case {
    int status;
    std::string type, path;
    // For manifests the expected size is 0 even when a length was given (500 for /live/stream),
    // because that length is the playlist text's and not the media's.
    int64_t length;
    std::optional<std::string> kind;  // nothing: not media
    bool manifest;
    std::string ext;
    int64_t size;
  } cases[] = {
      {200, "video/mp4", "/v/clip.mp4", 300, "video", false, "mp4", 300},
      {200, "Video/WebM; codecs=vp9", "/watch", 10, "video", false, "webm", 10},
      {206, "audio/mpeg", "/a/song", 0, "audio", false, "mp3", 0},
      {200, "application/vnd.apple.mpegurl", "/live/stream", 500, "video", true, "mp4", 0},
      {200, "application/x-mpegURL", "/p.m3u8", 0, "video", true, "mp4", 0},
      {200, "application/dash+xml", "/manifest", 0, "video", true, "mp4", 0},
      {200, "application/octet-stream", "/dl/film.MKV", 42, "video", false, "mkv", 42},
      {200, "binary/octet-stream", "/x.m4a", 7, "audio", false, "m4a", 7},
      {200, "", "/noext/track.flac", 9, "audio", false, "flac", 9},
      {200, "text/html; charset=utf-8", "/clip.mp4", 100, std::nullopt, false, "", 0},
      {200, "application/xhtml+xml", "/page", 100, std::nullopt, false, "", 0},
      {200, "application/octet-stream", "/data.bin", 100, std::nullopt, false, "", 0},
      {200, "image/jpeg", "/photo.jpg", 100, std::nullopt, false, "", 0},
      {404, "video/mp4", "/gone.mp4", 0, std::nullopt, false, "", 0},
  };
  for (const auto& c : cases) {
    auto info = ClassifyDirectMedia(c.status, c.type, c.path, c.length);
    // Stops the test on a mismatch, so the *c.kind further down is read only when the row has a
    // kind.
    ASSERT_EQ(info.has_value(), c.kind.has_value()) << c.type << " " << c.path;
    if (!info) continue;
    EXPECT_EQ(info->Kind, *c.kind) << c.type << " " << c.path;
    EXPECT_EQ(info->Manifest, c.manifest) << c.type << " " << c.path;
    EXPECT_EQ(info->Ext, c.ext) << c.type << " " << c.path;
    EXPECT_EQ(info->Size, c.size) << c.type << " " << c.path;
  }
}

TEST(DirectMedia, PostHasOneDefaultVariantTitledAfterTheFile) {
  // The title is the last path segment without query and extension. %20 is decoded to a space but
  // the plus sign stays, as it stands for a space only in form-encoded data, not in a path. The
  // URL itself is kept untouched, query included.
  auto post = DirectMediaPost("https://cdn.test/media/My%20Trip+2024.m4a?sig=1",
                              DirectMediaInfo{"audio", false, "m4a", 1234});
  EXPECT_EQ(post.Title, "My Trip+2024");
  EXPECT_EQ(post.PostURL, "https://cdn.test/media/My%20Trip+2024.m4a?sig=1");
  ASSERT_EQ(post.Medias.size(), 1u);
  const auto& m = post.Medias[0];
  EXPECT_EQ(m.MediaType, "audio");
  EXPECT_EQ(m.ResourceURL, post.PostURL);
  EXPECT_EQ(m.ResourceURLType, "resource");
  ASSERT_EQ(m.Variants.size(), 1u);
  EXPECT_TRUE(m.Variants[0].IsDefault);
  EXPECT_EQ(m.Variants[0].AudioURL, post.PostURL);
  EXPECT_EQ(m.Variants[0].AudioExt, "m4a");
  EXPECT_EQ(m.Variants[0].AudioFilesize, 1234);
  // An audio link fills only the audio side of the variant; a URL here would present it as
  // something with a picture.
  EXPECT_TRUE(m.Variants[0].VideoURL.empty());
}

// GoogleTest builds a new fixture for each test, so the request log and byte counts of the origin
// start empty every time.
class DirectProbeTest : public ::testing::Test {
 protected:
  testing::OriginServer origin;
};

TEST_F(DirectProbeTest, HeadOfTheLinkDecidesWithoutReadingTheBody) {
  // 3 MiB is large enough that reading the body by accident would show clearly in the byte count
  // checked at the end.
  const std::string big = testing::PatternBytes(3 * 1024 * 1024);
  origin.SetFile("/clip.mp4", big, "video/mp4");
  // A playlist with no EXT-X-STREAM-INF entry offers no qualities to choose from, so it is taken
  // as a direct link, unlike /master below.
  origin.SetFile("/live/stream", "#EXTM3U\n#EXT-X-ENDLIST\n", "application/vnd.apple.mpegurl");
  origin.SetFile("/page.html", "<html><video src=clip.mp4></video></html>", "text/html");
  origin.SetFile("/blob", "xyz", "application/octet-stream");

  auto clip = ProbeDirectMedia(Context::Background(), origin.URL("/clip.mp4?token=abc"));
  ASSERT_TRUE(clip);
  EXPECT_EQ(clip->Title, "clip");
  EXPECT_EQ(clip->Medias.at(0).MediaType, "video");
  EXPECT_EQ(clip->Medias[0].ResourceURL, origin.URL("/clip.mp4?token=abc"));
  // No body byte of the clip is served, so this size can come only from the headers of the HEAD
  // answer.
  EXPECT_EQ(clip->Medias[0].Variants.at(0).VideoFilesize, static_cast<int64_t>(big.size()));

  auto hls = ProbeDirectMedia(Context::Background(), origin.URL("/live/stream"));
  ASSERT_TRUE(hls);
  EXPECT_EQ(hls->Medias.at(0).MediaType, "video");
  EXPECT_EQ(hls->Medias[0].ResourceURL, origin.URL("/live/stream"));
  EXPECT_EQ(hls->Medias[0].Variants.at(0).VideoExt, "mp4");
  EXPECT_EQ(hls->Medias[0].Variants[0].VideoFilesize, 0);

  // Playlists with qualities to choose from are listed by the extractor.
  origin.SetFile("/master", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1000\nlow.m3u8\n", "application/vnd.apple.mpegurl");
  origin.SetFile("/show.mpd", "<?xml version=\"1.0\"?><MPD></MPD>", "application/dash+xml");
  EXPECT_FALSE(ProbeDirectMedia(Context::Background(), origin.URL("/master")));
  EXPECT_FALSE(ProbeDirectMedia(Context::Background(), origin.URL("/show.mpd")));

  // A page is refused because of its type, even though its markup embeds a video. The blob fails
  // for another reason: its type is generic and its path has no extension to decide by.
  EXPECT_FALSE(ProbeDirectMedia(Context::Background(), origin.URL("/page.html")));
  EXPECT_FALSE(ProbeDirectMedia(Context::Background(), origin.URL("/blob")));
  EXPECT_FALSE(ProbeDirectMedia(Context::Background(), origin.URL("/missing.mp4")));
  EXPECT_FALSE(ProbeDirectMedia(Context::Background(), "ftp://127.0.0.1/clip.mp4"));
  // Links that are not http, or not links at all, give an empty result like the other refusals, so
  // the caller needs no separate check for them.
  EXPECT_FALSE(ProbeDirectMedia(Context::Background(), "not a url"));
  // Only the refused HEAD (404) was followed by a one-byte GET.
  for (const auto& r : origin.Requests()) {
    if (r.target == "/live/stream" || r.target == "/master") continue;  // playlists are read to tell
    if (r.target != "/missing.mp4") {
      EXPECT_EQ(r.method, "HEAD") << r.target;
    } else if (r.method == "GET") {
      EXPECT_EQ(r.Header("Range"), "bytes=0-0");
    }
  }
  // Together with the method check in the loop, this shows that the clip was judged by its headers
  // alone.
  EXPECT_EQ(origin.BytesServed("/clip.mp4"), 0);
}

TEST_F(DirectProbeTest, RefusedHeadFallsBackToTheFirstByte) {
  const std::string body = testing::PatternBytes(200000);
  origin.SetFile("/song.mp3", body, "audio/mpeg");
  // The fault is limited to HEAD, so the GET that follows is answered normally with the file and
  // its type.
  origin.SetFault("/song.mp3", {.status = 405, .method = "HEAD"});
  auto song = ProbeDirectMedia(Context::Background(), origin.URL("/song.mp3"));
  ASSERT_TRUE(song);
  EXPECT_EQ(song->Medias.at(0).MediaType, "audio");
  // Only one byte is asked for, so the expected 200000 is the size of the whole file and not the
  // length of the part that was sent.
  EXPECT_EQ(song->Medias[0].Variants.at(0).AudioFilesize, static_cast<int64_t>(body.size()));
  auto reqs = origin.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "HEAD");
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].Header("Range"), "bytes=0-0");
  // The bound also holds if the connection is closed before that byte is sent.
  EXPECT_LE(origin.BytesServed("/song.mp3"), 1);
}

TEST_F(DirectProbeTest, CancelledContextProbesNothing) {
  origin.SetFile("/clip.mp4", "data", "video/mp4");
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel.Cancel();
  // The file would pass the probe under a live context, so the empty result comes from the
  // cancellation.
  EXPECT_FALSE(ProbeDirectMedia(ctx, origin.URL("/clip.mp4")));
}

// The extractor asks the link first: a media link never reaches yt-dlp or
// the API service; a page still does.
class CountingLocal : public LocalExtractor {
 public:
  Result<garden::Post> Post(const Context&, std::string_view url, const LocalOptions&) override {
    ++posts;
    garden::Post p;
    // The suffix marks the answer as this extractor's own, so the test can tell it from a post
    // built by the probe, whose resource URL is the bare link.
    p.Medias.push_back(garden::NewVideoMedia(std::string(url) + "#from-page", ""));
    return p;
  }
  Result<garden::Playlist> PlayList(const Context&, std::string_view, std::string_view, const LocalOptions&) override {
    return Fail(NewJSError(codes::kNoMediaFound));
  }
  // Atomic, so the count stays right even if the extractor calls Post from another thread than the
  // one reading it.
  std::atomic<int> posts{0};
};

TEST_F(DirectProbeTest, ExtractorSkipsItsExtractorsForMediaLinks) {
  testing::TempDir tmp;
  storage::ConfigStorage config{storage::LocalStorage(tmp / "preferences.yaml")};
  storage::KVStorage kv{storage::LocalStorage(tmp / "kv.json")};
  auto prefs = config.GetPreferences();
  prefs.General.ExtractLocalOnly = true;  // no API service to ask
  ASSERT_TRUE(config.SetPreferences(prefs));
  // Shared with the extractor, so the test keeps its own handle for reading the call count
  // afterwards.
  auto local = std::make_shared<CountingLocal>();
  // The direct probe is left at its default here. Locals are destroyed in reverse order, so the
  // extractor goes before the storages it was given.
  Extractor ex(config, kv, local);
  origin.SetFile("/v.webm", "webm-bytes", "video/webm");
  origin.SetFile("/index", "#EXTM3U\n", "application/vnd.apple.mpegurl");
  origin.SetFile("/watch.html", "<html></html>", "text/html");

  auto file = ex.Post(Context::Background(), origin.URL("/v.webm"), "single", "");
  ASSERT_TRUE(file) << file.error().Text();
  EXPECT_EQ(file->Medias.at(0).ResourceURL, origin.URL("/v.webm"));
  EXPECT_EQ(file->PostURL, origin.URL("/v.webm"));
  auto hls = ex.Post(Context::Background(), origin.URL("/index"), "single", "");
  ASSERT_TRUE(hls) << hls.error().Text();
  EXPECT_EQ(hls->Medias.at(0).ResourceURL, origin.URL("/index"));
  // Checked before the page is requested, so the count of 1 afterwards belongs to the page alone.
  EXPECT_EQ(local->posts.load(), 0);

  auto page = ex.Post(Context::Background(), origin.URL("/watch.html"), "single", "");
  ASSERT_TRUE(page) << page.error().Text();
  EXPECT_EQ(local->posts.load(), 1);
  EXPECT_EQ(page->Medias.at(0).ResourceURL, origin.URL("/watch.html") + "#from-page");
}

}  // namespace
}  // namespace corvida::extract
