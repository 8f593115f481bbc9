#include "browser/register.h"

#include <algorithm>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "core/jsonx.h"
#include "core/logging.h"
#include "platform/fs.h"
#include "platform/paths.h"

namespace corvida::browser {
namespace {

namespace fs = std::filesystem;

// A manifest larger than this is not one of ours: it is replaced.
constexpr size_t kMaxManifestBytes = 1 << 20;

struct Manifest {
  std::string name, description, path, type;
  std::vector<std::string> allowed;  // origins, or add-on ids for Firefox
  bool operator==(const Manifest&) const = default;
};

const char* AllowedKey(bool firefox) { return firefox ? "allowed_extensions" : "allowed_origins"; }

std::string Encode(const Manifest& m, bool firefox) {
  nlohmann::ordered_json j;
  j["name"] = m.name;
  j["description"] = m.description;
  j["path"] = m.path;
  j["type"] = m.type;
  j[AllowedKey(firefox)] = m.allowed;
  return j.dump(2) + "\n";
}

// An unreadable or foreign file reads as an empty manifest.
Manifest Decode(const std::string& text, bool firefox) {
  Manifest m;
  auto parsed = jsonx::TryParseOutside(text);
  if (!parsed || !parsed->is_object()) return m;
  const nlohmann::json& j = *parsed;
  auto str = [&j](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  m.name = str("name");
  m.description = str("description");
  m.path = str("path");
  m.type = str("type");
  if (auto it = j.find(AllowedKey(firefox)); it != j.end() && it->is_array()) {
    for (const auto& v : *it) {
      if (v.is_string()) m.allowed.push_back(v.get<std::string>());
    }
  }
  return m;
}

bool Exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Writes (or keeps) one browser's manifest; true when the file changed.
Result<bool> ProcessManifest(const BrowserRow& row, const RegisterOptions& opts) {
  std::error_code ec;
  fs::create_directories(row.manifests, ec);
  if (ec) return Failf("创建清单文件目录失败: {}", ec.message());
  const fs::path file = row.manifests / kManifestFileName;

  Manifest old;
  const bool existed = Exists(file);
  if (existed) {
    auto text = platform::ReadFile(file, kMaxManifestBytes);
    if (!text) return Fail(Error::Wrap("读取清单文件失败", text.error()));
    old = Decode(*text, row.firefox);
  }
  Manifest m{kHostName, kHostDescription, opts.host_path.string(), "stdio", {}};
  auto add = [&m](const std::string& entry) {
    if (!entry.empty() && std::find(m.allowed.begin(), m.allowed.end(), entry) == m.allowed.end()) {
      m.allowed.push_back(entry);
    }
  };
  // Entries are never removed: an extension allowed once stays allowed.
  for (const auto& entry : old.allowed) add(entry);
  if (row.firefox) {
    for (const auto& id : opts.firefox_ids) add(id);
  } else {
    for (const auto& id : opts.extension_ids) {
      if (!id.empty()) add(FormatExtensionID(id));
    }
  }
  if (existed && old == m) {
    logging::Debug("清单文件内容未变化，跳过写入", {{"path", file.string()}});
    return false;
  }
  if (auto s = platform::WriteFileAtomic(file, Encode(m, row.firefox), 0644); !s) {
    return Fail(Error::Wrap("写入清单文件失败", s.error()));
  }
  // The mode is the manifest's whatever the umask: browsers read it as the user.
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read,
                  ec);
  logging::Info("成功更新原生消息清单文件", {{"path", file.string()}});
  return true;
}

}  // namespace

std::vector<BrowserRow> BrowserRows(const fs::path& home, const fs::path& config_home) {
  auto chromium_family = [&](std::string name, fs::path dir, bool force, std::vector<fs::path> sandboxes) {
    return BrowserRow{std::move(name), config_home / dir, config_home / dir / "NativeMessagingHosts", force, false,
                      std::move(sandboxes)};
  };
  const fs::path flatpak = home / ".var" / "app";
  const fs::path snap = home / "snap";
  return {
      chromium_family("Google Chrome", "google-chrome", true, {flatpak / "com.google.Chrome"}),
      chromium_family("Chromium", "chromium", true, {snap / "chromium", flatpak / "org.chromium.Chromium"}),
      chromium_family("Microsoft Edge", "microsoft-edge", false, {flatpak / "com.microsoft.Edge"}),
      chromium_family("Brave", fs::path("BraveSoftware") / "Brave-Browser", false,
                      {snap / "brave", flatpak / "com.brave.Browser"}),
      chromium_family("Vivaldi", "vivaldi", false, {snap / "vivaldi", flatpak / "com.vivaldi.Vivaldi"}),
      BrowserRow{"Firefox", home / ".mozilla", home / ".mozilla" / "native-messaging-hosts", false, true,
                 {snap / "firefox", flatpak / "org.mozilla.firefox"}},
  };
}

RegisterReport Register(const RegisterOptions& opts) {
  RegisterReport report;
  for (const auto& row : opts.browsers) {
    for (const auto& box : row.sandboxes) {
      if (!Exists(box)) continue;
      // A confined browser starts programs only inside its sandbox: the host
      // (and the desktop program it starts) are out of its reach.
      logging::Warn("浏览器为 Snap/Flatpak 沙箱版本，无法连接桌面程序",
                    {{"browser", row.name},
                     {"path", box.string()},
                     {"reason", "a Snap or Flatpak browser cannot start native-messaging hosts outside its sandbox; "
                                "install the browser from the distribution's packages to use the extension"}});
      report.confined.push_back(row.name + ": " + box.string());
    }
    if (!row.force && !Exists(row.config)) continue;
    auto changed = ProcessManifest(row, opts);
    const fs::path file = row.manifests / kManifestFileName;
    if (!changed) {
      logging::Warn("处理清单文件失败", {{"path", file.string()}, {"error", changed.error()}});
      continue;
    }
    (*changed ? report.written : report.unchanged).push_back(file);
  }
  return report;
}

Result<RegisterOptions> DefaultRegisterOptions(std::vector<std::string> extension_ids) {
  auto exe = platform::ExecutablePath();
  if (!exe) return Fail(Error::Wrap("获取可执行文件路径失败", exe.error()));
  const fs::path home = platform::HomeDir();
  if (home.empty()) return Failf("no home folder");
  fs::path config_home;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && fs::path(x).is_absolute()) config_home = x;
  else config_home = home / ".config";
  RegisterOptions o;
  o.browsers = BrowserRows(home, config_home);
  o.host_path = exe->parent_path() / "hosts";
  o.extension_ids = std::move(extension_ids);
  o.firefox_ids = {kCompanionFirefoxID};
  return o;
}

void RegisterApplicationNativeMessageFile(std::vector<std::string> extension_ids) {
  auto opts = DefaultRegisterOptions(std::move(extension_ids));
  if (!opts) {
    logging::Error("注册原生消息清单文件失败", {{"error", opts.error()}});
    return;
  }
  (void)Register(*opts);
}

}  // namespace corvida::browser
