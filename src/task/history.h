#pragma once
// The download history: what was downloaded, failed or stopped, kept in the
// data folder across restarts so that the task list can show it again and a
// task that did not finish can be started again under its identifier.
//
// The file holds one JSON object per line. A change appends the entry's new
// form (one write of one line); the newest line of an identifier wins. The
// file is rewritten
// atomically (temporary file + rename) when it has grown to twice the entries
// it describes, when entries are removed, and after loading a file with lines
// it could not read (a torn last line after a crash, or damage): those lines
// are dropped, every readable entry is kept.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/records/types.h"

namespace corvida::task {

/// Statuses of a history entry.
inline constexpr const char* kHistoryRunning = "running";
inline constexpr const char* kHistoryCompleted = "completed";
inline constexpr const char* kHistoryFailed = "failed";
inline constexpr const char* kHistoryCancelled = "cancelled";
/// A task that was running when the program ended.
inline constexpr const char* kHistoryInterrupted = "interrupted";

/// One download as the task list remembers it.
struct HistoryEntry {
  std::string TaskID;      ///< "taskID"
  std::string Title;       ///< "title"
  std::string PageURL;     ///< "pageURL": the page the media came from, when known
  std::string OutputType;  ///< "outputType"
  std::string Scene;       ///< "scene": who asked for it ("cli", "browser-extension", the page's words)
  std::string Status;      ///< "status": one of the kHistory* words
  std::string Path;        ///< "path": the finished file
  int64_t Size = 0;        ///< "size": bytes of the finished file
  int64_t CreatedAt = 0;   ///< "createdAt": Unix milliseconds of the first start
  int64_t UpdatedAt = 0;   ///< "updatedAt": Unix milliseconds of the last change
  std::string ErrorCode;   ///< "errorCode": the client code of a failure
  std::string Error;       ///< "error": the failure as the page receives it
  /// "request": what was submitted, to start it again; absent when it was too
  /// large to keep.
  std::optional<types::DownloadReq> Request;
};
void to_json(nlohmann::json& j, const HistoryEntry& v);
void from_json(const nlohmann::json& j, HistoryEntry& v);

/// Thread-safe. One instance per file.
class History {
 public:
  struct Options {
    size_t max_entries = 1000;
    /// Longest line written or read; an entry whose request does not fit is
    /// kept without it.
    size_t max_line = 256 * 1024;
    /// Most of the file read at load: its newest (last) bytes.
    size_t max_read = 32 * 1024 * 1024;
  };
  /// Loads `file` (a missing file is an empty history).
  explicit History(std::filesystem::path file);
  History(std::filesystem::path file, Options o);
  History(const History&) = delete;
  History& operator=(const History&) = delete;

  /// Records the start of a download: status "running", no result. An entry
  /// already there keeps its creation time (a task started again).
  void Started(const types::DownloadReq& req, int64_t now_ms);
  /// Records the end of a download. Unknown identifiers are ignored.
  void Finished(const std::string& id, const std::string& status, const std::string& path, int64_t size,
                const std::string& error_code, const std::string& error, int64_t now_ms);
  std::optional<HistoryEntry> Get(const std::string& id) const;
  /// Every entry, newest first (by creation, then by identifier).
  std::vector<HistoryEntry> Entries() const;
  /// Forgets the entries for which `drop` is true; the number forgotten.
  size_t RemoveIf(const std::function<bool(const HistoryEntry&)>& drop);
  size_t Remove(const std::vector<std::string>& ids);

  const std::filesystem::path& File() const { return file_; }

 private:
  void Load();
  // Both with mu_ held.
  void Put(HistoryEntry e);
  void Persist(const HistoryEntry& e);
  void Rewrite();
  std::string Line(const HistoryEntry& e) const;
  void Trim();

  const std::filesystem::path file_;
  const Options opts_;
  mutable std::mutex mu_;
  std::map<std::string, HistoryEntry> entries_;  // guarded by mu_
  size_t lines_ = 0;                             // guarded by mu_: lines in the file
};

}  // namespace corvida::task
