#include "services/downloader_service.h"

#include <optional>

namespace corvida::services {

void RegisterDownloader(downloader::Downloader& d, shell::Bindings& b) {
  b.Bind("Downloader.Submit", [&d](std::vector<types::DownloadReq> reqs) -> Status { return d.Submit(std::move(reqs)); });
  b.Bind("Downloader.Cancel", [&d](std::vector<std::string> ids) { d.Cancel(ids); });
  b.Bind("Downloader.StopLive", [&d](std::string id) { d.StopLive(id); });
  b.Bind("Downloader.ListTasks", [&d]() { return d.ListTasks(); });
  b.Bind("Downloader.RemoveTasks", [&d](std::vector<std::string> ids) { d.RemoveFromList(ids); });
  b.Bind("Downloader.ClearFinished", [&d]() { d.ClearFinished(); });
  b.Bind("Downloader.Retry", [&d](std::string id, bool allow_duplicate) -> Status { return d.Retry(id, allow_duplicate); });
  // The page sends preference sections in their JSON form.
  b.Bind("Downloader.TestURL", [&d](std::vector<std::string> urls, nlohmann::json network) -> Result<std::string> {
    std::optional<storage::PreferencesNetwork> n;
    if (network.is_object()) {
      auto prefs = storage::PreferencesFromJSON({{"network", network}});
      if (!prefs) return Fail(prefs.error());
      n = prefs->Network;
    }
    return d.TestURL(std::move(urls), std::move(n));
  });
  b.Bind("Downloader.JoinPath", [](nlohmann::json general, types::DownloadReq req) -> Result<std::string> {
    auto prefs = storage::PreferencesFromJSON({{"general", general.is_object() ? general : nlohmann::json::object()}});
    if (!prefs) return Fail(prefs.error());
    return downloader::JoinPath(prefs->General, req);
  });
}

}  // namespace corvida::services
