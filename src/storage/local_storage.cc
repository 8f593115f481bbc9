#include "storage/local_storage.h"

#include "platform/fs.h"

namespace corvida::storage {

Result<std::string> LocalStorage::Load() const { return platform::ReadFile(path_); }

Status LocalStorage::Store(std::string_view data) const {
  if (auto s = platform::EnsurePrivateDir(path_.parent_path()); !s) return s;
  return platform::WriteFileAtomic(path_, data, 0600);
}

bool LocalStorage::Missing() const { return platform::IsNotExist(path_); }

}  // namespace corvida::storage
