#include "storage/local_storage.h"

#include <ctime>
#include <system_error>

#include <fmt/chrono.h>

#include "platform/fs.h"

namespace corvida::storage {

// The stores are small (the key/value file is capped at 10 MiB when written).
constexpr size_t kMaxStoreFile = 32u << 20;

Result<std::string> LocalStorage::Load() const { return platform::ReadFile(path_, kMaxStoreFile); }

Status LocalStorage::Store(std::string_view data) const {
  if (auto s = platform::EnsurePrivateDir(path_.parent_path()); !s) return s;
  return platform::WriteFileAtomic(path_, data, 0600);
}

bool LocalStorage::Missing() const { return platform::IsNotExist(path_); }

Result<std::filesystem::path> LocalStorage::MoveAside() const {
  const std::string stamp = fmt::format("{:%Y%m%d-%H%M%S}", fmt::localtime(std::time(nullptr)));
  std::error_code ec;
  auto aside = path_;
  aside += ".broken-" + stamp;
  for (int i = 2; std::filesystem::exists(aside, ec); ++i) {
    aside = path_;
    aside += fmt::format(".broken-{}-{}", stamp, i);
  }
  std::filesystem::rename(path_, aside, ec);
  if (ec) return Failf("keep unreadable {}: {}", path_.string(), ec.message());
  return aside;
}

}  // namespace corvida::storage
