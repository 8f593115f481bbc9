#include "storage/local_storage.h"

#include <ctime>
#include <random>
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

std::filesystem::path LocalStorage::BackupPath() const {
  auto bak = path_;
  bak += ".bak";
  return bak;
}

Result<std::string> LocalStorage::LoadBackup() const { return platform::ReadFile(BackupPath(), kMaxStoreFile); }

Status LocalStorage::StoreKeepingBackup(std::string_view data, bool current_is_good) const {
  if (current_is_good && !Missing()) {
    // The file being replaced becomes the backup: a second name for it, put
    // in place by rename, so the backup is always one whole good document.
    // Where hard links are refused, a copy does.
    const auto bak = BackupPath();
    auto tmp = bak;
    tmp += fmt::format(".tmp-{}", std::random_device{}());
    std::error_code ec;
    std::filesystem::create_hard_link(path_, tmp, ec);
    if (!ec) {
      std::filesystem::rename(tmp, bak, ec);
      if (ec) std::filesystem::remove(tmp, ec);
    } else if (auto text = Load()) {
      (void)platform::WriteFileAtomic(bak, *text, 0600);
    }
  }
  return Store(data);
}

bool LocalStorage::Missing() const { return platform::IsNotExist(path_); }

Result<std::filesystem::path> LocalStorage::MoveAside() const {
  const std::string stamp = fmt::format("{:%Y%m%d-%H%M%S}", fmt::localtime(std::time(nullptr)));
  std::error_code ec;
  auto aside = path_;
  aside += ".corrupt-" + stamp;
  for (int i = 2; std::filesystem::exists(aside, ec); ++i) {
    aside = path_;
    aside += fmt::format(".corrupt-{}-{}", stamp, i);
  }
  std::filesystem::rename(path_, aside, ec);
  if (ec) return Failf("keep unreadable {}: {}", path_.string(), ec.message());
  return aside;
}

}  // namespace corvida::storage
