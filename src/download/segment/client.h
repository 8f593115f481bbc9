#pragma once
// The segment download client: fetches one media resource into one file.
//
// Segments are downloaded in parallel into part files in a folder next to
// the output (named by the URL hash), resumed from what an earlier attempt
// left, and renamed to a final name once complete (and decrypted): the
// rename records completion, so a killed program loses only what was in
// flight. The final files are concatenated in list order into
// "<name>.downloading", which is then renamed to the output. The byte ranges
// of a plain resource of known size skip the parts: they are written in
// place into one file in that folder, each range keeping a record of its
// progress, and the file becomes the output. The part folder is removed only
// after success, so a failed download resumes.
//
// Byte ranges of a plain resource: a slow range's back half may go to an idle
// worker (a piece, resumed on its own after a crash), unless more connections
// proved to add nothing (then only a stalled range is split); a server that
// answers a ranged request with the whole body gets one transfer of the whole
// file.
// 429/503 answers halve the workers and are waited out (Retry-After); when
// each connection is held to the same rate and more of them raise the total,
// workers are added up to max_connections. Every received byte is drawn from
// the speed limiter when one is set.
//
// A live stream (a playlist without end) is polled until the download's
// context is cancelled with ErrStopLive(); that stop is a success: every
// segment finished by then is merged (see Download).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/header.h"
#include "download/manifest/manifest.h"
#include "download/segment/speed_limit.h"
#include "task/progress.h"

namespace corvida::download::segment {

/// "stop live": the cancellation cause that ends a live recording as a success.
const Error& ErrStopLive();
/// True when `err`, or the cancellation cause of `ctx`, is ErrStopLive().
bool IsStopLive(const Context& ctx, const Error& err);

/// Settings of one Download, built from options applied in order.
struct Options {
  std::string proxy;  ///< only used to recognise proxy time-outs
  Header header;      ///< request headers of every segment
  std::shared_ptr<task::Monitor> monitor;
  std::string url_hash;  ///< part-file folder and prefix; MD5 of the URL when empty
  std::optional<manifest::Manifest> manifest;  ///< parsed from the URL when absent
  int concurrent_number = 8;
  /// Connections a download may grow to when each one is throttled (1-32).
  int max_connections = 16;
  /// Shared download speed limit; null: none.
  SpeedLimiter* limiter = nullptr;
  std::chrono::milliseconds live_refresh{std::chrono::seconds(5)};
};
using Option = std::function<void(Options&)>;

Option WithProxy(std::string proxy);
Option WithHeader(Header header);
Option WithMonitor(std::shared_ptr<task::Monitor> monitor);
Option WithURLHash(std::string hash);
Option WithManifest(manifest::Manifest m);
/// Segments downloaded at once (values below 1 mean 1).
Option WithConcurrentNumber(int n);
/// The most connections adaptive concurrency may open (clamped to 1-32).
Option WithMaxConnections(int n);
/// Draw every received byte from `limiter` (shared by all downloads).
Option WithSpeedLimiter(SpeedLimiter* limiter);
/// How often a live playlist is read again (tests shorten it).
Option WithLiveRefreshInterval(std::chrono::milliseconds d);

/// Argument of the size probes.
struct Request {
  std::string URL;
  ::corvida::Header Header;
  std::string Proxy;
  std::string FileType;
  std::vector<manifest::Segment> Segments;
};

/// What GetManifestContentLength found. On failure `Err` is set and `Total`
/// is the default length; `Segments` is the download list either way.
struct ManifestContentLength {
  int64_t Total = 0;
  std::vector<manifest::Segment> Segments;
  std::optional<manifest::DecryptConfig> DecryptConfig;
  Error Err;
};

/// Stateless; one shared instance per owner. All methods block the caller
/// and honour the context; any thread.
class Client {
 public:
  /// Downloads `url` (or the manifest given as an option) into `output_path`.
  /// Errors are JSErrors: "downloadCanceledError" (cancelled), "diskFullError",
  /// "diskPermissionError", "networkError", "serverError" (detail: status),
  /// "proxyError", "proxyTimeoutError", "requestTimeoutError",
  /// "fileWriteFileError", "downloadError"; the first worker failure cancels
  /// the others and is the one returned. A manifest parse failure is
  /// returned as Parse gave it.
  ///
  /// Live stop (cause ErrStopLive()): success. For HLS/DASH the segments
  /// that finished are merged in list order; a segment cut short by the stop
  /// (or never started) is left out and its part file deleted (it is
  /// incomplete and, when encrypted, still ciphertext). For a plain HTTP
  /// resource the finished ranges up to the first unfinished one are merged
  /// (a gap would shift every later byte), and the part of an open-ended
  /// stream, which is the recording itself, is kept. When nothing at all was
  /// fetched the result is "downloadError".
  Status Download(const Context& ctx, const std::string& url, const std::filesystem::path& output_path,
                  const std::vector<Option>& options = {}) const;

  /// The expected total of `m`: the sum of whole seconds of its segments
  /// when they have durations (no request), else the sum of Content-Length
  /// probes (at most 8 at once, 10 s each; after more than 2 zero lengths the
  /// rest are skipped), which also fill each entry's Length. Falls back to
  /// `default_length` on a probe error (returned in Err) or a total of 0.
  ManifestContentLength GetManifestContentLength(const Context& ctx, const Request& req, int64_t default_length,
                                                 const manifest::Manifest& m) const;

  /// GetContentLength under a 10-second limit: an expiry becomes
  /// "requestTimeoutError", a cancellation "downloadCanceledError".
  Result<int64_t> GetContentLength(const Context& ctx, const Request& req) const;
};

/// The response headers of a GET of req.URL (body not read). Failures:
/// "proxyError", "proxyTimeoutError", "requestTimeoutError", "networkError",
/// "serverError" (status outside 200-299, detail: the status).
Result<Header> GetHeader(const Context& ctx, const Request& req);
/// Content-Length of GetHeader; 0 when absent or not a number.
Result<int64_t> GetContentLength(const Context& ctx, const Request& req);

/// Folder, inside a download's part folder, of the records of the ranges of a
/// plain resource written in place into "<hash>.data": one per range (and
/// per piece split off one), named like the range's part file, holding how
/// many of its bytes are written.
inline constexpr std::string_view kRangeRecords = "ranges";
/// The byte count a range record holds; nothing when it is missing or broken.
std::optional<int64_t> ReadRangeRecord(const std::filesystem::path& record);

/// The part file of segment `index`: <dir>/<hash>/<hash>-<index>.part (renamed
/// to "<hash>-<index>.seg" in the same folder once the segment is complete).
std::filesystem::path PartFilePath(const std::filesystem::path& dir, std::string_view hash, int index);

}  // namespace corvida::download::segment
