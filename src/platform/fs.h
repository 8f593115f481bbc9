#pragma once
// File-system primitives with the guarantees the stores rely on: whole-file
// reads, atomic whole-file writes and private folders.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace corvida::platform {

/// Reads a whole file. The error wraps the system error text; a file longer
/// than `max_bytes` fails with "read <path>: larger than <max_bytes> bytes".
Result<std::string> ReadFile(const std::filesystem::path& path, size_t max_bytes = SIZE_MAX);

/// True when `path` does not exist (as opposed to being unreadable).
bool IsNotExist(const std::filesystem::path& path);

/// Replaces `path` with `data` so that readers and a crash at any moment see
/// either the old or the new content: a temporary file in the same folder is
/// written, flushed to disk and renamed over the target. The file gets `mode`.
/// The parent folder is created (0700) when missing.
Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data, unsigned mode = 0600);

/// Creates `dir` (and parents) with `mode` when missing. An existing folder is kept as is.
Status EnsureDir(const std::filesystem::path& dir, unsigned mode = 0700);

/// Creates `dir` 0700 when missing, then checks that it is a real folder (not
/// a link) owned by this user and not accessible to others, tightening the mode
/// when it is ours. Refuses a folder planted by another user.
Status EnsurePrivateDir(const std::filesystem::path& dir);

/// Sets the access and modification times of `path` to `unix_seconds`.
Status SetFileTimes(const std::filesystem::path& path, int64_t unix_seconds);

/// The paths matching the shell pattern `pattern` ("*", "?", "[...]"), in
/// the matcher's order; an empty list when nothing matches.
Result<std::vector<std::string>> Glob(const std::string& pattern);

/// An identifier of this run of the system, new at every boot (empty when
/// the system does not tell).
std::string BootID();

/// One open descriptor and the path it was opened as (for error texts).
/// Movable, not copyable. Closed on destruction.
class OpenFile {
 public:
  OpenFile() = default;
  ~OpenFile() { Drop(); }
  OpenFile(OpenFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}
  OpenFile& operator=(OpenFile&& o) noexcept;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  /// Opens `path` with open(2) `flags` (close-on-exec added) and `mode`,
  /// closing what was open. Fails with "<verb> <path>: <system text>".
  Status Open(const std::filesystem::path& path, int flags, unsigned mode, std::string_view verb);
  /// Closes the file; "close <path>: <text>" when the system reports a failure.
  Status Close();
  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  void Drop() noexcept;
  int fd_ = -1;
  std::filesystem::path path_;
};

/// A file assembled from other whole files (downloaded parts), copied inside
/// the kernel (copy_file_range) so that the bytes never pass through user
/// space; where the file systems cannot do that, a plain read/write loop is
/// used. One thread at a time; movable, not copyable. Closed on destruction.
class ConcatFile {
 public:
  /// Creates `path` (mode 0644) or empties it, open for writing.
  /// Fails with "create <path>: <system text>".
  Status Create(const std::filesystem::path& path);
  /// Opens `path` (creating it, mode 0644) for writing after its current end.
  /// Fails with "open <path>: <system text>".
  Status OpenEnd(const std::filesystem::path& path);
  /// Appends the whole content of `src` and returns the bytes appended.
  /// Fails with "open <src>: <text>" (and sets *open_failed when given),
  /// "copy <src>: <text>", or the context's error when it ends between chunks.
  /// `on_copied`, when set, receives the size of every chunk copied (chunks
  /// are then at most 8 MiB, so the caller sees progress and a cancel soon).
  Result<int64_t> Append(const Context& ctx, const std::filesystem::path& src, bool* open_failed = nullptr,
                         const std::function<void(int64_t)>& on_copied = {});
  /// Writes `data` after what the file holds; "write <path>: <text>".
  Status Write(std::string_view data);
  /// Flushes the file's data to the disk; "fsync <path>: <text>".
  Status Sync();
  /// Closes the file; "close <path>: <text>" when the system reports a failure.
  Status Close() { return file_.Close(); }

 private:
  OpenFile file_;
};

/// A file written at given offsets, by several threads at once (pwrite): the
/// byte ranges of one download arriving in parallel, each written once where
/// it belongs. Movable, not copyable. Closed on destruction.
class OffsetFile {
 public:
  /// Opens `path` for reading and writing, creating it (mode 0644) when
  /// missing; what it holds is kept. Fails with "open <path>: <system text>".
  Status Open(const std::filesystem::path& path);
  /// The file's length; "stat <path>: <text>".
  Result<int64_t> Size() const;
  /// Sets the file's length (a longer file reads zeros, without taking disk
  /// space until written); "truncate <path>: <text>".
  Status Resize(int64_t size) const;
  /// Writes all of `data` at `offset`; "write <path>: <text>".
  Status WriteAt(int64_t offset, std::string_view data) const;
  /// Flushes the file's data to the disk; "fsync <path>: <text>".
  Status Sync() const;
  /// Closes the file; "close <path>: <text>" when the system reports a failure.
  Status Close() { return file_.Close(); }
  bool IsOpen() const { return file_.fd() >= 0; }

 private:
  OpenFile file_;
};

}  // namespace corvida::platform
