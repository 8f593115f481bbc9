#pragma once
// One file on disk, read and replaced whole. Writes are atomic and private
// (0600 in a 0700 folder): the stores hold session tokens and site cookies.

#include <filesystem>
#include <string>

#include "core/error.h"

namespace corvida::storage {

class LocalStorage {
 public:
  explicit LocalStorage(std::filesystem::path path) : path_(std::move(path)) {}

  /// The whole file. Fails when it is missing or unreadable.
  Result<std::string> Load() const;
  /// Replaces the file atomically, creating its folder when missing.
  Status Store(std::string_view data) const;
  /// Store, keeping the file it replaces as the last good copy
  /// "<name>.bak" (itself replaced atomically) when `current_is_good`.
  Status StoreKeepingBackup(std::string_view data, bool current_is_good) const;
  /// The last good copy (see StoreKeepingBackup).
  Result<std::string> LoadBackup() const;
  std::filesystem::path BackupPath() const;
  /// True when the file does not exist.
  bool Missing() const;
  /// Renames the file to "<name>.corrupt-<local time YYYYmmdd-HHMMSS>" (with
  /// "-2", "-3"... when taken) and returns that path: a file the program
  /// cannot read is kept whole for the user instead of being overwritten.
  Result<std::filesystem::path> MoveAside() const;
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace corvida::storage
