#pragma once
#include <filesystem>
#include <mutex>
#include <vector>

namespace corvida::storage {

/// Folders to try to remove at exit. In memory only; thread-safe.
class DirStorage {
 public:
  void Add(std::filesystem::path dir) {
    std::lock_guard lk(mu_);
    dirs_.push_back(std::move(dir));
  }
  std::vector<std::filesystem::path> Get() const {
    std::lock_guard lk(mu_);
    return dirs_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::filesystem::path> dirs_;
};

}  // namespace corvida::storage
