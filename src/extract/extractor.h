#pragma once
// Turning a page URL into a Post or a page of a Playlist: the strategy of
// the route rules picks the first extractor (the API service or the local
// yt-dlp driver) and the one tried when it fails. Per-domain health counters
// in the key/value store suspend local extraction for a day after repeated
// failures; cookies the page supplied are kept per site for a day and handed
// to yt-dlp through a private temporary file.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/records/garden.h"
#include "core/records/types.h"
#include "extract/direct.h"
#include "extract/local_extractor.h"
#include "net/client.h"
#include "storage/config_storage.h"
#include "storage/kv_storage.h"
#include "task/semaphore.h"

namespace corvida::extract {

/// The context value that overrides the signed-in user's session for one extraction.
inline constexpr ContextKey<std::string> kSessionIDKey{"sessionID"};
/// A child of `ctx` carrying `session_id` under "sessionID".
Context ContextWithSessionID(const Context& ctx, std::string session_id);

/// Key/value store keys.
std::string GetCookieKVKey(std::string_view url);  ///< "cookie_<site key, else host>"
std::string GetPostDeadKVKey(std::string_view domain);
std::string GetPostLocalExtractErrCountKVKey(std::string_view domain);
std::string GetPlaylistDeadKVKey(std::string_view domain);
std::string GetPlaylistLocalExtractErrCountKVKey(std::string_view domain);

/// Lifetimes of the store entries.
inline constexpr std::chrono::hours kCookieTTL{24};
inline constexpr std::chrono::hours kDeadTTL{24};
inline constexpr std::chrono::hours kErrCountTTL{3};
/// Local failures after which a domain is marked dead.
inline constexpr int64_t kDeadAfterFailures = 3;

/// Scenes of a post extraction.
inline constexpr std::string_view kSceneBulk = "bulk";
inline constexpr std::string_view kSceneSingle = "single";

/// Thread-safe: any number of extractions may run at once.
class Extractor {
 public:
  /// `bulk` bounds bulk-scene attempts (3 permits when null).
  Extractor(storage::ConfigStorage& config, storage::KVStorage& kv, std::shared_ptr<LocalExtractor> local,
            std::shared_ptr<task::Semaphore> bulk = nullptr);

  /// The API client; until set, server attempts fail with "networkError".
  void SetAPI(std::shared_ptr<net::Client> api);
  /// How a link is tested for being the media itself before any extractor
  /// runs (ProbeDirectMedia unless replaced; null: never). Call before the
  /// first extraction.
  void SetDirectProbe(DirectProbe probe) { direct_probe_ = std::move(probe); }

  /// One post. A link that answers with a media type (a file or an HLS/DASH
  /// playlist) is its own post, without the API service or yt-dlp (see
  /// direct.h). A non-empty `cookie` is stored for the URL's site and forces
  /// local extraction only. Errors are JSErrors; NeedCookie is set when the
  /// local extractor said a cookie would help (a cached cookie that did not
  /// help is then discarded). Blocks; honours `ctx`.
  Result<garden::Post> Post(const Context& ctx, std::string_view url, std::string_view scene,
                            std::string_view cookie);

  /// One page of a playlist: with a local cursor from the local extractor,
  /// with any other cursor from the API service, and for the first page by
  /// the "playlist" strategy. An empty URL is "invalidParameterError"
  /// (detail "url"). Blocks; honours `ctx`.
  Result<garden::Playlist> Playlist(const Context& ctx, const types::ExtractReq& req);

 private:
  std::shared_ptr<net::Client> API() const;
  void CountLocalFailure(const std::string& count_key, const std::string& dead_key);

  storage::ConfigStorage& config_;
  storage::KVStorage& kv_;
  std::shared_ptr<LocalExtractor> local_;
  std::shared_ptr<task::Semaphore> bulk_;
  DirectProbe direct_probe_ = ProbeDirectMedia;
  mutable std::mutex api_mu_;
  std::shared_ptr<net::Client> api_;  // guarded by api_mu_
  std::mutex counter_mu_;             // serialises read-increment-mark of the health counters
};

}  // namespace corvida::extract
