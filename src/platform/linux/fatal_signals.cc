#include "platform/fatal_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <iterator>

#include <fmt/format.h>

#include "platform/stack.h"

namespace corvida::platform {
namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};
constexpr size_t kMaxPath = 4096;

// Filled before the handlers are installed; only read inside them.
char g_path[kMaxPath];
char g_tmp_path[kMaxPath];
std::atomic<bool> g_reporting{false};
// The actions in place before ours (a sanitizer's, or the default), run after the report.
struct sigaction g_previous[std::size(kFatalSignals)];
alignas(16) char g_alt_stack[128 * 1024];

void WriteAll(int fd, const char* s, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, s, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s += w;
    n -= static_cast<size_t>(w);
  }
}

void WriteText(int fd, std::string_view s) { WriteAll(fd, s.data(), s.size()); }

void WriteNumber(int fd, long long v) {
  char buf[24];
  size_t i = sizeof buf;
  const bool negative = v < 0;
  unsigned long long u = negative ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
  do {
    buf[--i] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (negative) buf[--i] = '-';
  WriteAll(fd, buf + i, sizeof buf - i);
}

void OnFatalSignal(int sig, siginfo_t* info, void*) {
  // A second fault (another thread, or inside this handler) goes straight on
  // to the previous action.
  if (!g_reporting.exchange(true)) {
    const int fd = ::open(g_tmp_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      WriteText(fd, "signal ");
      WriteNumber(fd, sig);
      WriteText(fd, " ");
      WriteText(fd, FatalSignalName(sig));
      WriteText(fd, "\ntime ");
      WriteNumber(fd, static_cast<long long>(::time(nullptr)));
      WriteText(fd, "\nstack:\n");
      WriteStack(fd);
      ::fsync(fd);
      ::close(fd);
      ::rename(g_tmp_path, g_path);
    }
  }
  // Hand the signal on to the action that was there before ours. A fault
  // raised by an instruction happens again when this handler returns, now
  // with that action; a signal sent by kill/raise/abort is sent again (it is
  // blocked until this handler returns).
  for (size_t i = 0; i < std::size(kFatalSignals); ++i) {
    if (kFatalSignals[i] != sig) continue;
    struct sigaction next = g_previous[i];
    if (next.sa_handler == SIG_IGN) next.sa_handler = SIG_DFL;  // an ignored fault would repeat forever
    ::sigaction(sig, &next, nullptr);
  }
  if (info == nullptr || info->si_code <= 0) ::raise(sig);
}

}  // namespace

std::string_view FatalSignalName(int signal) {
  switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    default: return "";
  }
}

Status InstallFatalSignalHandlers(const std::filesystem::path& crash_file) {
  const std::string path = crash_file.string();
  const std::string tmp = path + ".tmp";
  if (tmp.size() >= kMaxPath) return Fail(Error::New("crash file path too long"));
  std::memcpy(g_path, path.c_str(), path.size() + 1);
  std::memcpy(g_tmp_path, tmp.c_str(), tmp.size() + 1);
  PrepareStackWriter();

  stack_t ss{};
  ss.ss_sp = g_alt_stack;
  ss.ss_size = sizeof g_alt_stack;
  if (::sigaltstack(&ss, nullptr) != 0) {
    return Fail(Error::New(fmt::format("sigaltstack: {}", std::strerror(errno))));
  }
  struct sigaction sa {};
  sa.sa_sigaction = OnFatalSignal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (size_t i = 0; i < std::size(kFatalSignals); ++i) {
    const int sig = kFatalSignals[i];
    if (::sigaction(sig, &sa, &g_previous[i]) != 0) {
      return Fail(Error::New(fmt::format("sigaction {}: {}", FatalSignalName(sig), std::strerror(errno))));
    }
  }
  return {};
}

}  // namespace corvida::platform
