#include "media/ffmpeg/tools.h"

#include <mutex>
#include <system_error>

#include "platform/paths.h"
#include "platform/subprocess.h"
#include "storage/defaults.h"

namespace corvida::media {
namespace {

std::mutex g_mu;
// Never destroyed: lookups may run while the process exits.
ToolVersionProvider& g_provider = *new ToolVersionProvider();  // guarded by g_mu

ToolVersions FromPreferences() {
  auto app = storage::DefaultConfig().GetPreferences().App;
  return {app.FFMpegVersion, app.FFProbeVersion};
}

}  // namespace

void SetToolVersionProvider(ToolVersionProvider provider) {
  std::lock_guard lk(g_mu);
  g_provider = std::move(provider);
}

ToolVersions CurrentToolVersions() {
  ToolVersionProvider p;
  {
    std::lock_guard lk(g_mu);
    p = g_provider;
  }
  return p ? p() : FromPreferences();
}

std::filesystem::path GetBinPathV2(std::string_view name, std::string_view version) {
  return platform::DataDir() / "tools" / std::string(name) / std::string(version) / std::string(name);
}

std::filesystem::path GetFFMpegBinPathV2(std::string_view version) { return GetBinPathV2("ffmpeg", version); }
std::filesystem::path GetFFProbeBinPathV2(std::string_view version) { return GetBinPathV2("ffprobe", version); }

std::filesystem::path ResolveTool(std::string_view name, std::string_view version) {
  std::filesystem::path installed;
  if (!version.empty()) {
    installed = GetBinPathV2(name, version);
    if (platform::LookPath(installed.string())) return installed;
    // Copies installed before tools moved to the data folder.
    const std::filesystem::path legacy =
        platform::ConfigDir() / "tools" / std::string(name) / std::string(version) / std::string(name);
    if (platform::LookPath(legacy.string())) return legacy;
  }
  if (auto found = platform::LookPath(std::string(name))) return *found;
  return version.empty() ? std::filesystem::path(std::string(name)) : installed;
}

std::filesystem::path FFMpegExecutable() { return ResolveTool("ffmpeg", CurrentToolVersions().FFMpeg); }

}  // namespace corvida::media
