#pragma once
// The command tree of `corvida` and the argument clean-up of its commands.

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "apps/cli/ipc/connect.h"
#include "apps/cli/workflow/convert.h"

namespace corvida::cli::commands {

/// The media types of a "--media_type" value: split at ",", trimmed,
/// lower-cased, empty parts dropped. Empty: all types.
std::vector<std::string> parseMediaTypes(const std::string& value);
/// Trimmed, "~" expanded and made absolute (each step keeps its input on failure).
std::string normalizeOutputDir(const std::string& dir);
/// Each argument trimmed and expanded (patterns too), made absolute, first
/// occurrence kept. Arguments that fail to expand are skipped.
std::vector<std::string> sanitizePaths(const std::vector<std::string>& args);

/// The live line of one conversion. On a terminal it is redrawn with "\r"
/// and padded over what the previous draw left; elsewhere each step that
/// says something new is a line of its own on `log` (none: quiet), and the
/// final line goes to `out`.
class taskLineRenderer {
 public:
  explicit taskLineRenderer(std::string input, std::FILE* out = stdout, bool interactive = true,
                            std::FILE* log = stderr)
      : input_(std::move(input)), out_(out), log_(log), interactive_(interactive) {}
  /// Draws `u`; returns true when the line was finished (a line break written).
  bool Draw(const workflow::ConvertOneUpdate& u);
  /// The line `u` gives, without control characters.
  std::string Line(const workflow::ConvertOneUpdate& u) const;

 private:
  std::mutex mu_;
  std::string input_;
  std::FILE* out_;
  std::FILE* log_;
  bool interactive_;
  size_t last_len_ = 0;
  std::string last_logged_;  // status and tenth of the last logged step
};

/// Exit statuses: every item succeeded, some item failed, the command line
/// was wrong, the user pressed Ctrl+C.
inline constexpr int kExitOK = 0, kExitFailed = 1, kExitUsage = 2, kExitInterrupted = 130;

/// Runs the command line; returns the exit status. `conn` points the
/// workflows at a desktop program (tests); empty: the user's own.
int Run(int argc, char** argv, const ipcconn::ConnectOptions& conn = {});

}  // namespace corvida::cli::commands
