#include "platform/processes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <system_error>

#include "platform/fs.h"

namespace corvida::platform {

namespace fs = std::filesystem;

std::vector<ProcessEntry> ListOwnProcesses(const fs::path& proc_root) {
  constexpr size_t kMaxEntries = 65536;
  std::vector<ProcessEntry> out;
  std::error_code ec;
  fs::directory_iterator it(proc_root, ec);
  if (ec) return out;
  const uid_t me = ::getuid();
  size_t seen = 0;
  for (; it != fs::directory_iterator() && seen < kMaxEntries; it.increment(ec), ++seen) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    int pid = 0;
    auto [end, err] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (err != std::errc() || end != name.data() + name.size() || pid <= 0) continue;
    struct stat st {};
    if (::stat(it->path().c_str(), &st) != 0 || st.st_uid != me) continue;
    ProcessEntry e;
    e.pid = pid;
    if (auto comm = ReadFile(it->path() / "comm", 64)) {
      e.comm = *comm;
      while (!e.comm.empty() && (e.comm.back() == '\n' || e.comm.back() == '\0')) e.comm.pop_back();
    } else {
      continue;  // ended meanwhile
    }
    std::error_code link_ec;
    e.exe = fs::read_symlink(it->path() / "exe", link_ec);
    if (link_ec) e.exe.clear();
    // A replaced executable reads "<path> (deleted)": that is still the program.
    constexpr std::string_view kDeleted = " (deleted)";
    if (std::string s = e.exe.string(); s.ends_with(kDeleted)) e.exe = s.substr(0, s.size() - kDeleted.size());
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace corvida::platform
