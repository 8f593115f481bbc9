#pragma once
// The program's folders on this system. Every function creates what it
// returns (0700, ownership checked where the folder is shared with others).

#include <filesystem>

#include "core/error.h"

namespace corvida::platform {

/// The configuration and data folder: $XDG_CONFIG_HOME/Corvida (default
/// ~/.config/Corvida); falls back to $HOME/.Corvida, then the temporary folder.
std::filesystem::path ConfigDir();
/// The cache folder: $XDG_CACHE_HOME/Corvida (default ~/.cache/Corvida).
std::filesystem::path CacheDir();
/// Installed programs and downloaded assets (tools): $XDG_DATA_HOME/Corvida
/// (default ~/.local/share/Corvida); fallbacks as for ConfigDir.
std::filesystem::path DataDir();
/// The per-user temporary folder ${TMPDIR:-/tmp}/Corvida-<uid>.
Result<std::filesystem::path> TempDir();
/// Sockets, the instance lock and the page URL: $XDG_RUNTIME_DIR/corvida or /tmp/corvida-<uid>.
Result<std::filesystem::path> RuntimeDir();
/// The user's download folder (XDG "DOWNLOAD" folder, else ~/Downloads).
std::filesystem::path DefaultDownloads();
/// This program's executable, links resolved.
Result<std::filesystem::path> ExecutablePath();
/// The home folder ($HOME, else the password database).
std::filesystem::path HomeDir();

}  // namespace corvida::platform
