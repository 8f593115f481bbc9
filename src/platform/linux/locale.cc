#include "platform/locale.h"

#include <cctype>
#include <cstdlib>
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

void SetEnv(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }

}  // namespace corvida::platform
