#pragma once
// Interpretation of the JSON document yt-dlp prints for a page
// ("--dump-single-json"): formats become the variants of a Post, the best
// format per video quality and per audio language is kept, video-only
// formats are paired with the best audio track, and subtitles, statistics
// and request headers (cookies included) are collected.
//
// Decoding is lenient: yt-dlp writes null for unknown values and its keys
// vary by site, so a missing, null or mistyped member keeps its zero value.
// Pure functions; thread-safe.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/records/garden.h"

namespace corvida::extract::ytdlp {

/// One downloadable format of a yt-dlp document.
struct Format {
  std::string FormatID;    ///< "format_id"
  std::string FormatNote;  ///< "format_note"
  std::string Format;      ///< "format"
  std::string Ext;         ///< "ext"
  std::string Protocol;    ///< "protocol"
  std::string ACodec;      ///< "acodec"
  std::string VCodec;      ///< "vcodec"
  std::string URL;         ///< "url"
  int64_t Width = 0;       ///< "width"
  int64_t Height = 0;      ///< "height"
  std::optional<double> FPS;  ///< "fps"
  std::string AudioExt;    ///< "audio_ext"
  std::string VideoExt;    ///< "video_ext"
  std::optional<double> ABR;  ///< "abr"
  std::optional<double> TBR;  ///< "tbr"
  std::string Resolution;  ///< "resolution"
  std::optional<int64_t> ASR;  ///< "asr"
  int64_t Filesize = 0;    ///< "filesize"
  std::string Cookies;     ///< "cookies": Set-Cookie-like text yt-dlp needed
  std::map<std::string, std::string> HTTPHeaders;  ///< "http_headers"
  std::string Language;    ///< "language"
  int Separate = 0;        ///< set to 1 here for video-only formats
};

/// One subtitle file of a yt-dlp document.
struct SubtitleEntry {
  std::string Ext;   ///< "ext"
  std::string URL;   ///< "url"
  std::string Name;  ///< "name"
};

/// A yt-dlp document (a page, or a playlist with entries).
struct YtDlpResult {
  std::string ID, Title, Description;  ///< "id", "title", "description"
  std::vector<ytdlp::Format> Formats;  ///< "formats"
  std::string Thumbnail;               ///< "thumbnail"
  double Duration = 0;                 ///< "duration", seconds
  std::optional<int64_t> ViewCount, LikeCount, CommentCount;
  double Timestamp = 0;                ///< "timestamp", Unix seconds
  std::string WebpageURL, URL, Ext;    ///< "webpage_url", "url", "ext"
  std::map<std::string, std::string> HTTPHeaders;                   ///< "http_headers"
  std::map<std::string, std::vector<SubtitleEntry>> Subtitles;      ///< "subtitles"
  bool IsLive = false;                 ///< "is_live"
  std::string Type;                    ///< "_type": "playlist" for a nested list
  std::vector<YtDlpResult> Entries;    ///< "entries" (null entries are skipped)
  std::string Uploader, UploaderID, Channel, Playlist;  ///< profile names
};

void from_json(const nlohmann::json& j, Format& f);
void from_json(const nlohmann::json& j, SubtitleEntry& s);
void from_json(const nlohmann::json& j, YtDlpResult& r);

/// Parses yt-dlp's output. Fails when the text is not JSON or not an object.
Result<YtDlpResult> DecodeResult(std::string_view text);

/// The Post of a page document; nothing when the document has no id.
std::optional<garden::Post> ParsePost(const YtDlpResult& result);
/// The Post of a page as the post extraction returns it: a page document, or,
/// for a page holding several media entries (two videos on one page), one
/// post titled after the page with the medias of every entry, in order, so
/// that the user picks among them. Entries that only link to other pages are
/// left out; at most `max_entries` entries are read. Live entries give live
/// medias. The " (N)" yt-dlp appends to an entry's title is dropped. Nothing
/// when no entry has an id.
std::optional<garden::Post> ParsePage(const YtDlpResult& doc, size_t max_entries = 100);
/// `title` without the " (N)" suffix yt-dlp gives to entry N of a page whose
/// id is the page's id followed by "-N"; other titles are unchanged.
std::string EntryTitle(std::string_view title, std::string_view id);
/// The post fields every yt-dlp document fills the same way: title, text,
/// id, link, counters and creation time.
garden::Post PostHeader(const YtDlpResult& result);
/// Every "video" media of `post` becomes "live".
void ParseLive(garden::Post& post);

/// The entries of `entry` flattened (an entry with entries is replaced by
/// its own flattened entries, in order); an entry without entries stands
/// for itself.
std::vector<YtDlpResult> CollectEntries(const YtDlpResult& entry);

/// The quality class of a format: the first "<digits>p" in format,
/// format_note or format_id, else the frame size, snapped to the standard
/// qualities (the higher one on a tie).
int64_t GetVideoQuality(const Format& format);
/// "zh" 5, "en" 4, "ja" 3, "ko" 2, else 0 (by the first two letters, any case).
int GetAudioLanguagePriority(std::string_view tag);
/// The format note says "original".
bool IsDefaultAudio(const Format& format);

/// Highest quality first; stable.
void SortOutputVideoFormats(std::vector<garden::MediaVariant>& variants);
/// Default tracks first, then by the language's row in the language table
/// (unknown tags count as row 0); stable.
void SortOutputAudioFormats(std::vector<garden::MediaVariant>& variants);

/// A Cookie header value from Set-Cookie-like text: attributes dropped,
/// values unquoted, "|" written "%7C" and spaces "+".
std::string CleanSetCookieHeader(std::string_view text);

/// RFC 3339 text of a Unix time in local time; the fraction of a second is
/// written to the millisecond, without trailing zeros, only when non-zero.
std::string FormatTimestamp(double unix_seconds);

}  // namespace corvida::extract::ytdlp
