#pragma once
// Terminal output of the command-line client: JSON results on standard
// output and a block of progress lines on standard error, redrawn in place.

#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvida::cli::output {

/// Compact JSON and a line break on standard output.
void PrintJSON(const nlohmann::json& value);

/// "1023 B", "1.5 KB", ... up to "PB"; negative counts as 0.
std::string formatBytes(int64_t n);
/// formatBytes(n) + "/s".
std::string formatSpeed(int64_t n);
/// `text` cut to `width` code points (ending in "..." when width > 3) or
/// padded with spaces to `width`.
std::string normalizeTitle(std::string_view text, size_t width);
/// Label and status joined by a space (either left out when empty), fitted to 24.
std::string formatTaskHeader(std::string_view label, std::string_view status);
/// "<header> [=====-----]  57%": a 20-character bar.
std::string formatProgressLine(std::string_view header, int percent);
/// "<header> <bytes> <speed>".
std::string formatStatsLine(std::string_view header, int64_t bytes, int64_t speed);
/// "<header>", or "<header> <base name of path>" once the path is known.
std::string formatCompletedLine(std::string_view header, std::string_view output_path);

/// One line per task, redrawn as a block on a terminal. Thread-safe.
class MultiProgressReporter {
 public:
  /// Writes to `out` (standard error by default). `interactive` redraws the
  /// block in place with terminal controls; otherwise nothing is drawn (the
  /// result lines on standard output say how each task ended).
  explicit MultiProgressReporter(std::FILE* out = stderr, bool interactive = DefaultInteractive());

  void StartTask(const std::string& id, const std::string& label, const std::string& status);
  void UpdateTask(const std::string& id, int percent);
  void UpdateTaskBytes(const std::string& id, int64_t bytes, int64_t speed);
  void UpdateStatus(const std::string& id, const std::string& status);
  void UpdateOutputPath(const std::string& id, const std::string& path);
  void StopTask(const std::string& id);
  void StopAll();

  /// The lines as they would be drawn now.
  std::vector<std::string> Lines() const;

  static bool DefaultInteractive();

 private:
  struct Task {
    std::string media_type, status, output_path;
    int percent = 0;
    int64_t done_bytes = 0, speed = 0;
    bool has_total = false;
  };
  std::vector<std::string> LinesLocked() const;
  void Redraw();

  mutable std::mutex mu_;
  std::FILE* out_;
  bool interactive_;
  std::map<std::string, Task> tasks_;
  std::vector<std::string> order_;
  bool started_ = false;
  size_t drawn_ = 0;  // lines of the block currently on the terminal
};

}  // namespace corvida::cli::output
