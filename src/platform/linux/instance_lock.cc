#include "platform/instance_lock.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace corvida::platform {
namespace {

constexpr size_t kMaxPayload = 1 << 20;

Error SysError(std::string_view what, int err) { return Error::Format("{}: {}", what, std::strerror(err)); }

Result<sockaddr_un> SocketAddress(const std::filesystem::path& dir) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  auto path = (dir / "instance.sock").string();
  if (path.size() >= sizeof addr.sun_path) return Failf("socket path too long: {}", path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

}  // namespace

struct InstanceLock::Impl {
  std::filesystem::path dir;
  int lock_fd = -1;
  int listen_fd = -1;
  int wake[2] = {-1, -1};
  std::thread thread;

  ~Impl() {
    if (thread.joinable()) {
      (void)!::write(wake[1], "x", 1);
      thread.join();
    }
    for (int fd : {listen_fd, wake[0], wake[1]}) {
      if (fd >= 0) ::close(fd);
    }
    if (listen_fd >= 0) ::unlink((dir / "instance.sock").c_str());
    if (lock_fd >= 0) ::close(lock_fd);  // releases the lock
  }

  void Loop(const std::function<void(std::string)>& on_message) {
    for (;;) {
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      int c = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ucred cred{};
      socklen_t len = sizeof cred;
      // Only the same user may hand us arguments.
      if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
        ::close(c);
        continue;
      }
      timeval tv{2, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string payload;
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0 || payload.size() + static_cast<size_t>(n) > kMaxPayload) break;
        payload.append(buf, static_cast<size_t>(n));
      }
      (void)!::write(c, "ok", 2);
      ::close(c);
      on_message(std::move(payload));
    }
  }
};

InstanceLock::InstanceLock(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
InstanceLock::~InstanceLock() = default;

Result<std::unique_ptr<InstanceLock>> InstanceLock::Acquire(const std::filesystem::path& dir) {
  auto impl = std::make_unique<Impl>();
  impl->dir = dir;
  auto lock_path = dir / "instance.lock";
  impl->lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (impl->lock_fd < 0) return Fail(SysError("open " + lock_path.string(), errno));
  if (::flock(impl->lock_fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::unique_ptr<InstanceLock>();
    return Fail(SysError("flock", errno));
  }
  // The holder's process id, for people and scripts looking for the running program.
  std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(impl->lock_fd, 0) == 0) {
    [[maybe_unused]] ssize_t n = ::pwrite(impl->lock_fd, pid.data(), pid.size(), 0);
  }
  return std::unique_ptr<InstanceLock>(new InstanceLock(std::move(impl)));
}

Status InstanceLock::Listen(std::function<void(std::string)> on_message) {
  auto addr = SocketAddress(impl_->dir);
  if (!addr) return Fail(addr.error());
  // We hold the lock, so a socket file left here belongs to a dead instance.
  ::unlink(addr->sun_path);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(SysError("socket", errno));
  impl_->listen_fd = fd;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) != 0) return Fail(SysError("bind", errno));
  ::chmod(addr->sun_path, 0600);
  if (::listen(fd, 8) != 0) return Fail(SysError("listen", errno));
  if (::pipe2(impl_->wake, O_CLOEXEC) != 0) return Fail(SysError("pipe", errno));
  impl_->thread = std::thread([impl = impl_.get(), cb = std::move(on_message)] { impl->Loop(cb); });
  return {};
}

Status InstanceLock::SendToRunning(const std::filesystem::path& dir, const std::string& payload) {
  auto addr = SocketAddress(dir);
  if (!addr) return Fail(addr.error());
  Error last;
  for (int attempt = 0; attempt < 20; ++attempt) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Fail(SysError("socket", errno));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) == 0) {
      std::string_view rest = payload;
      while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n <= 0) break;
        rest.remove_prefix(static_cast<size_t>(n));
      }
      ::shutdown(fd, SHUT_WR);
      char ack[2];
      timeval tv{2, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ssize_t n = ::read(fd, ack, sizeof ack);
      ::close(fd);
      if (n == 2) return {};
      return Failf("the running instance did not confirm the hand-over");
    }
    last = SysError("connect", errno);
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the first instance may still be starting
  }
  return Fail(last);
}

}  // namespace corvida::platform
