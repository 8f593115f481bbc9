#include "platform/socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/logging.h"
#include "platform/fs.h"

namespace corvida::platform {
namespace {

Error SysError(std::string_view op, int err) { return Error::Format("{}: {}", op, std::strerror(err)); }

Result<sockaddr_un> SocketAddress(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& s = path.native();
  if (s.empty() || s.size() >= sizeof(addr.sun_path)) return Failf("socket path too long: {}", s);
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return addr;
}

bool PeerIsThisUser(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::getuid();
}

int NewSocket() { return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0); }

}  // namespace

const Error& ErrEndOfStream() {
  static const Error* e = new Error(Error::New("EOF"));
  return *e;
}

const Error& ErrUnexpectedEndOfStream() {
  static const Error* e = new Error(Error::New("unexpected EOF"));
  return *e;
}

const Error& ErrListenerClosed() {
  static const Error* e = new Error(Error::New("use of closed network connection"));
  return *e;
}

LocalConn::~LocalConn() {
  if (fd_ >= 0) ::close(fd_);
}

Status LocalConn::ReadFull(std::span<char> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::read(fd_, buf.data() + got, buf.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("read", errno));
    }
    if (n == 0) return Fail(got == 0 ? ErrEndOfStream() : ErrUnexpectedEndOfStream());
    got += static_cast<size_t>(n);
  }
  return {};
}

Result<size_t> LocalConn::ReadSome(std::span<char> buf) {
  if (buf.empty()) return size_t{0};
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("read", errno));
    }
    if (n == 0) return Fail(ErrEndOfStream());
    return static_cast<size_t>(n);
  }
}

Status LocalConn::WriteAll(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("write", errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status LocalConn::Shutdown() {
  Status result;
  std::call_once(shutdown_once_, [&] {
    // shutdown, not close: a reader blocked in read() on another thread wakes
    // up with an end of stream, and the descriptor number cannot be reused
    // under it before the destructor runs.
    if (::shutdown(fd_, SHUT_RDWR) != 0 && errno != ENOTCONN) result = Fail(SysError("close", errno));
  });
  return result;
}

Result<std::shared_ptr<LocalConn>> DialLocal(const std::filesystem::path& path) {
  auto addr = SocketAddress(path);
  if (!addr) return Fail(addr.error());
  int fd = NewSocket();
  if (fd < 0) return Fail(SysError("socket", errno));
  auto conn = std::make_shared<LocalConn>(fd);
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Fail(SysError("dial unix " + path.string(), errno));
  if (!PeerIsThisUser(fd)) return Failf("dial unix {}: listener belongs to another user", path.string());
  return conn;
}

Result<std::unique_ptr<LocalListener>> LocalListener::Listen(const std::filesystem::path& path) {
  auto addr = SocketAddress(path);
  if (!addr) return Fail(addr.error());
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return Failf("listen unix {}: a file that is not a socket is in the way", path.string());
    if (DialLocal(path)) return Failf("listen unix {}: address already in use", path.string());
    ::unlink(path.c_str());
  }
  // The folder is private (0700, ours), so nobody else can reach the socket
  // between bind and chmod; the process umask is left alone, as other threads
  // create files meanwhile.
  if (auto s = EnsurePrivateDir(path.parent_path()); !s) return Fail(Error::Wrap("listen unix " + path.string(), s.error()));
  int fd = NewSocket();
  if (fd < 0) return Fail(SysError("socket", errno));
  int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr));
  if (rc == 0 && ::chmod(path.c_str(), 0600) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return Fail(SysError("chmod " + path.string(), err));
  }
  if (rc != 0 || ::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    if (rc == 0) ::unlink(path.c_str());
    return Fail(SysError("listen unix " + path.string(), err));
  }
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return Fail(SysError("pipe", err));
  }
  return std::unique_ptr<LocalListener>(new LocalListener(fd, wake[0], wake[1], path));
}

LocalListener::~LocalListener() {
  Close();
  ::close(fd_);
  ::close(wake_read_);
  ::close(wake_write_);
}

Result<std::shared_ptr<LocalConn>> LocalListener::Accept() {
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("accept", errno));
    }
    if (fds[1].revents != 0) return Fail(ErrListenerClosed());
    if ((fds[0].revents & POLLIN) == 0) continue;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      return Fail(SysError("accept", errno));
    }
    if (!PeerIsThisUser(c)) {
      logging::Warn("refused a local connection from another user", {{"addr", path_.string()}});
      ::close(c);
      continue;
    }
    return std::make_shared<LocalConn>(c);
  }
}

void LocalListener::Close() {
  std::call_once(close_once_, [this] {
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_write_, &b, 1);
    ::unlink(path_.c_str());
  });
}

}  // namespace corvida::platform
