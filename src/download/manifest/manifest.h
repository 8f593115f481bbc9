#pragma once
// The parsed form of one media source: the segments to fetch, an optional
// initialisation segment and AES-128 key, and, for adaptive streams, the
// companion audio and subtitle renditions. HLS playlists, DASH MPDs and plain
// HTTP resources (split into byte ranges) are understood. Nothing here
// downloads media; the segment client does.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/error.h"
#include "core/header.h"
#include "core/io.h"

namespace corvida::download::manifest {

// Kind of source (`Manifest::Type`): "hls", "dash" or "http".
inline constexpr std::string_view kTypeHLS = "hls";
inline constexpr std::string_view kTypeDASH = "dash";
inline constexpr std::string_view kTypeHTTP = "http";

inline constexpr std::string_view kMediaVideo = "video";
inline constexpr std::string_view kMediaAudio = "audio";
inline constexpr std::string_view kMediaSubtitle = "subtitle";

/// Decrypts one downloaded segment: reads the whole ciphertext from `in` and
/// writes exactly the plaintext to `out` (streamed, never held whole). May run
/// on many threads at once.
using DecodeFunc = std::function<Status(const Context& ctx, io::Reader& in, io::Writer& out)>;

/// A shared completion flag: copies of a segment observe the same flag.
using DoneFlag = std::shared_ptr<std::atomic<bool>>;

struct EncryptionInfo {
  std::string Method;
  std::string KeyURI;
  std::string IV;

  bool operator==(const EncryptionInfo&) const = default;
};

struct Segment {
  std::string URI;        ///< absolute after ToDownloadSegments; as written before
  double Duration = 0;    ///< seconds; -1 for byte ranges and parsed init segments
  int64_t Offset = 0;     ///< first byte of a range
  int64_t Length = 0;     ///< byte count; 0 when unknown
  int Index = 0;          ///< position in the download list (segment client)
  std::string TempDownloadFilePath;  ///< the part file (segment client)
  DoneFlag Done;          ///< null when the segment has no flag
  DecodeFunc Decode;      ///< null when not encrypted
  /// The key of this segment when the playlist changes keys part-way (key
  /// rotation, IVs from sequence numbers, clear and encrypted parts): it
  /// overrides the manifest's Encryption; Method "NONE" means clear. Absent
  /// (and in metadata written before it existed): the manifest's Encryption.
  std::optional<EncryptionInfo> Key;

  bool IsDone() const { return Done && Done->load(); }
  void SetDone(bool v = true) const {
    if (Done) Done->store(v);
  }
};

struct DownloadResult;

struct Manifest {
  std::string Type;  ///< kTypeHLS, kTypeDASH or kTypeHTTP
  std::string BaseURL;
  std::string MediaType;
  bool IsLive = false;
  std::vector<Segment> Segments;
  std::optional<Segment> InitSegment;
  std::optional<EncryptionInfo> Encryption;
  std::vector<Manifest> ExtMedias;

  /// The list the segment client downloads: init segment first, URIs
  /// resolved, `Done` flags shared with this manifest, `Decode` set for
  /// AES-128 (each segment with the key in force for it; one decryptor,
  /// which caches keys by URI, serves the list). An empty manifest gives an
  /// empty result.
  DownloadResult ToDownloadSegments() const;
  /// Some media segment has a duration > 0.
  bool HasDuration() const;
  /// Sum of the media segments' durations, in seconds.
  double TotalDuration() const;
};

/// How an encrypted download list is decrypted; stored with the resume data
/// so that the decoder can be rebuilt after a restart.
struct DecryptConfig {
  std::string Method;  ///< "AES-128-CBC"
  std::string KeyURI;
  std::string Key;     ///< reserved; never filled
  std::string IV;
  std::string BaseURL;

  /// The decoder for this configuration: null (no error) for an empty
  /// method; fails with "unsupported decrypt method: <m>" for others.
  Result<DecodeFunc> CreateDecoder() const;
};

struct DownloadResult {
  std::vector<Segment> Segments;
  std::optional<manifest::DecryptConfig> DecryptConfig;
};

/// The headers of a probed URL.
struct ResponseHeader {
  ::corvida::Header Header;
  int64_t ContentLength = -1;  ///< -1 when the server gave none
  int StatusCode = 0;
  /// The first bytes of the probe's body (at most kSniffBytes; one byte when
  /// the server honoured the probe's range), to recognise a playlist or MPD
  /// behind a URL without a telling extension.
  std::string Prefix;
};

/// Parses `url` into a manifest (HLS, DASH or HTTP, chosen by the task cache
/// hint "url-type:<url>" or by the URL's extension; a resource taken for
/// plain HTTP is still recognised as a playlist or MPD by its Content-Type
/// or its first bytes, see ParseHTTP), sending `headers` with
/// every request. A JSError is returned unchanged; other failures are
/// "parse manifest failed [<url>]: <cause>". Every segment gets a fresh
/// `Done` flag. Blocks; honours `ctx`.
Result<Manifest> Parse(const Context& ctx, const std::string& url, const Header& headers);

/// The URL parses and its lower-cased path ends in ".m3u8".
bool IsHLS(std::string_view url);
/// The URL parses and its lower-cased path ends in ".mpd".
bool IsDASH(std::string_view url);

/// "url-type:" + url: the source type found earlier for the URL.
std::string GetURLTypeCacheKey(std::string_view url);
/// "url-header:" + url: the ResponseHeader found earlier for the URL.
std::string GetURLRangeRespCacheKey(std::string_view url);

/// Classifies a transport failure: proxy connection → "proxyError", proxy
/// time-out → "proxyTimeoutError", expired deadline → "requestTimeoutError",
/// else "networkError"; the JSError wraps `err`.
Error WrapHTTPError(const Context& ctx, const Error& err);
/// The JSError of a refused request: 407 → "proxyError", else "serverError"
/// with the status as detail.
Error StatusError(int status);

/// The JSError "drmProtectedError" for a stream under DRM (or an encryption
/// that cannot be undone here), wrapping `reason`.
Error DRMProtectedError(std::string reason);
/// `err` is, or wraps, a "drmProtectedError".
bool IsDRMProtected(const Error& err);

/// Gives every segment (and init segment) of `m` and its renditions a fresh false flag.
void ResetDoneFlags(Manifest& m);

// JSON forms used by the resume metadata. Segment keys: "uri", "duration",
// "offset", "length", "index", "tempDownloadFilePath", "done" (each omitted
// when empty; "done" present whenever the segment has a flag), and
// "encryption" ({"Method","KeyURI","IV"}) only for a segment with its own key. Manifest
// members are written as "Type", "BaseURL", ... and never omitted.
void to_json(nlohmann::json& j, const Segment& s);
void from_json(const nlohmann::json& j, Segment& s);
void to_json(nlohmann::json& j, const Manifest& m);
void from_json(const nlohmann::json& j, Manifest& m);
void to_json(nlohmann::json& j, const DecryptConfig& c);
void from_json(const nlohmann::json& j, DecryptConfig& c);

}  // namespace corvida::download::manifest
