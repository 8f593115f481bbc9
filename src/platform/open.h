#pragma once
// Handing paths and URLs to the desktop: the default application for a
// folder or URL, the file manager with a file selected.

#include <filesystem>
#include <string>

#include "core/error.h"

namespace corvida::platform {

/// Opens a folder, file or URL with the desktop's default application (xdg-open).
/// Returns once the opener has started.
Status OpenPath(const std::string& path_or_url);
/// Shows `file` selected in the file manager (freedesktop FileManager1.ShowItems);
/// when no file manager answers, opens the folder that holds it.
Status RevealFile(const std::filesystem::path& file);

}  // namespace corvida::platform
