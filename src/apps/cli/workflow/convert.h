#pragma once
// `corvida convert` for one file: start the conversion in the desktop program
// and follow its progress events until it ends.

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "apps/cli/ipc/connect.h"
#include "apps/cli/clierr/errors.h"
#include "apps/cli/workflow/common.h"
#include "apps/cli/workflow/types.h"

namespace corvida::cli::workflow {

/// What the progress callback of one conversion receives.
struct ConvertOneUpdate {
  std::string TaskID, InputPath, Status;
  int Progress = 0;  ///< 0-100
  std::string OutputPath, Error;
  bool Done = false;
};
using ConvertOneCallback = std::function<void(const ConvertOneUpdate&)>;

/// One conversion's state, driven by its events (in any order). Thread-safe.
class convertState {
 public:
  convertState(std::string input, ConvertOneCallback on_update);
  /// Adopts the identifier and input path of the start reply.
  void Init(const std::string& task_id, const std::string& input_path);
  void OnProgress(const nlohmann::json& payload);
  void MarkCancelled() { MarkEnded("cancelled", clierr::ErrCancelledByUser()); }
  /// Ends what has not finished with `status` and `why` (the connection to
  /// the desktop program was lost, say).
  void MarkEnded(const std::string& status, const Error& why);
  /// No more callbacks: their caller is gone (events may still arrive).
  void Detach();
  types::ConvertTaskResult Result() const;
  const DoneSignal& Done() const { return done_; }
  /// Closed by the desktop program's final event, even after MarkCancelled.
  const DoneSignal& Ended() const { return ended_; }

 private:
  void Notify();  // under mu_

  mutable std::mutex mu_;
  types::ConvertTaskResult task_;
  int progress_ = 0;
  bool done_flag_ = false;
  ConvertOneCallback on_update_;
  DoneSignal done_;
  DoneSignal ended_;
};

/// Converts `input` to `target_ext` in `output_dir` (the input's folder when
/// empty). Returns the task's result, or none when it never started.
std::pair<std::optional<types::ConvertTaskResult>, Error> ConvertOneWithOptions(
    const Context& ctx, const Context& interrupt, const std::string& input, const std::string& target_ext,
    const std::string& output_dir, ConvertOneCallback on_update = nullptr, const ipcconn::ConnectOptions& conn = {});

}  // namespace corvida::cli::workflow
