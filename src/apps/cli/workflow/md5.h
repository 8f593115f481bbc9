#pragma once
// `corvida md5`: MD5-altered copies made by the desktop program, followed
// until every copy exists or failed.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "apps/cli/ipc/connect.h"
#include "apps/cli/clierr/errors.h"
#include "apps/cli/workflow/common.h"
#include "apps/cli/workflow/types.h"

namespace corvida::cli::workflow {

/// The copies of one run. Status events may come before the start reply
/// names their tasks; a task ends only with both its done flag and its new
/// path (or an error). Thread-safe.
class alterMD5State {
 public:
  void OnStatus(const nlohmann::json& payload);
  /// The tasks the desktop program started, in order.
  void Init(const std::vector<std::pair<std::string, std::string>>& tasks);
  void MarkCancelled() { MarkEnded("cancelled", clierr::ErrCancelledByUser()); }
  /// Ends what has not finished with `status` and `why` (the connection to
  /// the desktop program was lost, say).
  void MarkEnded(const std::string& status, const Error& why);
  std::pair<std::vector<types::AlterMD5TaskResult>, bool> Snapshot() const;
  /// The path of task `id` once the start reply named it, else "".
  std::string PathOf(const std::string& id) const;
  const DoneSignal& Done() const { return done_; }

 private:
  struct Task {
    std::string taskID, path, status, oldMD5, newMD5, newFilePath, err;
    bool doneSignal = false, done = false;
  };
  void CheckAllDone();  // under mu_

  mutable std::mutex mu_;
  std::map<std::string, Task> tasks_;
  std::vector<std::string> order_;
  std::set<std::string> expected_;
  bool initialized_ = false;
  DoneSignal done_;
};

/// Receives a copy's progress: its path and the share done, 0-100. Called on
/// the connection's thread.
using AlterMD5Progress = std::function<void(const std::string& path, int percent)>;

std::pair<std::optional<types::AlterMD5Response>, Error> AlterMD5(const Context& ctx, const Context& interrupt,
                                                                  const std::vector<std::string>& paths,
                                                                  const ipcconn::ConnectOptions& conn = {},
                                                                  AlterMD5Progress on_progress = {});

/// The desktop program's version ("get-app-version", 5-second time-out).
Result<std::string> Version(const Context& ctx, const ipcconn::ConnectOptions& conn = {});
/// The extracted post for `url`, as the desktop program sent it.
Result<nlohmann::json> Info(const Context& ctx, const std::string& url, const ipcconn::ConnectOptions& conn = {});

}  // namespace corvida::cli::workflow
