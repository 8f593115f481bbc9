#pragma once
// The log file: JSON lines in "<logs folder>/app_<YYYY-MM-DD>.log", rotated
// by size, plus the start-up clean-up of old log files.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "core/logging.h"

namespace corvida::logging {

struct FileSinkOptions {
  /// The file is rotated before a record would make it larger than this.
  int64_t max_bytes = int64_t{20} << 20;
  /// Rotated copies of the same file kept; older ones are removed.
  int max_backups = 6;
  /// Clock for the file's date and the rotation time stamps (null = system clock).
  std::function<std::chrono::system_clock::time_point()> now;
  /// The file name's prefix: "<prefix><YYYY-MM-DD>.log".
  std::string name_prefix = "app_";
  /// FormatText lines instead of FormatJSON.
  bool text = false;
};

/// "<prefix><local date YYYY-MM-DD>.log".
std::string LogFileName(std::chrono::system_clock::time_point t, std::string_view prefix = "app_");

/// The name a rotated copy of `file_name` gets: the local time `t` inserted
/// before the extension, "app_2026-12-15.log" → "app_2026-12-15-2026-12-15T10-11-12.123.log".
std::string BackupFileName(const std::string& file_name, std::chrono::system_clock::time_point t);

/// A sink writing FormatJSON (or FormatText) lines to `dir`/LogFileName(date at creation).
///
/// The folder (with its parents, 0700) and the file (0600, appended to when it
/// already exists) are created at the first record. When a record would push
/// the file past max_bytes, the file is renamed to its BackupFileName first
/// and a new one is started; only the newest max_backups copies are kept (no
/// compression). Failures are swallowed: logging never fails the caller.
/// Thread-safe.
class FileSink : public Sink {
 public:
  explicit FileSink(std::filesystem::path dir, FileSinkOptions opts = {});
  ~FileSink() override;
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  void Write(const Record& r) override;
  /// The current log file.
  const std::filesystem::path& path() const { return path_; }

 private:
  std::chrono::system_clock::time_point Now() const;
  bool OpenLocked(int64_t next_write);
  void RotateLocked();
  void RemoveOldBackupsLocked();

  const std::filesystem::path dir_;
  const FileSinkOptions opts_;
  const std::filesystem::path path_;
  std::mutex mu_;
  std::FILE* file_ = nullptr;  // guarded by mu_
  int64_t size_ = 0;           // guarded by mu_
};

/// Deletes old log files in `dir`: when more than `keep` entries match
/// "app_*.log*", all but the `keep` most recently modified are removed (an
/// entry whose time cannot be read counts as newest). A listing failure is
/// logged ("获取日志文件列表失败") and ends the clean-up; each deletion is
/// logged ("删除旧日志文件") and so is each failed one ("删除旧日志文件失败").
/// A missing folder has nothing to clean. Any thread.
void CleanOldLogs(const std::filesystem::path& dir, size_t keep = 7);

}  // namespace corvida::logging
