#pragma once
// Files on disk: digests, sizes, moves, folder listings and content sniffing.
// Every function may be called from any thread.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/io.h"

namespace corvida::utils {

/// The MD5 digest of `bytes` as 32 lower-case hex characters.
std::string MD5(std::string_view bytes);

/// The MD5 digest of everything `reader` yields, read in chunks. Fails with
/// the reader's error.
Result<std::string> MD5FromReader(io::Reader& reader);

/// The MD5 digest of the file at `path`, streamed (never held whole in
/// memory). Fails with "open <path>: <reason>" or "read <path>: <reason>".
Result<std::string> MD5FromFile(const std::filesystem::path& path);

/// The size in bytes of the file at `path` (links followed). Fails with
/// "stat <path>: <reason>".
Result<int64_t> GetFileLenght(const std::filesystem::path& path);

/// Moves `from` to `to`, creating the folders above `to` first (full
/// permissions less the umask). An existing file at `to` is replaced. When the
/// two are on different file systems, a regular file is copied next to `to`
/// under a temporary name, renamed into place, and then `from` is removed.
Status FileRename(const std::filesystem::path& from, const std::filesystem::path& to);

/// The names of the folders directly inside `dir`, sorted by name (links to
/// folders are not folders here). Fails with "无法读取目录 <dir>: <reason>".
Result<std::vector<std::string>> GetSubdirectories(const std::filesystem::path& dir);

/// True when the content of the file at `path` is detected (libmagic) as an
/// image type. A detection failure is logged and returned.
Result<bool> IsImageFile(const std::filesystem::path& path);

/// `path` with a leading "~" replaced by the home folder; fails when the
/// home folder is unknown.
Result<std::string> ExpandHomePath(const std::string& path);

/// The files a command-line argument names: the home expanded; a path
/// without "*", "?", "[" or "]" is returned alone (existence not tested);
/// a pattern gives its existing matches that are not folders, or fails with
/// "no files match pattern: <arg>".
Result<std::vector<std::string>> ExpandGlob(const std::string& path);

}  // namespace corvida::utils
