#include "platform/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "core/logging.h"
#include "platform/fs.h"

namespace corvida::platform {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::filesystem::path TmpRoot() {
  std::string t = Env("TMPDIR");
  return t.empty() ? "/tmp" : t;
}

// An XDG base folder: the variable when it holds an absolute path, else the fallback under home.
std::filesystem::path XdgBase(const char* var, const char* fallback) {
  std::filesystem::path p = Env(var);
  if (p.is_absolute()) return p;
  auto home = HomeDir();
  return home.empty() ? std::filesystem::path() : home / fallback;
}

std::filesystem::path PrivateOr(std::filesystem::path preferred, const char* what) {
  if (!preferred.empty()) {
    if (auto s = EnsurePrivateDir(preferred); s) return preferred;
    else logging::Warn("cannot use folder", {{"what", what}, {"dir", preferred.string()}, {"err", s.error()}});
  }
  auto home = HomeDir();
  if (!home.empty()) {
    auto p = home / ".Corvida";
    if (EnsurePrivateDir(p)) return p;
  }
  auto p = TmpRoot() / fmt::format("Corvida-{}-{}", what, ::geteuid());
  (void)EnsurePrivateDir(p);
  return p;
}

}  // namespace

std::filesystem::path HomeDir() {
  std::string h = Env("HOME");
  if (!h.empty()) return h;
  if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

std::filesystem::path ConfigDir() {
  auto base = XdgBase("XDG_CONFIG_HOME", ".config");
  return PrivateOr(base.empty() ? base : base / "Corvida", "config");
}

std::filesystem::path CacheDir() {
  auto base = XdgBase("XDG_CACHE_HOME", ".cache");
  return PrivateOr(base.empty() ? base : base / "Corvida", "cache");
}

std::filesystem::path DataDir() {
  auto base = XdgBase("XDG_DATA_HOME", ".local/share");
  return PrivateOr(base.empty() ? base : base / "Corvida", "data");
}

Result<std::filesystem::path> TempDir() {
  auto p = TmpRoot() / fmt::format("Corvida-{}", ::geteuid());
  if (auto s = EnsurePrivateDir(p); !s) return Fail(s.error());
  return p;
}

Result<std::filesystem::path> RuntimeDir() {
  std::filesystem::path p = Env("XDG_RUNTIME_DIR");
  p = p.is_absolute() ? p / "corvida" : std::filesystem::path(fmt::format("/tmp/corvida-{}", ::geteuid()));
  if (auto s = EnsurePrivateDir(p); !s) return Fail(s.error());
  return p;
}

std::filesystem::path DefaultDownloads() {
  auto home = HomeDir();
  // ~/.config/user-dirs.dirs holds lines such as XDG_DOWNLOAD_DIR="$HOME/Downloads".
  auto dirs = XdgBase("XDG_CONFIG_HOME", ".config") / "user-dirs.dirs";
  if (auto text = ReadFile(dirs)) {
    std::string_view s = *text;
    constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=\"";
    if (auto pos = s.find(kKey); pos != std::string_view::npos) {
      auto rest = s.substr(pos + kKey.size());
      auto value = std::string(rest.substr(0, rest.find('"')));
      if (value.starts_with("$HOME")) value = home.string() + value.substr(5);
      if (std::filesystem::path(value).is_absolute() && value != home.string()) return value;
    }
  }
  return home / "Downloads";
}

Result<std::filesystem::path> ExecutablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Failf("executable path: {}", ec.message());
  return p;
}

}  // namespace corvida::platform
