#include "services/preferences_service.h"

#include <filesystem>

#include "core/events.h"
#include "core/language.h"
#include "core/logging.h"
#include "download/segment/speed_limit.h"
#include "net/proxy.h"
#include "platform/fs.h"
#include "platform/locale.h"
#include "services/download_dir.h"

namespace corvida::services {
namespace {

constexpr const char kWorkDirName[] = ".corvida";

int64_t ClampTaskNumber(int64_t n) { return n < 1 || n > 20 ? 20 : n; }

// "scheme://user:secret@host" → "scheme://user:****@host".
std::string MaskPassword(std::string url) {
  const size_t start = url.find("://") == std::string::npos ? 0 : url.find("://") + 3;
  const size_t at = url.find('@', start);
  if (at == std::string::npos || url.find('/', start) < at) return url;
  const size_t colon = url.find(':', start);
  if (colon != std::string::npos && colon < at) url.replace(colon + 1, at - colon - 1, "****");
  return url;
}

}  // namespace

void ApplyDownloadPreferences(const storage::PreferencesGeneral& general) {
  download::segment::SharedSpeedLimiter().SetRate(general.DownloadSpeedLimit);
}

void PreferencesService::Inject(Context ctx) {
  ctx_ = std::move(ctx);
  ApplyDownloadPreferences(config_.GetPreferences().General);
}

storage::Preferences PreferencesService::GetPreferences() {
  auto p = config_.GetPreferences();
  p.General.MaxDownloadTaskNumber = ClampTaskNumber(p.General.MaxDownloadTaskNumber);
  return p;
}

Status PreferencesService::SetPreferences(storage::Preferences p) {
  auto stored = config_.GetPreferences();
  auto& dir = p.General.DownloadDir;
  if (!dir.empty() && dir != stored.General.DownloadDir) {
    // A new folder must be usable now; an unchanged one is kept as it is
    // (a removable disk may be away while other settings change).
    const DirCheck check = CheckDownloadDir(dir);
    if (check.problem != DirProblem::kNone) return Fail(DirRefusal(check));
    dir = check.path;
  }
  if (!dir.empty() && dir != stored.General.DownloadDir) {
    if (!stored.General.DownloadDir.empty()) dirs_.Add(std::filesystem::path(stored.General.DownloadDir) / kWorkDirName);
    if (auto s = platform::EnsureDir(std::filesystem::path(dir) / kWorkDirName, 0755); !s) {
      logging::Warn("create work folder failed", {{"err", s.error()}, {"dir", dir}});
    }
  }
  if (p.General.Language != stored.General.Language) platform::SetEnv("cat-language", p.General.Language);
  p.General.MaxDownloadTaskNumber = ClampTaskNumber(p.General.MaxDownloadTaskNumber);
  auto saved = config_.SetPreferences(p);
  if (saved) ApplyDownloadPreferences(config_.GetPreferences().General);
  // Other open pages (and the command-line side) follow the change.
  if (saved) EmitEvent(ctx_, "app:update:config");
  return saved;
}

std::vector<types::AudioTrackLanguage> PreferencesService::GetAudioTrackLanguages() {
  std::vector<types::AudioTrackLanguage> out;
  for (const auto& l : language::LanguageNames()) out.push_back({l.Tag, l.Name});
  return out;
}

void PreferencesService::PutKV(const std::string& key, const std::string& value) {
  if (auto s = kv_.Set(key, value); !s) logging::Warn("put kv failed", {{"key", key}, {"err", s.error()}});
}

std::string PreferencesService::GetKV(const std::string& key) {
  auto v = kv_.Get(key);
  return v ? *v : std::string();
}

void PreferencesService::DeleteKV(const std::string& key) {
  if (auto s = kv_.Delete(key); !s) logging::Warn("delete kv failed", {{"key", key}, {"err", s.error()}});
}

nlohmann::json PreferencesService::GetSystemProxy() {
  auto s = net::httpx::LoadSystemProxySettings();
  if (!s) return {{"source", "none"}, {"error", s.error().Text()}};
  if (s->source.empty()) return {{"source", "none"}};
  nlohmann::json j{{"source", s->source}};
  if (!s->pac_url.empty()) {
    j["pac"] = s->pac_url;
    return j;
  }
  // The proxy an https:// request goes through, as the request code picks it.
  std::string proxy = s->https.empty() ? s->http : s->https;
  if (!s->socks.empty()) proxy = s->socks.find("://") == std::string::npos ? "socks5://" + s->socks : s->socks;
  j["proxy"] = MaskPassword(proxy);
  j["noProxy"] = s->no_proxy;
  return j;
}

void PreferencesService::Register(shell::Bindings& b) {
  b.Bind("PreferencesService.GetPreferences", [this] { return storage::ToJSON(GetPreferences()); });
  b.Bind("PreferencesService.SetPreferences", [this](nlohmann::json j) -> Status {
    auto p = storage::PreferencesFromJSON(j);
    if (!p) return Fail(NewJSError(codes::kInvalidParameterError, p.error().Text()));
    return SetPreferences(*p);
  });
  b.Bind("PreferencesService.RestorePreferences", [this] { return storage::ToJSON(RestorePreferences()); });
  b.Bind("PreferencesService.CheckDownloadDir", [](std::string path) {
    const DirCheck c = CheckDownloadDir(path);
    return nlohmann::json{{"path", c.path}, {"problem", std::string(DirProblemName(c.problem))}};
  });
  b.Bind("PreferencesService.CreateDownloadDir", [](std::string path) { return CreateDownloadDir(path); });
  b.Bind("PreferencesService.GetSystemProxy", [this] { return GetSystemProxy(); });
  b.Bind("PreferencesService.GetAudioTrackLanguages", [this] { return GetAudioTrackLanguages(); });
  b.Bind("PreferencesService.PutKV", [this](std::string k, std::string v) { PutKV(k, v); });
  b.Bind("PreferencesService.GetKV", [this](std::string k) { return GetKV(k); });
  b.Bind("PreferencesService.DeleteKV", [this](std::string k) { DeleteKV(k); });
}

}  // namespace corvida::services
