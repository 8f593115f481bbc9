#include "core/records/garden.h"

#include <tuple>

#include "core/records/enums.h"
#include "core/records/json_fields.h"

namespace corvida::garden {

using records::Json;
using records::Key;
using records::OmitEmpty;
using records::ReadFields;
using records::ReadKey;
using records::WriteFields;

namespace {

// Canonical keys, in wire order.

constexpr auto VariantFields() {
  using R = MediaVariant;
  return std::tuple(
      OmitEmpty("fps", &R::FPS), OmitEmpty("video_codec", &R::VideoCodec),
      OmitEmpty("audio_codec", &R::AudioCodec), OmitEmpty("quality", &R::Quality),
      OmitEmpty("quality_label", &R::QualityLabel), OmitEmpty("video_url", &R::VideoURL),
      OmitEmpty("video_ext", &R::VideoExt), OmitEmpty("video_filesize", &R::VideoFilesize),
      OmitEmpty("audio_url", &R::AudioURL), OmitEmpty("audio_ext", &R::AudioExt),
      OmitEmpty("audio_filesize", &R::AudioFilesize), OmitEmpty("language_tag", &R::LanguageTag),
      OmitEmpty("language_name", &R::LanguageName), OmitEmpty("video_proxy_url", &R::VideoProxyURL),
      OmitEmpty("audio_proxy_url", &R::AudioProxyURL), OmitEmpty("is_default", &R::IsDefault));
}

constexpr auto MediaFields() {
  using R = Media;
  return std::tuple(OmitEmpty("duration", &R::Duration), Key("media_type", &R::MediaType),
                    Key("resource_url", &R::ResourceURL), OmitEmpty("preview_url", &R::PreviewURL),
                    OmitEmpty("variants", &R::Variants), OmitEmpty("headers", &R::Headers),
                    OmitEmpty("resource_url_type", &R::ResourceURLType),
                    OmitEmpty("resource_proxy_url", &R::ResourceProxyURL),
                    OmitEmpty("preview_proxy_url", &R::PreviewProxyURL),
                    OmitEmpty("subtitles", &R::Subtitles), OmitEmpty("created_at", &R::CreatedAt));
}

constexpr auto ProfileFields() {
  using R = Profile;
  return std::tuple(
      Key("username", &R::Username), Key("avatar_url", &R::AvatarURL), OmitEmpty("id", &R::ID),
      OmitEmpty("display_name", &R::DisplayName), OmitEmpty("biography", &R::Biography),
      OmitEmpty("post_count", &R::PostCount), OmitEmpty("following_count", &R::FollowingCount),
      OmitEmpty("follower_count", &R::FollowerCount), OmitEmpty("created_at", &R::CreatedAt),
      OmitEmpty("banner_url", &R::BannerURL), OmitEmpty("is_verified", &R::IsVerified));
}

constexpr auto PostFields() {
  using R = Post;
  return std::tuple(
      OmitEmpty("site", &R::Site), OmitEmpty("title", &R::Title), OmitEmpty("text", &R::Text),
      Key("medias", &R::Medias), Key("overseas", &R::Overseas), OmitEmpty("id", &R::ID),
      OmitEmpty("created_at", &R::CreatedAt), OmitEmpty("stats", &R::Stats),
      OmitEmpty("author", &R::Author), OmitEmpty("post_url", &R::PostURL),
      OmitEmpty("is_pinned", &R::IsPinned), OmitEmpty("reposted_post", &R::RepostedPost),
      OmitEmpty("quoted_post", &R::QuotedPost));
}

constexpr auto PlaylistFields() {
  using R = Playlist;
  return std::tuple(OmitEmpty("site", &R::Site), Key("next_cursor", &R::NextCursor),
                    Key("has_more", &R::HasMore), Key("posts", &R::Posts),
                    Key("overseas", &R::Overseas), OmitEmpty("profile", &R::Profile));
}

/// Reads alternate `key` (always decoded, so a type mismatch fails as for any
/// key) and stores it in `field` when `field` is still empty.
template <class T>
void FillFrom(const Json& j, std::string_view key, T& field) {
  T alternate{};
  ReadKey(j, key, alternate);
  if (field == T{}) field = std::move(alternate);
}

std::string WithScheme(std::string_view url) {
  if (url.starts_with("//")) return "http:" + std::string(url);
  return std::string(url);
}

Media NewMedia(std::string_view type, std::string_view resource_url, std::string_view preview_url) {
  Media m;
  m.MediaType = type;
  m.ResourceURL = WithScheme(resource_url);
  m.PreviewURL = WithScheme(preview_url);
  return m;
}

template <class T>
Result<T> Decode(std::string_view text) {
  Json j;
  try {
    j = Json::parse(text);
  } catch (const Json::exception& e) {
    return Fail(Error::New(e.what()));
  }
  return FromJSON<T>(j);
}

}  // namespace

bool operator==(const Post& a, const Post& b) {
  auto same = [](const std::shared_ptr<Post>& x, const std::shared_ptr<Post>& y) {
    return x == y || (x && y && *x == *y);
  };
  auto fields = [](const Post& p) {
    return std::tie(p.Site, p.Title, p.Text, p.Medias, p.Overseas, p.ID, p.CreatedAt, p.Stats,
                    p.Author, p.PostURL, p.IsPinned);
  };
  return fields(a) == fields(b) && same(a.RepostedPost, b.RepostedPost) &&
         same(a.QuotedPost, b.QuotedPost);
}

void to_json(Json& j, const MediaVariant& v) { WriteFields(j, v, VariantFields()); }

void from_json(const Json& j, MediaVariant& v) {
  ReadFields(j, v, VariantFields());
  if (j.is_null()) return;
  FillFrom(j, "quality_note", v.QualityLabel);
  FillFrom(j, "video_size", v.VideoFilesize);
  FillFrom(j, "audio_size", v.AudioFilesize);
  bool fallback = false;
  ReadKey(j, "default", fallback);
  if (!records::HasValue(j, "is_default")) v.IsDefault = fallback;
}

CORVIDA_JSON_RECORD(SubtitleURL, Key("url", &R::URL), Key("format", &R::Format))

CORVIDA_JSON_RECORD(Subtitle, Key("language_name", &R::LanguageName),
                    Key("language_tag", &R::LanguageTag), Key("urls", &R::URLs))

void to_json(Json& j, const Media& v) { WriteFields(j, v, MediaFields()); }

void from_json(const Json& j, Media& v) {
  ReadFields(j, v, MediaFields());
  if (j.is_null()) return;
  std::vector<MediaVariant> formats;
  ReadKey(j, "formats", formats);
  if (!records::HasValue(j, "variants")) v.Variants = std::move(formats);
}

CORVIDA_JSON_RECORD(Stats, OmitEmpty("bookmark_count", &R::BookmarkCount),
                    Key("comment_count", &R::CommentCount), Key("like_count", &R::LikeCount),
                    Key("share_count", &R::ShareCount), OmitEmpty("view_count", &R::ViewCount))

void to_json(Json& j, const Profile& v) { WriteFields(j, v, ProfileFields()); }

void from_json(const Json& j, Profile& v) {
  ReadFields(j, v, ProfileFields());
  if (j.is_null()) return;
  FillFrom(j, "image_url", v.AvatarURL);
  FillFrom(j, "nickname", v.DisplayName);
  FillFrom(j, "followers_count", v.FollowerCount);
  FillFrom(j, "verified", v.IsVerified);
}

void to_json(Json& j, const Post& v) { WriteFields(j, v, PostFields()); }

void from_json(const Json& j, Post& v) {
  ReadFields(j, v, PostFields());
  if (j.is_null()) return;
  FillFrom(j, "user", v.Author);
  bool fallback = false;
  ReadKey(j, "pinned", fallback);
  if (!records::HasValue(j, "is_pinned")) v.IsPinned = fallback;
}

void to_json(Json& j, const Playlist& v) { WriteFields(j, v, PlaylistFields()); }

void from_json(const Json& j, Playlist& v) {
  ReadFields(j, v, PlaylistFields());
  if (j.is_null()) return;
  FillFrom(j, "user", v.Profile);
}

Result<Post> DecodePost(std::string_view json) { return Decode<Post>(json); }
Result<Playlist> DecodePlaylist(std::string_view json) { return Decode<Playlist>(json); }
Result<Media> DecodeMedia(std::string_view json) { return Decode<Media>(json); }

Media NewVideoMedia(std::string_view resource_url, std::string_view preview_url) {
  return NewMedia(enums::kMediaTypeVideo, resource_url, preview_url);
}

Media NewAudioMedia(std::string_view resource_url, std::string_view preview_url) {
  return NewMedia(enums::kMediaTypeAudio, resource_url, preview_url);
}

}  // namespace corvida::garden
