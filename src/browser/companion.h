#pragma once
// The companion extension compiled into the program (the extension/ folder
// of the source tree), and its copy on disk that the user loads with the
// browser's "Load unpacked".

#include <filesystem>
#include <string>

#include "core/error.h"

namespace corvida::browser {

struct CompanionInfo {
  std::string id;       ///< fixed by the manifest's "key"
  std::string version;  ///< the manifest's "version"
};

/// The identifier and version of the compiled-in extension.
Result<CompanionInfo> BundledCompanion();

/// The identifier Chromium gives an extension whose manifest "key" is
/// `key_base64`: the first 128 bits of the SHA-256 of the key, each hex digit
/// written as a letter a-p. Fails on a key that is not base64.
Result<std::string> ExtensionIDFromKey(const std::string& key_base64);

/// Writes the compiled-in extension to <extensions_dir>/<id>/<version>/ and
/// returns that folder. A folder already holding the same files is kept as
/// it is (a browser may have it loaded); otherwise the files are written to
/// a temporary folder beside it that then takes its place, so the folder is
/// never seen half written.
Result<std::filesystem::path> InstallCompanion(const std::filesystem::path& extensions_dir);

}  // namespace corvida::browser
