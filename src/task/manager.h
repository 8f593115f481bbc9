#pragma once
// The registry of running tasks: task identifier → cancellable context.
// Cancelling a task anywhere in the program goes through the one Manager.

#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/context.h"

namespace corvida::task {

/// One registered task.
struct TaskContext {
  std::string ID;
  Context Ctx = Context::Background();  ///< what the task's work runs under
  Canceler Cancel;                      ///< cancels Ctx
};

/// A TaskContext whose context is a new cancellable child of `parent`.
TaskContext WithContextTaskID(const Context& parent, std::string id);

/// Thread-safe. Cancel functions run under the lock, so they must not call back into the manager.
class Manager {
 public:
  /// False (and nothing changes) when the identifier is already registered.
  bool Add(const TaskContext& t);
  std::optional<TaskContext> Get(const std::string& id) const;
  /// Cancels and removes each registered identifier; unknown ones are ignored.
  void Cancel(const std::vector<std::string>& ids);
  void Cancel(const std::string& id) { Cancel(std::vector<std::string>{id}); }
  void CancelAll();
  /// Cancels `t` and removes it when it is still the task registered under
  /// its identifier: a task that ends must not take down a newer task that
  /// was given the same identifier after it was cancelled.
  void Release(const TaskContext& t);
  size_t Size() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, TaskContext> pool_;  // guarded by mu_
};

}  // namespace corvida::task
