#pragma once
// One FFmpeg command: the record a caller fills, the command line it becomes
// and the runner that starts FFmpeg, watches its error stream, reports its
// progress and ends it when the caller's context ends.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "media/ffmpeg/progress_monitor.h"
#include "platform/subprocess.h"

namespace corvida::media {

/// What a command is for; chooses the cancel error and labels log lines.
using TaskType = std::string;
inline constexpr std::string_view kTaskTypeConvert = "convert";
inline constexpr std::string_view kTaskTypeVideoEdit = "video_edit";

/// One FFmpeg command, built by its caller and run once. Not thread-safe.
class FFMpeg {
 public:
  /// Appends an input; each becomes "-i", path.
  FFMpeg& AddInput(std::string path);
  /// Appends options placed after the inputs and before the output.
  FFMpeg& AddArgs(std::initializer_list<std::string_view> args);
  FFMpeg& AddArgs(const std::vector<std::string>& args);
  /// The output path; left out of the command when empty.
  FFMpeg& SetOutput(std::string path);
  /// Appends options placed after the output.
  FFMpeg& GlobalArgs(std::initializer_list<std::string_view> args);
  /// GlobalArgs("-y").
  FFMpeg& Override();
  /// GlobalArgs("-progress", "pipe:1").
  FFMpeg& Progress();
  /// GlobalArgs("-hide_banner", "-loglevel", "error").
  FFMpeg& Quiet();
  /// The media duration in microseconds, the total of progress reports.
  FFMpeg& SetProgressTotal(int64_t total_us);
  /// Progress is reported (once a second) only when a callback is set.
  FFMpeg& SetReportCallback(ReportCallback callback);
  /// "convert" (the default) or "video_edit".
  FFMpeg& SetTaskType(TaskType type);
  /// Replaces the 1-second progress ticker (tests).
  FFMpeg& SetTickerFactory(task::TickerFactory factory);

  const std::vector<std::string>& Inputs() const { return inputs_; }
  const std::vector<std::string>& Args() const { return args_; }
  const std::string& Output() const { return output_; }
  const std::vector<std::string>& GlobalArgList() const { return global_args_; }
  int64_t ProgressTotal() const { return progress_total_; }
  const ReportCallback& Callback() const { return report_callback_; }
  const TaskType& Type() const { return task_type_; }

  /// The arguments after the program name: "-i" and each input, the args,
  /// the output when set, the global args, and, when a report callback is
  /// set, "-progress", "pipe:1", "-hide_banner", "-loglevel", "error".
  std::vector<std::string> CommandArgs() const;
  /// The prepared child (not started): the ffmpeg of FFMpegExecutable() with
  /// CommandArgs, no standard input, standard error piped, standard output
  /// piped only when progress is reported. A file output is replaced by a
  /// temporary name beside it (".<stem>.part-<random><ext>"), which Run
  /// renames to the output once FFmpeg succeeded and removes otherwise.
  platform::ProcessOptions Build(const Context& ctx) const;

  /// Runs FFmpeg to its end. Success is exit status 0, whatever it printed,
  /// except "No space left on device" (some builds exit with 0 then).
  /// Fails with "convertCancelError" ("videoEditCancelError" for a video
  /// edit) when `ctx` ended (FFmpeg is terminated, then killed after 500 ms);
  /// with the error watcher's result ("diskFullError", "fileWriteFileError",
  /// "convertError" with the collected error lines) on a failing exit, which
  /// is also sent to the crash reporter; with "convertError" when FFmpeg
  /// cannot start or the watcher gave nothing within a second. Blocks; any
  /// thread.
  Status Run(const Context& ctx);

 private:
  std::vector<std::string> inputs_;
  std::string output_;
  std::vector<std::string> args_;
  std::vector<std::string> global_args_;
  ReportCallback report_callback_;
  int64_t progress_total_ = 0;
  TaskType task_type_ = std::string(kTaskTypeConvert);
  task::TickerFactory ticker_factory_;
};

/// An empty command of task type "convert".
FFMpeg NewFFMpeg();

/// The command line as one text (for logs): arguments joined by spaces,
/// quoted when they hold spaces or quotes.
std::string JoinCommandLine(const std::vector<std::string>& argv);

}  // namespace corvida::media
