#include <glob.h>
#include <sys/stat.h>
#include <fcntl.h>

#include <cerrno>
#include <cstring>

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

Status SetFileTimes(const std::filesystem::path& path, int64_t unix_seconds) {
  timespec times[2] = {{static_cast<time_t>(unix_seconds), 0}, {static_cast<time_t>(unix_seconds), 0}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) return Failf("chtimes {}: {}", path.string(), std::strerror(errno));
  return {};
}

}  // namespace corvida::platform
