#pragma once
// Progress of one FFmpeg run, read from its "-progress pipe:1" output.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "core/io.h"
#include "task/progress.h"

namespace corvida::media {

/// Called once a second while FFmpeg makes progress: Total and Done are
/// microseconds of media, Speed microseconds of media per second,
/// RemainingTime seconds, DoneBytes 0. Called from the monitor's ticking
/// thread; it should only publish the state.
using ReportCallback = task::ProgressCallback;

/// The media position of one progress line: the value of "out_time_us=<n>"
/// when <n> (trimmed) is a base-10 signed 64-bit integer, else nullopt.
std::optional<int64_t> ParseProgressLine(std::string_view line);

/// One tick: speed is the growth of `done` since `last` (0 when it did not
/// grow), the remaining time (total − done) / speed when it grew and done <
/// total, else 0. Updates `last` to `done`.
task::ProgressState ProgressTick(int64_t total, int64_t done, int64_t& last);

/// Reads FFmpeg's progress output and reports the latest position once a
/// second. Start, Report and Stop may be called from any thread.
class FFmpegProgressMonitor final : public task::Monitor {
 public:
  /// `out` must outlive the monitor's Stop. `ticker` null: a real 1-second ticker.
  FFmpegProgressMonitor(io::Reader& out, int64_t total, ReportCallback callback, task::TickerFactory ticker = nullptr);
  ~FFmpegProgressMonitor() override;

  /// Starts the reader thread (once).
  void Start() override;
  /// Stores the position `v`; the first call starts the ticker, so nothing is
  /// reported before FFmpeg's first progress block.
  void Report(int64_t v) override;
  /// Ends the ticks (no final report) and joins both threads. The reader
  /// thread ends with its stream, so call this after the stream has ended.
  void Stop() override;

 private:
  void ReadLoop();
  void TickLoop(std::shared_ptr<task::Ticker> ticker);

  io::Reader& out_;
  const int64_t total_;
  const ReportCallback callback_;
  const task::TickerFactory factory_;
  std::atomic<int64_t> done_{0};
  int64_t last_time_done_ = 0;  // ticking thread only

  std::mutex mu_;
  bool reader_started_ = false;          // guarded by mu_
  bool stopped_ = false;                 // guarded by mu_
  std::shared_ptr<task::Ticker> ticker_;  // guarded by mu_
  std::thread reader_;                   // guarded by mu_
  std::thread ticking_;                  // guarded by mu_
};

}  // namespace corvida::media
