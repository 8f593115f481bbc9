#include "platform/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace corvida::platform {
namespace {

using Ms = std::chrono::milliseconds;

Error SysError(std::string_view what, int err) { return Error::Format("{}: {}", what, std::strerror(err)); }

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

class FdReader : public io::Reader {
 public:
  int fd = -1;
  Result<size_t> Read(std::span<char> buf) override {
    if (fd < 0) return size_t{0};
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return Fail(SysError("read pipe", errno));
    }
  }
};

class FdWriter : public io::Writer {
 public:
  int fd = -1;
  Status Write(std::string_view data) override {
    if (fd < 0) return Failf("write pipe: closed");
    while (!data.empty()) {
      ssize_t n = ::write(fd, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(SysError("write pipe", errno));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }
};

// A pipe the context's done-callback writes to, so poll() wakes on cancel.
// Shared with the callback, which may still run after the waiter has left.
struct WakePipe {
  int r = -1, w = -1;
  WakePipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) r = fds[0], w = fds[1];
  }
  ~WakePipe() {
    CloseFd(r);
    CloseFd(w);
  }
  void Wake() const {
    if (w >= 0) (void)!::write(w, "x", 1);
  }
};

int PidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
#else
  (void)pid;
  return -1;
#endif
}

ExitStatus FromWaitStatus(int st) {
  if (WIFEXITED(st)) return {WEXITSTATUS(st), false};
  if (WIFSIGNALED(st)) return {128 + WTERMSIG(st), true};
  return {-1, false};
}

}  // namespace

struct Process::Impl {
  pid_t pid = -1;
  int pidfd = -1;
  bool reaped = false;
  ExitStatus status;
  FdReader out, err;
  FdWriter in;

  ~Impl() {
    if (!reaped && pid > 0) Kill();
    CloseFd(pidfd);
    CloseFd(out.fd);
    CloseFd(err.fd);
    CloseFd(in.fd);
  }

  // Reaps without blocking; true once the child has exited.
  bool TryReap() {
    if (reaped) return true;
    int st = 0;
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) {
      reaped = true;
      status = FromWaitStatus(st);
    } else if (r < 0 && errno == ECHILD) {
      reaped = true;
      status = {-1, false};
    }
    return reaped;
  }

  // Waits up to `timeout` (negative: forever) for the exit, or for `wake_fd` to become readable.
  // Returns true when the child has exited.
  bool WaitExit(int timeout_ms, int wake_fd) {
    auto deadline = Clock::now() + Ms(timeout_ms);
    while (!TryReap()) {
      pollfd fds[2];
      int n = 0;
      if (pidfd >= 0) fds[n++] = {pidfd, POLLIN, 0};
      if (wake_fd >= 0) fds[n++] = {wake_fd, POLLIN, 0};
      int wait_ms = pidfd >= 0 ? -1 : 10;  // without a pidfd, poll the child
      if (timeout_ms >= 0) {
        auto left = std::chrono::duration_cast<Ms>(deadline - Clock::now()).count();
        if (left <= 0) return TryReap();
        wait_ms = wait_ms < 0 ? static_cast<int>(left) : std::min<int>(wait_ms, static_cast<int>(left));
      }
      int r = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
      if (r < 0 && errno != EINTR) return TryReap();
      if (wake_fd >= 0 && r > 0 && (fds[n - 1].revents & POLLIN)) return TryReap();
    }
    return true;
  }

  void Kill() {
    ::kill(-pid, SIGKILL);
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    reaped = true;
    status = FromWaitStatus(st);
  }

  void Terminate(Ms grace) {
    if (TryReap()) {
      ::kill(-pid, SIGKILL);  // leftovers of the group
      return;
    }
    ::kill(-pid, SIGTERM);
    if (!WaitExit(static_cast<int>(grace.count()), -1)) {
      Kill();
      return;
    }
    ::kill(-pid, SIGKILL);
  }
};

Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;
Process::~Process() = default;

int Process::Pid() const { return impl_->pid; }
io::Reader& Process::Stdout() { return impl_->out; }
io::Reader& Process::Stderr() { return impl_->err; }
io::Writer& Process::Stdin() { return impl_->in; }
void Process::CloseStdin() { CloseFd(impl_->in.fd); }

std::optional<std::filesystem::path> LookPath(const std::string& name) {
  auto executable = [](const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string::npos) return executable(name) ? std::optional<std::filesystem::path>(name) : std::nullopt;
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    auto candidate = std::filesystem::path(dir.empty() ? "." : dir) / name;
    if (executable(candidate)) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

Result<Process> Process::Start(const ProcessOptions& opts) {
  if (opts.argv.empty()) return Failf("exec: no command");
  auto exe = LookPath(opts.argv[0]);
  if (!exe) return Failf("exec: \"{}\": executable file not found in $PATH", opts.argv[0]);

  auto impl = std::make_unique<Impl>();
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {in, out, err}) CloseFd(p[0]), CloseFd(p[1]);
  };
  if ((opts.pipe_stdin && ::pipe2(in, O_CLOEXEC) != 0) || (opts.pipe_stdout && ::pipe2(out, O_CLOEXEC) != 0) ||
      (opts.pipe_stderr && ::pipe2(err, O_CLOEXEC) != 0)) {
    int e = errno;
    close_all();
    return Fail(SysError("pipe", e));
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (opts.pipe_stdin) posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (opts.pipe_stdout) posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  else posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (opts.pipe_stderr) posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  else posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  if (opts.cwd) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd->c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    std::string_view kv = *e;
    auto name = kv.substr(0, kv.find('='));
    bool replaced = false;
    for (const auto& [k, v] : opts.env) replaced = replaced || k == name;
    if (!replaced) env_strings.emplace_back(kv);
  }
  for (const auto& [k, v] : opts.env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp, argv;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = opts.argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, exe->c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    close_all();
    return Fail(SysError(fmt::format("exec {}", opts.argv[0]), rc));
  }
  impl->pid = pid;
  impl->pidfd = PidfdOpen(pid);
  CloseFd(in[0]);
  CloseFd(out[1]);
  CloseFd(err[1]);
  impl->in.fd = in[1];
  impl->out.fd = out[0];
  impl->err.fd = err[0];
  return Process(std::move(impl));
}

Result<ExitStatus> Process::Wait(const Context& ctx) {
  auto wake = std::make_shared<WakePipe>();
  auto reg = ctx.OnDone([wake] { wake->Wake(); });
  impl_->WaitExit(-1, wake->r);
  if (!impl_->reaped) {
    impl_->Terminate(Ms(500));
    return Fail(ctx.Err());
  }
  // The child is gone; stragglers of its group must not keep pipes open.
  ::kill(-impl_->pid, SIGKILL);
  return impl_->status;
}

void Process::Terminate(std::chrono::milliseconds grace) { impl_->Terminate(grace); }

Result<RunResult> Run(const Context& ctx, const ProcessOptions& opts) {
  ProcessOptions o = opts;
  o.pipe_stdout = o.pipe_stderr = true;
  auto p = Process::Start(o);
  if (!p) return Fail(p.error());
  RunResult res;
  auto wake = std::make_shared<WakePipe>();
  auto reg = ctx.OnDone([wake] { wake->Wake(); });
  auto& out = static_cast<FdReader&>(p->Stdout());
  auto& err = static_cast<FdReader&>(p->Stderr());
  char buf[16 * 1024];
  while (out.fd >= 0 || err.fd >= 0) {
    pollfd fds[3] = {{out.fd, POLLIN, 0}, {err.fd, POLLIN, 0}, {wake->r, POLLIN, 0}};
    int r = ::poll(fds, 3, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[2].revents & POLLIN) {
      p->Terminate();
      return Fail(ctx.Err());
    }
    for (auto [reader, text, pfd] : {std::tuple{&out, &res.out, fds[0]}, std::tuple{&err, &res.err, fds[1]}}) {
      if (reader->fd < 0 || !(pfd.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(reader->fd, buf, sizeof buf);
      if (n > 0) text->append(buf, static_cast<size_t>(n));
      else if (n == 0 || errno != EINTR) CloseFd(reader->fd);
    }
  }
  auto st = p->Wait(ctx);
  if (!st) return Fail(st.error());
  res.status = *st;
  return res;
}

Status StartDetached(const std::vector<std::string>& argv) {
  ProcessOptions o;
  o.argv = argv;
  o.pipe_stdout = o.pipe_stderr = false;
  auto p = Process::Start(o);
  if (!p) return Fail(p.error());
  // A thread of its own reaps the child whenever it exits.
  std::thread([proc = std::move(*p)]() mutable { (void)proc.Wait(Context::Background()); }).detach();
  return {};
}

}  // namespace corvida::platform
