#pragma once
// The running processes of this user, read from /proc (no process-list
// command is run).

#include <filesystem>
#include <string>
#include <vector>

namespace corvida::platform {

struct ProcessEntry {
  int pid = 0;
  std::string comm;           ///< the kernel's short name (at most 15 bytes)
  std::filesystem::path exe;  ///< the executable, links resolved; empty when unreadable
};

/// Every process under `proc_root` (a procfs mount) that belongs to this
/// user. Processes that end while the folder is read are skipped; at most
/// 65536 entries are looked at. Any thread.
std::vector<ProcessEntry> ListOwnProcesses(const std::filesystem::path& proc_root = "/proc");

}  // namespace corvida::platform
