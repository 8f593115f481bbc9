#pragma once
// A fresh folder under the system temporary folder, removed with its content
// when the object goes away.

#include <filesystem>
#include <string>

namespace corvida::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

/// Reads a whole file ("" when it cannot be read).
std::string ReadFile(const std::filesystem::path& p);
/// `size` pseudo-random bytes that differ from block to block, so a dropped,
/// repeated or reordered chunk changes the content's digest.
std::string PatternBytes(size_t size);

/// Writes a whole file, creating parent folders.
void WriteFile(const std::filesystem::path& p, const std::string& content);

}  // namespace corvida::testing
