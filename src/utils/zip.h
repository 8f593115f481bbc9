#pragma once
// ZIP archives (libzip): recognising them and extracting them safely.
// Every function may be called from any thread.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "core/error.h"

namespace corvida::utils {

/// True when `path` opens as a ZIP archive holding at least one entry.
bool IsZipFile(const std::filesystem::path& path);

/// What one extraction may produce at most. Archives come from the network:
/// a small one can unpack to far more than the disk holds.
struct UnzipLimits {
  int64_t max_total_bytes = int64_t{8} << 30;  ///< of all files together, as extracted
  int64_t max_entries = 100000;
};

/// Extracts `archive` into `target` (created when missing) and returns the
/// paths of the files written, in archive order.
///
/// Entries whose name begins with "__MACOSX" are skipped. Before anything is
/// written every entry is checked, and the archive is refused as a whole when
/// one has an absolute name, a ".." element or is a symbolic link, so nothing
/// is ever written outside `target`; a folder below `target` that is a
/// symbolic link is refused as well. Folder entries are created with the
/// entry's mode (group and others never get write access; the owner always
/// keeps full access), the folders above a file with 0755, and files with the
/// entry's mode less group/other write. An existing file is replaced.
/// Content is copied in chunks. An archive with more entries than `limits`
/// allow, or whose files together state or turn out to be larger, is refused;
/// the count and the stated sizes are checked before anything is written. The
/// first failure ends the extraction and is returned; files written before it
/// stay.
Result<std::vector<std::filesystem::path>> Unzip(const std::filesystem::path& archive,
                                                 const std::filesystem::path& target, UnzipLimits limits = {});

}  // namespace corvida::utils
