#pragma once
// One running desktop program per user: an exclusive lock file plus a small
// socket through which a second start hands its arguments to the first.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/error.h"

namespace corvida::platform {

class InstanceLock {
 public:
  /// Takes the lock in `dir` (a private runtime folder). Returns null when
  /// another instance holds it.
  static Result<std::unique_ptr<InstanceLock>> Acquire(const std::filesystem::path& dir);
  /// Hands `payload` to the running instance (retries while it is starting).
  static Status SendToRunning(const std::filesystem::path& dir, const std::string& payload);

  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  /// Starts accepting hand-overs on a background thread; `on_message` runs
  /// there with each payload from a process of the same user.
  Status Listen(std::function<void(std::string payload)> on_message);

  struct Impl;

 private:
  explicit InstanceLock(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvida::platform
