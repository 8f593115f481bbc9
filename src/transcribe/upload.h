#pragma once
// Uploading a prepared sound file to the API service for transcription:
// register an asset for its SHA-256, PUT the bytes to the signed storage
// URL(s) the service hands out (one piece, or up to 128 parts three at a
// time), complete the asset and wait until the service has validated it.
//
// An interrupted upload of the same content by the same user continues the
// same asset within the process: its upload session (asset, stored parts)
// survives a retryable failure, and a second call for the same content waits
// for the first one and then continues it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/error.h"
#include "net/client.h"

namespace corvida::transcribe {

/// The result the page receives.
struct TranscriptionMediaFileResp {
  std::string AssetID;           ///< "assetId"
  std::string AssetStatus;       ///< "assetStatus"
  double DurationSeconds = 0;    ///< "durationSeconds"
  std::string FileURL;           ///< "fileURL"
  double Duration = 0;           ///< "duration" (= DurationSeconds)
  std::string Title;             ///< "title": the input's name without folder and extension
};
void to_json(nlohmann::json& j, const TranscriptionMediaFileResp& r);

/// onProgress(stage, total, done, speed in bytes/s, remaining seconds).
using ProgressFn = std::function<void(std::string_view stage, int64_t total, int64_t done, int64_t speed,
                                      int64_t remaining)>;

/// "signed upload failed (<status>): <body>" of a storage answer outside 2xx;
/// nullopt when the chain holds no storage failure.
std::optional<int> StorageStatus(const Error& err);
/// A failure worth another attempt: transport errors, time-outs, API
/// answers 408/429/5xx, storage answers 403/408/429/5xx; never a cancel.
bool TranscriptionRetryable(const Error& err);

/// Reports the progress of one stage at most every 150 ms (final reports
/// always pass); done never decreases. Thread-safe.
class AssetReporter {
 public:
  /// Reports (stage, total, 0, 0, 0) at once.
  AssetReporter(ProgressFn fn, std::string stage, int64_t total);
  void Report(int64_t done, bool final);

 private:
  std::mutex mu_;
  ProgressFn fn_;
  std::string stage_;
  int64_t total_;
  int64_t done_ = 0;
  std::chrono::steady_clock::time_point last_;
};

/// Timings of the protocol; tests shorten the waits.
struct UploaderOptions {
  std::chrono::milliseconds retry_step{200};       ///< back-off: step × attempt number
  std::chrono::milliseconds validation_poll{1000};
  std::chrono::milliseconds validation_limit{15 * 60 * 1000};
  std::chrono::milliseconds lock_poll{20};
  std::chrono::milliseconds api_timeout{30000};    ///< per API attempt
  std::chrono::milliseconds put_timeout{10 * 60 * 1000};
  std::chrono::milliseconds cancel_timeout{5000};
};

/// Holds the upload sessions of the process. Thread-safe.
class Uploader {
 public:
  explicit Uploader(std::shared_ptr<net::Client> api, UploaderOptions options = {});
  ~Uploader();

  /// Uploads `file` (a regular, non-empty file of at most 2 GiB) and returns
  /// the validated asset (without title). Options as for the API client
  /// (WithSessionID). Failures are JSErrors: "fileReadFileError",
  /// "audioFileTooLarge", "uploadFileError", "networkError",
  /// "requestTimeoutError", "downloadCanceledError" or the API's own error.
  /// A cancelled call asks the service to cancel the asset.
  Result<TranscriptionMediaFileResp> UploadTranscriptionAsset(const Context& ctx, const std::filesystem::path& file,
                                                              const ProgressFn& on_progress,
                                                              net::Client::Options opts = {});

  /// Sessions kept for a later call (tests).
  size_t SessionCount() const;

  /// The largest file accepted.
  static constexpr int64_t kMaxFileSize = int64_t{1} << 31;

 private:
  struct Session;
  struct Run;
  std::shared_ptr<Session> Lock(const Context& ctx, const std::string& key);
  void Drop(const std::string& key, const std::shared_ptr<Session>& s);

  std::shared_ptr<net::Client> api_;
  UploaderOptions options_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;  // guarded by mu_
};

}  // namespace corvida::transcribe
