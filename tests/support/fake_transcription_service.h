#pragma once
// The transcription side of the API service and its object storage, on
// 127.0.0.1: the asset endpoints are installed into a FakeApiServer; the
// signed URLs point at a storage server of its own that keeps what it is
// sent, checks "x-amz-checksum-sha256" like the real storage and answers
// with an ETag per part. Tests script its geometry and its faults and count
// what arrived.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_api_server.h"
#include "support/http_test_server.h"

namespace corvida::testing {

class FakeTranscriptionService {
 public:
  /// Installs the asset endpoints into `api`.
  explicit FakeTranscriptionService(FakeApiServer& api);
  ~FakeTranscriptionService();

  struct Settings {
    std::string mode = "single";  ///< "single" or "multipart" (or anything, to test refusals)
    int64_t part_size = 0;        ///< multipart
    int64_t part_count = -1;      ///< -1: ceil(size / part_size)
    int validating_polls = 0;     ///< "validating" answers before "ready"
    bool hold_validation = false; ///< answer "validating" until the test releases it
    std::string final_status = "ready";
    double duration = 1.5;
    std::string single_url{};     ///< replaces the storage URL of single mode
    /// Decides a PUT's answer before it is stored: 0 = store normally. A
    /// redirect points back at the same URL.
    std::function<int(const HttpRequest&)> storage_fault{};
  };
  void Configure(Settings s);

  /// Storage PUTs received (also the failed ones).
  int Puts() const;
  /// Storage PUTs for part `n` of the single asset.
  int PartPuts(int64_t n) const;
  /// Asset requests ("POST /ai/assets") received.
  int AssetRequests() const;
  /// Distinct assets created.
  int Assets() const;
  /// Asset IDs sent to "/ai/assets/cancel".
  std::vector<std::string> Cancelled() const;
  /// The content completed for `asset_id` ("" when not completed).
  std::string Stored(const std::string& asset_id) const;

  /// Blocks the next PUTs inside the storage until Release (the first
  /// blocked one signals WaitBlocked).
  void HoldPuts();
  void WaitBlocked();
  void Release();
  /// Waits until a status request found the asset validating.
  void WaitValidating();
  void ReleaseValidation();

  std::string StorageURL(std::string_view path) const { return storage_.URL(path); }

 private:
  struct Asset {
    std::string id, request_id, sha256, content;
    int64_t size = 0;
    std::string status = "uploading";
    std::string single;
    std::map<int64_t, std::string> parts;  // part number → bytes
    int polls = 0;
  };
  HttpResponse CreateAsset(const HttpRequest& r);
  HttpResponse Status(const HttpRequest& r);
  HttpResponse Parts(const HttpRequest& r);
  HttpResponse Complete(const HttpRequest& r);
  HttpResponse Cancel(const HttpRequest& r);
  HttpResponse Put(const HttpRequest& r);
  nlohmann::json Description(const Asset& a) const;  // under mu_

  FakeApiServer* api_ = nullptr;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Settings settings_;
  std::map<std::string, Asset> assets_;  // by id
  int puts_ = 0, asset_requests_ = 0, blocked_ = 0;
  std::map<int64_t, int> part_puts_;
  bool hold_ = false, validating_seen_ = false;
  std::vector<std::string> cancelled_;
  HttpTestServer storage_;  // last: stopped first
};

/// Lower-case hex SHA-256 and standard Base64 of the SHA-256 of `bytes`.
std::string Sha256Hex(std::string_view bytes);
std::string Sha256Base64(std::string_view bytes);

}  // namespace corvida::testing
