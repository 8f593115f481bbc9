#pragma once
// File-system primitives with the guarantees the stores rely on: whole-file
// reads, atomic whole-file writes and private folders.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace corvida::platform {

/// Reads a whole file. The error wraps the system error text.
Result<std::string> ReadFile(const std::filesystem::path& path);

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

}  // namespace corvida::platform
