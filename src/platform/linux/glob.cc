#include <glob.h>

#include "platform/fs.h"

namespace corvida::platform {

Result<std::vector<std::string>> Glob(const std::string& pattern) {
  glob_t g{};
  int rc = ::glob(pattern.c_str(), 0, nullptr, &g);
  std::vector<std::string> out;
  if (rc == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
  if (rc != 0 && rc != GLOB_NOMATCH) return Failf("glob {}: {}", pattern, rc == GLOB_NOSPACE ? "out of memory" : "read error");
  return out;
}

}  // namespace corvida::platform
