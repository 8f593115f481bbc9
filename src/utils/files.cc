/*
 * Computes digests and sizes, moves files, lists folders, sniffs types and expands command-line
 * paths, turning failures into Result or Status values. Filesystem calls take an error_code
 * instead of throwing, and OpError puts the operation and path in front of the reason. FileRename
 * falls back to MoveAcrossDevices only when the system refuses a rename between file systems.
 * ExpandGlob first runs its argument through ExpandHomePath, so a pattern may begin with the home
 * folder.
 */
#include "utils/files.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <random>
#include <system_error>

#include <fmt/format.h>
#include <magic.h>

#include "core/hash.h"
#include "core/logging.h"
#include "platform/fs.h"
#include "platform/paths.h"

namespace corvida::utils {
namespace fs = std::filesystem;

namespace {

constexpr size_t kChunk = 256 * 1024;

Error OpError(std::string_view op, const fs::path& p, const std::error_code& ec) {
  return Error::Format("{} {}: {}", op, p.string(), ec.message());
}

// Must be called straight after the failing C call, because a later library call may overwrite
// errno.
std::error_code LastErrno() { return {errno, std::generic_category()}; }

// unique_ptr skips its deleter for a null pointer, so a failed fopen never reaches fclose.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

struct MagicCloser {
  void operator()(magic_set* m) const { magic_close(m); }
};

// Opens its own libmagic handle for each call, so threads share no detection state, at the price
// of loading the database every time. MAGIC_SYMLINK follows links, and MAGIC_ERROR makes a file
// that cannot be opened a failure instead of a descriptive text.
Result<std::string> DetectMimeType(const fs::path& path) {
  std::unique_ptr<magic_set, MagicCloser> m(magic_open(MAGIC_MIME_TYPE | MAGIC_SYMLINK | MAGIC_ERROR));
  if (!m) return Failf("magic_open: {}", LastErrno().message());
  if (magic_load(m.get(), nullptr) != 0) {
    const char* e = magic_error(m.get());
    return Failf("magic_load: {}", e ? e : "cannot load the magic database");
  }
  const char* type = magic_file(m.get(), path.c_str());
  if (!type) {
    const char* e = magic_error(m.get());
    return Fail(Error::New(e ? e : fmt::format("cannot detect the type of {}", path.string())));
  }
  // Copied because the text belongs to the handle, which is closed on return.
  return std::string(type);
}

std::string RandomSuffix() {
  // One generator per thread needs no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{:016x}", rng());
}

// A rename across file systems: copy beside the target, rename into place,
// then drop the source, so the target never shows half a file.
Status MoveAcrossDevices(const fs::path& from, const fs::path& to, const std::error_code& rename_error) {
  std::error_code ec;
  // The link itself is examined, so symbolic links, folders and devices are not copied; the caller
  // gets the reason of the original rename.
  if (!fs::is_regular_file(fs::symlink_status(from, ec))) {
    return Fail(Error::Format("rename {} {}: {}", from.string(), to.string(), rename_error.message()));
  }
  // Being in the target's folder keeps the second rename within one file system. For "/d/v.mp4"
  // the name is "/d/.v.mp4.", 16 hex digits and ".tmp".
  const fs::path tmp = to.parent_path() / fmt::format(".{}.{}.tmp", to.filename().string(), RandomSuffix());
  if (!fs::copy_file(from, tmp, fs::copy_options::none, ec)) {
    fs::remove(tmp, ec);
    return Fail(OpError("copy", from, ec));
  }
  fs::rename(tmp, to, ec);
  if (ec) {
    // A separate code keeps the cleanup from overwriting the reason in ec, which is reported next.
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return Fail(Error::Format("rename {} {}: {}", tmp.string(), to.string(), ec.message()));
  }
  fs::remove(from, ec);
  // The target is already complete here, so this failure leaves the file in both places.
  if (ec) return Fail(OpError("remove", from, ec));
  return {};
}

}  // namespace

std::string MD5(std::string_view bytes) { return hash::MD5Hex(bytes); }

Result<std::string> MD5FromReader(io::Reader& reader) {
  hash::MD5Hasher hasher;
  std::vector<char> buf(kChunk);
  for (;;) {
    auto n = reader.Read(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return hasher.HexDigest();
    hasher.Update(std::string_view(buf.data(), *n));
  }
}

Result<std::string> MD5FromFile(const fs::path& path) {
  FilePtr f(std::fopen(path.c_str(), "rb"));
  if (!f) return Fail(OpError("open", path, LastErrno()));
  hash::MD5Hasher hasher;
  std::vector<char> buf(kChunk);
  for (;;) {
    const size_t n = std::fread(buf.data(), 1, buf.size(), f.get());
    if (n > 0) hasher.Update(std::string_view(buf.data(), n));
    // A short count means end of file or an error, and only ferror tells them apart. A file of
    // exactly 512 KiB takes two full reads and a third that returns 0.
    if (n < buf.size()) {
      if (std::ferror(f.get())) return Fail(OpError("read", path, LastErrno()));
      return hasher.HexDigest();
    }
  }
}

Result<int64_t> GetFileLenght(const fs::path& path) {
  std::error_code ec;
  const uintmax_t size = fs::file_size(path, ec);
  if (ec) return Fail(OpError("stat", path, ec));
  return static_cast<int64_t>(size);
}

Status FileRename(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  // A bare file name has an empty parent, for which there is no folder to create.
  if (const fs::path dir = to.parent_path(); !dir.empty()) {
    fs::create_directories(dir, ec);
    if (ec) return Fail(OpError("mkdir", dir, ec));
  }
  fs::rename(from, to, ec);
  if (!ec) return {};
  if (ec == std::errc::cross_device_link) return MoveAcrossDevices(from, to, ec);
  return Fail(Error::Format("rename {} {}: {}", from.string(), to.string(), ec.message()));
}

Result<std::vector<std::string>> GetSubdirectories(const fs::path& dir) {
  const auto failed = [&](const std::error_code& ec) {
    return Fail(Error::Wrap(fmt::format("无法读取目录 {}", dir.string()), OpError("open", dir, ec)));
  };
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return failed(ec);
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return failed(ec);
    std::error_code type_ec;
    // An entry whose type cannot be read has no directory type and is left out, without failing
    // the listing.
    if (fs::is_directory(it->symlink_status(type_ec))) names.push_back(it->path().filename().string());
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops and the error
  // has to be caught here.
  if (ec) return failed(ec);
  std::sort(names.begin(), names.end());
  return names;
}

Result<bool> IsImageFile(const fs::path& path) {
  auto type = DetectMimeType(path);
  if (!type) {
    logging::Error("mimetype解析文件失败", {{"err", type.error()}, {"filePath", path.string()}});
    return Fail(type.error());
  }
  return type->find("image") != std::string::npos;
}

Result<std::string> ExpandHomePath(const std::string& path) {
  if (!path.starts_with("~")) return path;
  std::string home = platform::HomeDir().string();
  if (home.empty()) return Failf("home directory unknown");
  return home + path.substr(1);
}

Result<std::vector<std::string>> ExpandGlob(const std::string& path) {
  auto expanded = ExpandHomePath(path);
  if (!expanded) return Fail(expanded.error());
  if (expanded->find_first_of("*?[]") == std::string::npos) return std::vector<std::string>{*expanded};
  auto matches = platform::Glob(*expanded);
  if (!matches) return Fail(matches.error());
  std::vector<std::string> files;
  for (auto& m : *matches) {
    std::error_code ec;
    // Links are followed, so a link to a folder is dropped and so is a dangling one.
    auto st = std::filesystem::status(m, ec);
    if (!ec && std::filesystem::exists(st) && !std::filesystem::is_directory(st)) files.push_back(std::move(m));
  }
  if (files.empty()) return Failf("no files match pattern: {}", path);
  return files;
}

}  // namespace corvida::utils
