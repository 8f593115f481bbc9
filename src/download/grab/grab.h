#pragma once
// One media URL of a download task as a grab: parsed into a manifest (with a
// fallback URL on 403), sized, split into sub-grabs for companion audio and
// subtitle renditions, recorded in a metadata file so that a restarted task
// skips parsing and keeps finished segments, and downloaded through the
// segment client. A Control shared by a grab and its sub-grabs ends a live
// recording gracefully (Complete) or cancels it (Cancel).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/header.h"
#include "download/manifest/manifest.h"
#include "download/segment/client.h"
#include "task/progress.h"

namespace corvida::download::grab {

inline constexpr std::string_view kProgressTime = "time";
inline constexpr std::string_view kProgressByte = "byte";

struct Request {
  std::string URL;
  std::string FallbackURL;  ///< tried when URL is refused with 403
  ::corvida::Header Header;
  std::string Proxy;        ///< proxy value, used to recognise proxy time-outs
  std::string Filename;     ///< full path of this grab's output file
  int64_t DefaultLength = 0;  ///< total to assume when the size cannot be probed
  /// Read at each Download for the current proxy value (the network
  /// preferences). Null: `Proxy` is used.
  std::function<std::string()> ProxySource;
  /// Connections one download may open (the preference; 0: 16).
  int64_t MaxConnections = 0;
  /// Looks the media up again and returns its current URL, for a resumed
  /// download whose link has expired (see Grab::Download). Null: never.
  std::function<Result<std::string>(const Context&)> Relink;
};

/// The metadata file of the grab of `url` whose output is in `work_home`.
std::filesystem::path MetaFilePath(const std::filesystem::path& work_home, const std::string& url);

/// A refusal that an expired link gets: HTTP 403 or 410 (as the HTTP code
/// of a JSError in the chain, or as the detail of its "serverError").
bool IsExpiredLink(const Error& err);

/// The connection ceiling for the preference value `n`: 0 (unset) is 16,
/// anything else is held to 1-32.
int ConnectionsPerDownload(int64_t n);

/// Ends the downloads of a grab and its sub-grabs. Thread-safe.
class Control {
 public:
  explicit Control(const Context& parent);
  /// Cancels with segment::ErrStopLive(): a live recording ends as a success.
  void Complete() const { cancel_.Cancel(segment::ErrStopLive()); }
  void Cancel() const { cancel_.Cancel(); }
  const Context& ctx() const { return ctx_; }

 private:
  Context ctx_;
  Canceler cancel_;
};

/// One media URL of a task. PreProcess and Download of one grab run on one
/// thread at a time; a grab and its sub-grabs may download in parallel.
class Grab {
 public:
  /// A grab for `req` under the task context `ctx`; its work folder is the
  /// folder of req.Filename.
  static std::shared_ptr<Grab> NewGrab(const Context& ctx, Request req);

  /// Restores the metadata file, or parses the URL (10 s limit; the fallback
  /// URL after a 403), sizes the media, creates sub-grabs and writes the
  /// metadata file. Errors are JSErrors: the parser's, "downloadError",
  /// "requestTimeoutError", "downloadCanceledError",
  /// "downloadDirNotExistError". Blocks.
  Status PreProcess();

  /// Downloads the grab (4 segments at once for DASH, 8 otherwise), once
  /// more with the fallback URL after a 403.
  ///
  /// A grab resumed from its metadata file whose link is refused as expired
  /// (IsExpiredLink) asks the request's Relink for the current URL, once per
  /// run for a grab and its sub-grabs together, and carries on with the part
  /// files already fetched: the metadata file and the part folder keep the
  /// names of the first URL. A plain file keeps its parts when its length is
  /// unchanged; an HLS/DASH list takes the new segment addresses index by
  /// index when it has as many segments. Otherwise the grab starts afresh
  /// from the new URL. A failed look-up leaves the refusal as the error.
  ///
  /// On success the metadata file is
  /// removed (main grab); on failure it is written again so that finished
  /// segments survive. A sub-grab's failure rewrites its main grab's file.
  /// Errors: "downloadDirNotExistError", "downloadCanceledError" and the
  /// segment client's. Blocks.
  Status Download(std::shared_ptr<task::Monitor> monitor);

  bool IsLive() const { return manifest_.IsLive; }
  bool IsM3u8() const { return manifest_.Type == manifest::kTypeHLS; }
  bool IsMPD() const { return manifest_.Type == manifest::kTypeDASH; }
  /// Some segment has a positive duration.
  bool IsDuration() const { return manifest_.HasDuration(); }
  const std::string& Filename() const { return req_.Filename; }
  /// This grab when it is audio, then its audio sub-grabs.
  std::vector<std::shared_ptr<Grab>> GetAudioGrabs();
  const manifest::Manifest& GetManifest() const { return manifest_; }
  const std::shared_ptr<grab::Control>& GetControl() const { return control_; }
  /// The metadata file: <work folder>/<md5 of URL>.json.
  std::filesystem::path MetaPath() const;

  int64_t FileSize = 0;              ///< bytes, whole seconds ("time"), or 0 (live)
  std::string ProgressDateType;      ///< "time", "byte" or "" (live)
  std::string MediaType;             ///< "video", "audio" or "subtitle"
  int DownloadConcurrentNumber = 8;  ///< set by Download
  std::vector<std::shared_ptr<Grab>> SubGrabs;

 private:
  Grab(const Context& ctx, Request req);
  void ParseSubManifest();
  Status SaveMeta() const;
  bool RestoreMeta();
  void ClearMetaFile() const;
  nlohmann::json MetaJSON() const;
  // The file of rendition `index` of the grab whose output is `main_file`.
  std::filesystem::path SubFilename(const std::string& main_file, size_t index, bool audio) const;
  // True for a plain file name directly inside the work folder.
  bool InWorkFolder(const std::string& file) const;
  Status DownloadOnce(const std::shared_ptr<task::Monitor>& monitor);
  Status Fetch(const std::shared_ptr<task::Monitor>& monitor, const std::string& proxy, const std::string& hash);
  /// Takes the media's current URL (see Download); false when the link
  /// cannot be renewed.
  bool Renew(const std::string& hash);
  /// Sizes a freshly parsed manifest (FileSize, ProgressDateType, the
  /// download list of a sized HLS/DASH source). Blocks for the size probes.
  Status Size(const std::string& url);
  /// FileSize and ProgressDateType of a companion rendition.
  void SizeRendition();
  /// Options of every download of this grab: proxy, headers, progress,
  /// concurrency, connection ceiling and the shared speed limit.
  std::vector<segment::Option> CommonOptions(const std::string& proxy,
                                             const std::shared_ptr<task::Monitor>& monitor) const;

  Request req_;
  Context ctx_;
  std::filesystem::path work_home_;
  manifest::Manifest manifest_;
  std::shared_ptr<grab::Control> control_;
  std::string parsed_url_;  // the URL that parsed (the fallback after a 403)
  const Grab* parent_ = nullptr;  // the main grab of a sub-grab
  size_t sub_index_ = 0;          // a sub-grab's position among its main grab's
  std::weak_ptr<Grab> self_;
  bool restored_ = false;  // PreProcess restored the metadata file: a resumed download
  // The renewed link, fetched once for a main grab and its sub-grabs.
  struct Renewal {
    std::mutex mu;
    bool tried = false;                 // guarded by mu
    std::string url;                    // guarded by mu; empty: none
    std::optional<manifest::Manifest> fresh;  // guarded by mu: the new URL parsed
  };
  std::shared_ptr<Renewal> renewal_ = std::make_shared<Renewal>();
};

}  // namespace corvida::download::grab
