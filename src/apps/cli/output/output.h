#pragma once
// Terminal output of the command-line client: JSON results on standard
// output and a block of progress lines on standard error, redrawn in place.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/records/garden.h"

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

/// A codec as people name it: "avc1.64001f" → "H.264", "mp4a.40.2" → "AAC",
/// "av01…" → "AV1", ...; unknown names as given.
std::string codecName(std::string_view codec);
/// What `corvida info` prints by default: the title, the duration and one
/// row per file that can be downloaded (id, type, quality, codecs, extension,
/// size), like a format list.
std::string formatPostSummary(const garden::Post& post);

/// "1:05" or "1:02:03".
std::string formatDuration(int64_t seconds);
/// What follows the bar of a download with a known size:
/// "  3.0 MB / 8.0 MB  1.0 MB/s  0:05 left" (unknown parts left out).
std::string formatTransfer(int64_t done_bytes, int64_t total_bytes, int64_t speed, int64_t remaining_seconds);

/// One line per task: redrawn as a block on a terminal; elsewhere a plain
/// line each time a task's state says something new. Thread-safe.
class MultiProgressReporter {
 public:
  /// Writes to `out` (standard error by default). `interactive` redraws the
  /// block in place with terminal controls; otherwise lines end with line
  /// breaks and carry no terminal controls. `quiet` writes nothing at all.
  explicit MultiProgressReporter(std::FILE* out = stderr, bool interactive = DefaultInteractive(), bool quiet = false);

  /// A line of its own before the tasks ("reading the page…", the title).
  void Note(const std::string& text);
  void StartTask(const std::string& id, const std::string& label, const std::string& status);
  void UpdateTask(const std::string& id, int percent);
  /// A download with a known total: its percent, sizes, speed and time left
  /// (0: unknown).
  void UpdateTransfer(const std::string& id, int percent, int64_t done_bytes, int64_t total_bytes, int64_t speed,
                      int64_t remaining_seconds);
  void UpdateTaskBytes(const std::string& id, int64_t bytes, int64_t speed);
  /// The task records a live stream: its line shows the recorded time and size.
  void SetLive(const std::string& id);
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
    int64_t done_bytes = 0, total_bytes = 0, speed = 0, remaining = 0;
    bool has_total = false;
    bool live = false;
    std::chrono::steady_clock::time_point live_since;
    std::string last_printed;       // the last line written (not interactive)
    std::string last_printed_key;   // what that line said, coarsely
    std::chrono::steady_clock::time_point last_printed_at;
  };
  static void Finish(Task& t);  // the end of a task's transfer
  std::string LineOf(const Task& t) const;
  std::vector<std::string> LinesLocked() const;
  void Redraw();
  void PrintChanged();  // not interactive: a line per task whose state moved on

  mutable std::mutex mu_;
  std::FILE* out_;
  bool interactive_;
  bool quiet_;
  std::map<std::string, Task> tasks_;
  std::vector<std::string> order_;
  bool started_ = false;
  size_t drawn_ = 0;  // lines of the block currently on the terminal
};

}  // namespace corvida::cli::output
