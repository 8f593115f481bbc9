#pragma once
// Showing a downloaded file or a folder in the desktop's file manager.

#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace corvida::utils {

/// Opens `path` in the file manager: a folder is opened, a file is shown
/// selected in its folder (platform::OpenPath / platform::RevealFile).
/// Fails with a JSError:
///   - "invalidParameterError" (detail "path") for an empty path;
///   - "fileNotFoundError" (detail: the path) when nothing is there;
///   - "openFileLocationError" (cause: the failure) when the path cannot be
///     inspected or the file manager cannot be started.
/// Every outcome is logged. Any thread.
Status OpenFileLocation(const Context& ctx, std::string_view path);

}  // namespace corvida::utils
