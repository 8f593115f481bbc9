#pragma once
// Writes ZIP archives for tests (libzip), names unchecked: an entry named
// "../x" or "/etc/x" is stored as given, as a hostile archive would hold it.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace corvida::testing {

struct ZipFileEntry {
  std::string name;
  std::string content;
  uint32_t mode = 0100644;  ///< Unix mode stored in the external attributes
};

/// Writes `entries` into `path` (replaced). Fails the current test on error.
void WriteZip(const std::filesystem::path& path, const std::vector<ZipFileEntry>& entries);

}  // namespace corvida::testing
