#pragma once
// A small persistent key/value store with expiring entries, kept in memory
// and rewritten whole (atomically) on every change.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>

#include "core/error.h"
#include "storage/local_storage.h"

namespace corvida::storage {

struct KVEntry {
  std::string Value;                    ///< raw bytes (Base64 in the file)
  std::optional<int64_t> Expiration;    ///< Unix ns; none = never expires
  int64_t CreatedAt = 0;                ///< Unix ns
  int64_t UpdatedAt = 0;                ///< Unix ns
};

struct KVStorageConfig {
  int64_t MaxFileSize = 10 * 1024 * 1024;
  std::chrono::milliseconds CleanupInterval = std::chrono::minutes(5);
  bool AutoSave = true;
};

/// Thread-safe. The sweep thread runs until the store is destroyed.
class KVStorage {
 public:
  /// Returns the current time in Unix nanoseconds; injectable for tests.
  using NowFunc = std::function<int64_t()>;

  /// Loads the file once. A missing file starts empty; an unreadable or
  /// undecodable one starts from the last good copy, else empty; an entry
  /// of the wrong shape is left out alone.
  KVStorage(LocalStorage file, KVStorageConfig config = {}, NowFunc now = nullptr);
  ~KVStorage();
  KVStorage(const KVStorage&) = delete;
  KVStorage& operator=(const KVStorage&) = delete;

  /// ttl <= 0: never expires. A save failure is "failed to save: ...".
  Status Set(const std::string& key, std::string value, std::chrono::nanoseconds ttl = {});
  Status SetInt(const std::string& key, int64_t value, std::chrono::nanoseconds ttl = {});
  /// "key not found: K" or, deleting the entry, "key expired: K".
  Result<std::string> Get(const std::string& key);
  /// The stored integer, or `def` on any failure.
  int64_t GetInt(const std::string& key, int64_t def);
  /// Present and unexpired (an expired entry is deleted).
  bool Has(const std::string& key);
  Status Delete(const std::string& key);
  /// Adds `delta` to the stored integer (or starts from `delta`). ttl <= 0
  /// keeps a live entry's expiration. On a save failure the new value is
  /// still the result's value alongside the error.
  std::pair<int64_t, Error> IncrementWithTTL(const std::string& key, int64_t delta, std::chrono::nanoseconds ttl);

  /// Writes the store now ("data size N exceeds maximum file size M" when too big).
  /// The file replaced is kept as the last good copy "<name>.bak". A file
  /// that could not be read at start (its entries then come from that copy)
  /// is first renamed to "<name>.corrupt-<local time>" (logged), so its
  /// content is never lost unseen.
  Status Save();
  /// Removes expired entries (what the background sweep does); returns how many.
  size_t Sweep();

 private:
  bool Expired(const KVEntry& e, int64_t now) const { return e.Expiration && *e.Expiration < now; }
  Status SaveIfAuto();
  void Load();
  void SweepLoop();

  LocalStorage file_;
  KVStorageConfig config_;
  NowFunc now_;

  mutable std::shared_mutex mu_;
  std::map<std::string, KVEntry> entries_;

  std::mutex save_mu_;  // orders whole-file writes and guards last_save_, keep_broken_, current_good_
  int64_t last_save_ = 0;
  bool keep_broken_ = false;  // the file on disk could not be read: move it aside before writing
  bool current_good_ = true;  // the file on disk decoded whole: it may become the backup

  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stop_ = false;
  std::thread sweeper_;
};

}  // namespace corvida::storage
