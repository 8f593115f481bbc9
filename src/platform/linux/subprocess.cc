#include "platform/subprocess.h"

#include <algorithm>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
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
  bool end_group = true;  // kill the child's group when the child ends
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

  // Reaps without blocking; true once the child has exited. Before the
  // reaping, while the exited child still holds its pid (and so its group
  // id), what is left of its group is killed: helpers it started must not
  // outlive the task, and the group id cannot yet belong to someone else.
  bool TryReap() {
    if (reaped) return true;
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == ECHILD) {
        reaped = true;
        status = {-1, false};
      }
      return reaped;
    }
    if (info.si_pid != pid) return false;
    Reap();
    return true;
  }

  // The child has exited (or is being killed): ends its group, then reaps.
  void Reap() {
    if (end_group) ::kill(-pid, SIGKILL);
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    reaped = true;
    status = FromWaitStatus(st);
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
    end_group = true;
    ::kill(-pid, SIGKILL);
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    Reap();
  }

  void Terminate(Ms grace) {
    end_group = true;  // an explicit end takes the whole group along
    if (TryReap()) return;
    ::kill(-pid, SIGTERM);
    if (!WaitExit(static_cast<int>(grace.count()), -1)) Kill();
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

namespace {

bool IsOwnVariable(std::string_view name) { return name.starts_with(kOwnEnvPrefix); }

// Everything the child needs, prepared before fork: after fork only
// async-signal-safe calls are made (no allocation, no locks).
struct SpawnRequest {
  const char* exe = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;
  int fd_in = -1, fd_out = -1, fd_err = -1;  // -1: /dev/null
  bool die_with_parent = true;
  // Results.
  pid_t pid = -1;
  int err = 0;  // errno of a failed fork or exec
  bool done = false;
};

[[noreturn]] void ChildExit(int report_fd, int err) {
  (void)!::write(report_fd, &err, sizeof err);
  ::_exit(127);
}

// Runs in the child between fork and exec.
[[noreturn]] void ExecChild(const SpawnRequest& r, pid_t parent, int report_fd) {
  // Its own group, so that ending the task ends everything it started.
  ::setpgid(0, 0);
  if (r.die_with_parent) {
    // Killed when the program dies, however it dies (kill -9 included). The
    // parent may already have died between fork and prctl: then the signal
    // would never come, so the child leaves on its own.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) ChildExit(report_fd, errno);
    if (::getppid() != parent) ::_exit(127);
  }
  // The program blocks SIGTERM/SIGINT in its threads and ignores SIGPIPE;
  // the child starts with the defaults.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM}) ::signal(sig, SIG_DFL);
  auto place = [&](int fd, int target, int null_flags) {
    if (fd < 0) {
      fd = ::open("/dev/null", null_flags | O_CLOEXEC);
      if (fd < 0) ChildExit(report_fd, errno);
    }
    if (fd == target) {
      int flags = ::fcntl(fd, F_GETFD);
      if (flags >= 0) ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
    } else if (::dup2(fd, target) < 0) {
      ChildExit(report_fd, errno);
    }
  };
  place(r.fd_in, 0, O_RDONLY);
  place(r.fd_out, 1, O_WRONLY);
  place(r.fd_err, 2, O_WRONLY);
  // The child gets 0-2 only: not the listening sockets, connections, log
  // file or pipes of other children that the program holds, whether or not
  // they were opened close-on-exec. (The report pipe closes on exec too.)
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    rlimit lim{};
    rlim_t top = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY ? lim.rlim_cur : 65536;
    for (rlim_t fd = 3; fd < top && fd < (1u << 20); ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  }
  if (r.cwd && ::chdir(r.cwd) != 0) ChildExit(report_fd, errno);
  ::execve(r.exe, r.argv, r.envp);
  ChildExit(report_fd, errno);
}

void DoSpawn(SpawnRequest& r) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    r.err = errno;
    return;
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    ExecChild(r, parent, report[1]);
  }
  ::close(report[1]);
  if (pid < 0) {
    r.err = errno;
    ::close(report[0]);
    return;
  }
  ::setpgid(pid, pid);  // also here, so that the group exists when Start returns
  // The report pipe closes on exec (nothing read) or carries the errno.
  int child_err = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &child_err, sizeof child_err);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof child_err)) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    r.err = child_err;
    return;
  }
  r.pid = pid;
}

// Children are forked by one thread that lives as long as the program: the
// kernel sends PR_SET_PDEATHSIG when the *thread* that forked ends, so a
// child forked by a short-lived task thread would be killed with it.
class Spawner {
 public:
  void Spawn(SpawnRequest& r) {
    std::unique_lock lk(mu_);
    if (!started_) {
      started_ = true;
      std::thread([this] { Loop(); }).detach();
    }
    queue_.push_back(&r);
    cv_.notify_all();
    cv_.wait(lk, [&] { return r.done; });
  }

 private:
  void Loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return !queue_.empty(); });
      SpawnRequest* r = queue_.front();
      queue_.pop_front();
      lk.unlock();
      DoSpawn(*r);
      lk.lock();
      r->done = true;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<SpawnRequest*> queue_;
  bool started_ = false;
};

Spawner& TheSpawner() {
  static auto* s = new Spawner();  // never destroyed: its thread runs until the end
  return *s;
}

}  // namespace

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

  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    std::string_view kv = *e;
    auto name = kv.substr(0, kv.find('='));
    // The program's own settings (service addresses, keys, tokens) are not
    // the child's business.
    if (IsOwnVariable(name)) continue;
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
  const std::string exe_path = exe->string();
  const std::string cwd = opts.cwd ? opts.cwd->string() : std::string();

  SpawnRequest req;
  req.exe = exe_path.c_str();
  req.argv = argv.data();
  req.envp = envp.data();
  req.cwd = opts.cwd ? cwd.c_str() : nullptr;
  req.fd_in = in[0];
  req.fd_out = out[1];
  req.fd_err = err[1];
  req.die_with_parent = opts.die_with_parent;
  TheSpawner().Spawn(req);
  if (req.pid < 0) {
    close_all();
    return Fail(SysError(fmt::format("exec {}", opts.argv[0]), req.err));
  }
  const pid_t pid = req.pid;
  impl->pid = pid;
  impl->end_group = opts.die_with_parent;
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
  // Stragglers of the group were killed at the reaping: none keeps a pipe open.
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
      if (n > 0) text->append(buf, std::min(static_cast<size_t>(n), o.max_output - std::min(o.max_output, text->size())));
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
  // An opener hands over to programs the user keeps: they must survive us.
  o.die_with_parent = false;
  auto p = Process::Start(o);
  if (!p) return Fail(p.error());
  // A thread of its own reaps the child whenever it exits.
  std::thread([proc = std::move(*p)]() mutable { (void)proc.Wait(Context::Background()); }).detach();
  return {};
}

}  // namespace corvida::platform
