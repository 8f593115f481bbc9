#include "platform/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace corvida::platform {
namespace {

Error SysError(std::string_view op, const std::filesystem::path& p, int err) {
  return Error::Format("{} {}: {}", op, p.string(), std::strerror(err));
}

// Closes a descriptor on every return path.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Status WriteAll(int fd, std::string_view data, const std::filesystem::path& p) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("write", p, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::string RandomSuffix() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{:016x}", rng());
}

}  // namespace

Result<std::string> ReadFile(const std::filesystem::path& path, size_t max_bytes) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return Fail(SysError("open", path, errno));
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("read", path, errno));
    }
    if (n == 0) break;
    if (static_cast<size_t>(n) > max_bytes - out.size()) {
      return Fail(Error::Format("read {}: larger than {} bytes", path.string(), max_bytes));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

bool IsNotExist(const std::filesystem::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

Status EnsureDir(const std::filesystem::path& dir, unsigned mode) {
  if (dir.empty()) return {};
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return Fail(Error::Format("mkdir {}: not a directory", dir.string()));
    return {};
  }
  if (auto parent = dir.parent_path(); !parent.empty() && parent != dir) {
    if (auto s = EnsureDir(parent, mode); !s) return s;
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return Fail(SysError("mkdir", dir, errno));
  return {};
}

Status EnsurePrivateDir(const std::filesystem::path& dir) {
  if (auto s = EnsureDir(dir, 0700); !s) return s;
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return Fail(SysError("lstat", dir, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(Error::Format("{}: not a directory", dir.string()));
  if (st.st_uid != ::geteuid()) return Fail(Error::Format("{}: owned by another user", dir.string()));
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return Fail(SysError("chmod", dir, errno));
  return {};
}

Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data, unsigned mode) {
  auto dir = path.parent_path();
  if (auto s = EnsureDir(dir, 0700); !s) return s;
  auto tmp = path;
  tmp += ".tmp-" + RandomSuffix();
  Fd f{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode)};
  if (f.fd < 0) return Fail(SysError("create", tmp, errno));
  auto cleanup = [&](Error e) {
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  if (auto s = WriteAll(f.fd, data, tmp); !s) return cleanup(s.error());
  if (::fchmod(f.fd, mode) != 0) return cleanup(SysError("chmod", tmp, errno));
  if (::fsync(f.fd) != 0) return cleanup(SysError("fsync", tmp, errno));
  if (::close(std::exchange(f.fd, -1)) != 0) return cleanup(SysError("close", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return cleanup(SysError("rename", path, errno));
  // Make the rename itself durable.
  Fd d{::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (d.fd >= 0) ::fsync(d.fd);
  return {};
}

std::string BootID() {
  auto id = ReadFile("/proc/sys/kernel/random/boot_id", 64);
  if (!id) return {};
  std::string s = std::move(*id);
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

OpenFile& OpenFile::operator=(OpenFile&& o) noexcept {
  if (this != &o) {
    Drop();
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::move(o.path_);
  }
  return *this;
}

void OpenFile::Drop() noexcept {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

Status OpenFile::Open(const std::filesystem::path& path, int flags, unsigned mode, std::string_view verb) {
  Drop();
  path_ = path;
  fd_ = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd_ < 0) return Fail(SysError(verb, path, errno));
  return {};
}

Status OpenFile::Close() {
  if (fd_ < 0) return {};
  if (::close(std::exchange(fd_, -1)) != 0) return Fail(SysError("close", path_, errno));
  return {};
}

Status ConcatFile::Create(const std::filesystem::path& path) {
  return file_.Open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644, "create");
}

Status ConcatFile::OpenEnd(const std::filesystem::path& path) {
  // Not O_APPEND: the kernel's copy refuses a destination opened that way.
  if (auto s = file_.Open(path, O_WRONLY | O_CREAT, 0644, "open"); !s) return s;
  if (::lseek(file_.fd(), 0, SEEK_END) < 0) {
    const int err = errno;
    (void)file_.Close();
    return Fail(SysError("open", path, err));
  }
  return {};
}

Result<int64_t> ConcatFile::Append(const Context& ctx, const std::filesystem::path& src, bool* open_failed,
                                   const std::function<void(int64_t)>& on_copied) {
  if (open_failed) *open_failed = false;
  const int fd = file_.fd();
  if (fd < 0) return Fail(Error::Format("copy {}: file not open", src.string()));
  Fd in{::open(src.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) {
    if (open_failed) *open_failed = true;
    return Fail(SysError("open", src, errno));
  }
  // Large steps keep the syscall count low; the context is checked between them.
  const size_t kStep = on_copied ? 8u << 20 : 64u << 20;
  int64_t total = 0;
  bool kernel_copy = true;
  std::vector<char> buf;
  for (;;) {
    if (ctx.Done()) return Fail(ctx.Err());
    ssize_t n = -1;
    if (kernel_copy) {
      n = ::copy_file_range(in.fd, nullptr, fd, nullptr, kStep, 0);
      if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) && total == 0) {
        kernel_copy = false;
        buf.resize(1u << 20);
        continue;
      }
    } else {
      n = ::read(in.fd, buf.data(), buf.size());
      if (n > 0) {
        if (auto s = WriteAll(fd, std::string_view(buf.data(), static_cast<size_t>(n)), file_.path()); !s) {
          return Fail(Error::Wrap(fmt::format("copy {}", src.string()), s.error()));
        }
      }
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("copy", src, errno));
    }
    if (n == 0) return total;
    total += n;
    if (on_copied) on_copied(n);
  }
}

Status ConcatFile::Write(std::string_view data) {
  if (file_.fd() < 0) return Fail(Error::Format("write {}: file not open", file_.path().string()));
  return WriteAll(file_.fd(), data, file_.path());
}

Status ConcatFile::Sync() {
  if (file_.fd() < 0) return Fail(Error::Format("fsync {}: file not open", file_.path().string()));
  if (::fsync(file_.fd()) != 0) return Fail(SysError("fsync", file_.path(), errno));
  return {};
}

Status OffsetFile::Open(const std::filesystem::path& path) {
  return file_.Open(path, O_RDWR | O_CREAT, 0644, "open");
}

Result<int64_t> OffsetFile::Size() const {
  struct stat st;
  const int fd = file_.fd();
  if (fd < 0 || ::fstat(fd, &st) != 0) return Fail(SysError("stat", file_.path(), fd < 0 ? EBADF : errno));
  return static_cast<int64_t>(st.st_size);
}

Status OffsetFile::Resize(int64_t size) const {
  const int fd = file_.fd();
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    return Fail(SysError("truncate", file_.path(), fd < 0 ? EBADF : errno));
  }
  return {};
}

Status OffsetFile::WriteAt(int64_t offset, std::string_view data) const {
  const int fd = file_.fd();
  if (fd < 0) return Fail(SysError("write", file_.path(), EBADF));
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("write", file_.path(), errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
    offset += n;
  }
  return {};
}

Status OffsetFile::Sync() const {
  const int fd = file_.fd();
  if (fd < 0 || ::fdatasync(fd) != 0) return Fail(SysError("fsync", file_.path(), fd < 0 ? EBADF : errno));
  return {};
}

}  // namespace corvida::platform
