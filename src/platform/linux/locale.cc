#include "platform/locale.h"

#include <cctype>
#include <fstream>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace corvida::platform {

std::string SystemLanguageTag() {
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    if (!v || !*v) continue;
    std::string_view s = v;
    s = s.substr(0, s.find_first_of(".@"));  // drop codeset and modifier
    if (s == "C" || s == "POSIX" || s.empty()) continue;
    std::string lang, region;
    auto sep = s.find_first_of("_-");
    lang = std::string(s.substr(0, sep));
    if (sep != std::string_view::npos) region = std::string(s.substr(sep + 1));
    if (lang.size() < 2 || lang.size() > 3) continue;
    bool ok = true;
    for (char& c : lang) {
      ok = ok && std::isalpha(static_cast<unsigned char>(c));
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    for (char& c : region) {
      ok = ok && std::isalnum(static_cast<unsigned char>(c));
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    if (!ok) continue;
    return region.empty() ? lang : lang + "-" + region;
  }
  return "en-US";
}

std::string OSVersion() {
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(path);
    if (!in) continue;
    std::string line, name, version;
    // A few short lines: anything longer than a page is not an os-release.
    for (int n = 0; n < 64 && std::getline(in, line) && line.size() < 4096; ++n) {
      auto value = [&](std::string_view key) -> std::optional<std::string> {
        if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=') return std::nullopt;
        std::string v = line.substr(key.size() + 1);
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
        return v;
      };
      if (auto v = value("PRETTY_NAME")) return *v;
      if (auto v = value("NAME")) name = *v;
      if (auto v = value("VERSION_ID")) version = *v;
    }
    if (!name.empty()) return version.empty() ? name : name + " " + version;
  }
  return "";
}

void SetEnv(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }

}  // namespace corvida::platform
