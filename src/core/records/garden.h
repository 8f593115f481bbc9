#pragma once
// Extraction records: what an extractor (the API service or the local
// yt-dlp driver) returns for a post or a page of a playlist.
//
// JSON encoding writes the canonical keys only. Decoding is tolerant of the
// spellings different extractors use: after the canonical keys it reads
// alternates, each filling its field only when the canonical key left it
// empty (see from_json of each record). Missing keys and nulls leave zero
// values; a value of the wrong JSON type fails the whole decode.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace corvida::garden {

/// One format of a media item: a video stream and/or an audio stream.
struct MediaVariant {
  double FPS = 0;
  std::string VideoCodec;
  std::string AudioCodec;
  std::int64_t Quality = 0;  ///< frame height class, e.g. 1080
  std::string QualityLabel;  ///< "4K", "1080p", ...
  std::string VideoURL;
  std::string VideoExt;
  std::int64_t VideoFilesize = 0;
  std::string AudioURL;
  std::string AudioExt;
  std::int64_t AudioFilesize = 0;
  std::string LanguageTag;  ///< audio track language
  std::string LanguageName;
  std::string VideoProxyURL;
  std::string AudioProxyURL;
  bool IsDefault = false;  ///< the default audio track

  bool operator==(const MediaVariant&) const = default;
};

/// One file of a subtitle track.
struct SubtitleURL {
  std::string URL;
  std::string Format;  ///< file format name ("vtt", "srt", ...)

  bool operator==(const SubtitleURL&) const = default;
};

/// A subtitle track and its files.
struct Subtitle {
  std::string LanguageName;
  std::string LanguageTag;
  std::vector<SubtitleURL> URLs;

  bool operator==(const Subtitle&) const = default;
};

/// One media item of a post.
struct Media {
  double Duration = 0;    ///< seconds
  std::string MediaType;  ///< "video", "image", "audio" or "file"
  /// Direct media URL, manifest URL or, for ResourceURLType "post", a page to extract again.
  std::string ResourceURL;
  std::string PreviewURL;  ///< thumbnail
  std::vector<MediaVariant> Variants;
  std::map<std::string, std::string> Headers;  ///< request headers the host requires
  std::string ResourceURLType;                 ///< "post", "resource" or empty
  std::string ResourceProxyURL;                ///< the same resource through the relay
  std::string PreviewProxyURL;
  std::vector<Subtitle> Subtitles;
  std::string CreatedAt;

  bool operator==(const Media&) const = default;
};

/// Counters of a post; null when the extractor does not know them.
struct Stats {
  std::optional<std::int64_t> BookmarkCount;
  std::optional<std::int64_t> CommentCount;
  std::optional<std::int64_t> LikeCount;
  std::optional<std::int64_t> ShareCount;
  std::optional<std::int64_t> ViewCount;

  bool operator==(const Stats&) const = default;
};

/// The author of a post or the owner of a playlist.
struct Profile {
  std::string Username;
  std::string AvatarURL;
  std::string ID;
  std::string DisplayName;
  std::string Biography;
  std::int64_t PostCount = 0;
  std::int64_t FollowingCount = 0;
  std::int64_t FollowerCount = 0;
  std::string CreatedAt;
  std::string BannerURL;
  bool IsVerified = false;

  bool operator==(const Profile&) const = default;
};

/// One post with its media. Copies share RepostedPost and QuotedPost.
struct Post {
  std::string Site;  ///< site key
  std::string Title;
  std::string Text;  ///< caption
  std::vector<Media> Medias;
  std::int64_t Overseas = 0;  ///< 0 or 1, as the extractor delivers it
  std::string ID;
  std::string CreatedAt;
  std::optional<garden::Stats> Stats;
  std::optional<Profile> Author;
  std::string PostURL;
  bool IsPinned = false;
  std::shared_ptr<Post> RepostedPost;
  std::shared_ptr<Post> QuotedPost;

  /// True when the post has no media.
  bool IsEmpty() const { return Medias.empty(); }
  /// Title when non-empty, else Text.
  const std::string& DisplayText() const { return Title.empty() ? Text : Title; }
  /// Field-wise equality; the reposted and quoted posts compare by content.
  friend bool operator==(const Post& a, const Post& b);
};

/// One page of a profile, channel or playlist.
struct Playlist {
  std::string Site;
  std::string NextCursor;  ///< opaque; passed back to get the next page
  bool HasMore = false;
  std::vector<Post> Posts;
  std::int64_t Overseas = 0;
  std::optional<garden::Profile> Profile;

  bool operator==(const Playlist&) const = default;
};

void to_json(nlohmann::json& j, const MediaVariant& v);
/// Alternates: "quality_note" fills an empty QualityLabel, "video_size" and
/// "audio_size" fill zero file sizes; IsDefault comes from "is_default" when
/// present, else from "default".
void from_json(const nlohmann::json& j, MediaVariant& v);
void to_json(nlohmann::json& j, const SubtitleURL& v);
void from_json(const nlohmann::json& j, SubtitleURL& v);
void to_json(nlohmann::json& j, const Subtitle& v);
void from_json(const nlohmann::json& j, Subtitle& v);
void to_json(nlohmann::json& j, const Media& v);
/// Alternate: "formats" gives Variants when "variants" is absent or null.
void from_json(const nlohmann::json& j, Media& v);
void to_json(nlohmann::json& j, const Stats& v);
void from_json(const nlohmann::json& j, Stats& v);
void to_json(nlohmann::json& j, const Profile& v);
/// Alternates: "image_url" fills an empty AvatarURL, "nickname" an empty
/// DisplayName, "followers_count" a zero FollowerCount, "verified" a false IsVerified.
void from_json(const nlohmann::json& j, Profile& v);
void to_json(nlohmann::json& j, const Post& v);
/// Alternates: "user" fills a null Author; IsPinned comes from "is_pinned"
/// when present, else from "pinned".
void from_json(const nlohmann::json& j, Post& v);
void to_json(nlohmann::json& j, const Playlist& v);
/// Alternate: "user" fills a null Profile.
void from_json(const nlohmann::json& j, Playlist& v);

/// Decodes a JSON value into a record; the error carries the decoder's text.
template <class T>
Result<T> FromJSON(const nlohmann::json& j) {
  try {
    return j.get<T>();
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error::New(e.what()));
  }
}

/// Parses and decodes JSON text; the error carries the parser's or decoder's text.
Result<Post> DecodePost(std::string_view json);
Result<Playlist> DecodePlaylist(std::string_view json);
Result<Media> DecodeMedia(std::string_view json);

/// A "video" Media; a URL starting with "//" gets the "http:" scheme.
Media NewVideoMedia(std::string_view resource_url, std::string_view preview_url);
/// An "audio" Media; a URL starting with "//" gets the "http:" scheme.
Media NewAudioMedia(std::string_view resource_url, std::string_view preview_url);

}  // namespace corvida::garden
