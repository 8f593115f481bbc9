#pragma once
// The watcher of FFmpeg's error stream: it turns the lines FFmpeg prints on a
// failure into one error for the runner.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "core/error.h"
#include "core/io.h"

namespace corvida::media {

/// A one-result hand-over: the first Deliver wins, later ones are dropped.
/// Deliver never blocks, so the watcher finishes even when the runner has
/// stopped listening. Thread-safe.
class ErrorSlot {
 public:
  void Deliver(Error err);
  /// The delivered error, waiting at most `timeout` for it.
  std::optional<Error> WaitFor(std::chrono::steady_clock::duration timeout);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Error> result_;  // guarded by mu_
};

/// Reads `stderr_stream` to its end and delivers exactly one result to `slot`:
/// - a line with "Error" and "No space left on device": "diskFullError";
/// - a line with "Error", "opening output" and "o such file or directory":
///   "fileWriteFileError" with cause "输出文件夹不存在";
/// - otherwise, at the end of the stream, "convertError" whose cause is the
///   other "Error" lines, each followed by a newline.
/// Lines without "Error" are ignored. After a delivery the stream is still
/// drained (and ignored) so that FFmpeg never blocks on a full pipe.
void CheckError(io::Reader& stderr_stream, ErrorSlot& slot);

}  // namespace corvida::media
