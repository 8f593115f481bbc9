// Corvida desktop program entry.

#include <cstdio>
#include <string_view>

#include "core/constants.h"
#include "core/logging.h"
#include "core/project_info.h"
#include "platform/paths.h"
#include "storage/defaults.h"

using namespace corvida;

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--version") {
      std::printf("%s\n", std::string(GetProjectInfo().Info.ProductVersion).c_str());
      return 0;
    }
  }
  logging::SetLevel(constant::IsProduction() ? logging::Level::kInfo : logging::Level::kDebug);

  auto& config = storage::DefaultConfig();
  // Start-up records the program version and fills a missing download folder.
  // Only these keys are written: the resolved language stays a reading-time value.
  config.Transaction([&] {
    auto p = config.GetPreferences();
    nlohmann::json changes = nlohmann::json::object();
    if (p.App.AppVersion != GetProjectInfo().Info.ProductVersion) {
      changes["app.appVersion"] = GetProjectInfo().Info.ProductVersion;
    }
    if (p.General.DownloadDir.empty()) changes["general.downloadDir"] = platform::DefaultDownloads().string();
    if (!changes.empty()) {
      if (auto s = config.UpdatePreferences(Context::Background(), changes); !s) {
        logging::Error("save preferences failed", {{"err", s.error()}});
      }
    }
  });
  auto p = config.GetPreferences();
  logging::Info("Corvida started", {{"version", GetProjectInfo().Info.ProductVersion},
                                    {"config", platform::ConfigDir().string()},
                                    {"downloadDir", p.General.DownloadDir},
                                    {"language", p.General.Language}});
  return 0;
}
