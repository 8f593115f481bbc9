#pragma once
// Classification of file-system failures: disk full and permission denied.
// File errors of the download engine carry the system's message for the
// error code ("write <path>: No space left on device"), as the platform
// layer's do; these tests look for those messages anywhere in the chain.

#include <filesystem>
#include <string_view>

#include "core/error.h"

namespace corvida::download::segment {

/// The chain holds a no-space-left or disk-quota-exceeded failure.
bool IsDiskFull(const Error& err);
/// The chain holds a permission-denied, operation-not-permitted or
/// read-only-file-system failure.
bool IsPermission(const Error& err);
/// "<op> <path>: <system message for errnum>".
Error FileError(std::string_view op, const std::filesystem::path& path, int errnum);
/// The same from a std::error_code.
Error FileError(std::string_view op, const std::filesystem::path& path, const std::error_code& ec);

}  // namespace corvida::download::segment
