#pragma once
// Child processes: started from an argument vector (never a shell string),
// in their own process group, with optional pipes, and ended when their
// context ends (SIGTERM to the group, SIGKILL 500 ms later). A child dies
// with the program (even with kill -9), and whatever is left of its group
// is killed when it ends.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/io.h"

namespace corvida::platform {

/// Environment variables of the program itself (service addresses, keys):
/// children never inherit them.
inline constexpr std::string_view kOwnEnvPrefix = "CORVIDA_";

struct ProcessOptions {
  std::vector<std::string> argv{};  ///< argv[0] is looked up in PATH when it has no slash
  std::optional<std::filesystem::path> cwd{};
  /// Added to (or replacing in) this process's environment; the program's
  /// own variables (kOwnEnvPrefix) are never passed on unless listed here.
  std::vector<std::pair<std::string, std::string>> env{};
  bool pipe_stdin = false;
  bool pipe_stdout = true;   ///< else /dev/null
  bool pipe_stderr = true;   ///< else /dev/null
  /// The child is killed when this program dies, and its group when it
  /// ends. Off only for programs handed to the user (openers).
  bool die_with_parent = true;
  /// Run keeps at most this many bytes of each output and discards the rest.
  size_t max_output = SIZE_MAX;
};

struct ExitStatus {
  int code = 0;        ///< exit code, or 128 + signal number
  bool signaled = false;
  bool ok() const { return code == 0 && !signaled; }
};

/// One running child. Move-only; the destructor kills and reaps a child that
/// was not waited for.
class Process {
 public:
  /// Starts the child. Fails when the program cannot be found or started.
  static Result<Process> Start(const ProcessOptions& opts);

  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  int Pid() const;
  /// The pipes (valid only when requested). Reads block; they end with EOF
  /// once the child and its group have closed their ends.
  io::Reader& Stdout();
  io::Reader& Stderr();
  io::Writer& Stdin();
  void CloseStdin();

  /// Waits for the child to exit. When `ctx` ends first the group is
  /// terminated (then killed after 500 ms), reaped, and the context's error
  /// is returned.
  Result<ExitStatus> Wait(const Context& ctx);
  /// SIGTERM to the group, SIGKILL after `grace` if still running, then reaped.
  void Terminate(std::chrono::milliseconds grace = std::chrono::milliseconds(500));

 private:
  struct Impl;
  explicit Process(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct RunResult {
  ExitStatus status;
  std::string out;  ///< standard output (keep to small outputs)
  std::string err;  ///< standard error
};

/// Runs a child to completion, collecting both outputs (for short outputs
/// such as version queries; media never goes through here). Ends with the
/// context's error when the context ends first.
Result<RunResult> Run(const Context& ctx, const ProcessOptions& opts);

/// Starts a child that outlives this call and is never waited for (an
/// opener such as xdg-open). The child is reaped by init.
Status StartDetached(const std::vector<std::string>& argv);

/// The full path of `name` in PATH, or nullopt.
std::optional<std::filesystem::path> LookPath(const std::string& name);

}  // namespace corvida::platform
