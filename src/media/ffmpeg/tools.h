#pragma once
// Where the ffmpeg and ffprobe executables are. The component updater
// installs them under the data folder as tools/<name>/<version>/<name>
// (older releases used the configuration folder, still looked at); the
// versions come from the preferences at every call, so a newly installed
// version is used by the next command. Without an installed copy the
// system's executable from PATH is used.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace corvida::media {

/// The tool versions to look for.
struct ToolVersions {
  std::string FFMpeg;   ///< preferences App.FFMpegVersion
  std::string FFProbe;  ///< preferences App.FFProbeVersion
};

/// Supplies the versions; called at every lookup, from any thread.
using ToolVersionProvider = std::function<ToolVersions()>;

/// Replaces the version source (tests); null restores the default, which
/// reads the stored preferences. Thread-safe.
void SetToolVersionProvider(ToolVersionProvider provider);
/// The versions the provider gives now.
ToolVersions CurrentToolVersions();

/// <data folder>/tools/<name>/<version>/<name>. Pure path arithmetic (the
/// data folder is created by platform::DataDir).
std::filesystem::path GetBinPathV2(std::string_view name, std::string_view version);
std::filesystem::path GetFFMpegBinPathV2(std::string_view version);
std::filesystem::path GetFFProbeBinPathV2(std::string_view version);

/// The executable to run for `name` at `version`: the installed copy when it
/// is an executable file (in the data folder, else in the configuration
/// folder where older releases installed tools), else `name` from PATH. When neither exists the
/// installed path is returned (with an empty version: `name` itself), so the
/// start or the existence check reports it.
std::filesystem::path ResolveTool(std::string_view name, std::string_view version);

/// ResolveTool("ffmpeg", CurrentToolVersions().FFMpeg).
std::filesystem::path FFMpegExecutable();

}  // namespace corvida::media
