#pragma once
// Cancellation context: parent → child cancellation with a cause, deadlines,
// typed values. Every blocking call of the program takes one and honours it.
//
// A Context is a cheap handle (two shared pointers); copies observe the same
// cancellation. All members are thread-safe.

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/error.h"

namespace corvida {

namespace detail {
struct CancelState;
struct ValueNode;
}  // namespace detail

using Clock = std::chrono::steady_clock;

/// "context canceled": the error of a context cancelled without a deadline.
const Error& ErrCanceled();
/// "context deadline exceeded".
const Error& ErrDeadlineExceeded();

/// Identifies one typed context value; define keys as namespace-scope constants.
template <typename T>
struct ContextKey {
  const char* name;
};

class Context;

/// Cancels the context it was made with. Copyable; cancelling twice is harmless.
class Canceler {
 public:
  Canceler() = default;
  void Cancel() const;
  /// Cancels with a cause (for example the live-stop cause). The first cancel wins.
  void Cancel(Error cause) const;
  void operator()() const { Cancel(); }
  /// The same context's canceler (copies of one compare equal).
  bool operator==(const Canceler& o) const { return state_ == o.state_; }

 private:
  friend class Context;
  explicit Canceler(std::shared_ptr<detail::CancelState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::CancelState> state_;
};

/// Keeps an OnDone callback registered; unregisters on destruction.
class DoneRegistration {
 public:
  DoneRegistration() = default;
  DoneRegistration(DoneRegistration&& o) noexcept;
  DoneRegistration& operator=(DoneRegistration&& o) noexcept;
  DoneRegistration(const DoneRegistration&) = delete;
  DoneRegistration& operator=(const DoneRegistration&) = delete;
  ~DoneRegistration();
  void Reset();

 private:
  friend class Context;
  DoneRegistration(std::weak_ptr<detail::CancelState> s, uint64_t id) : state_(std::move(s)), id_(id) {}
  std::weak_ptr<detail::CancelState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  /// The background context.
  Context() = default;
  /// Never cancelled, no values, no deadline.
  static Context Background();

  /// A child cancelled when the parent is, or when the returned Canceler runs.
  static std::pair<Context, Canceler> WithCancel(const Context& parent);
  /// A child cancelled at `deadline` with ErrDeadlineExceeded (or earlier).
  static std::pair<Context, Canceler> WithDeadline(const Context& parent, Clock::time_point deadline);
  static std::pair<Context, Canceler> WithTimeout(const Context& parent, Clock::duration timeout) {
    return WithDeadline(parent, Clock::now() + timeout);
  }

  /// A child carrying `value` under `key`; cancellation is the parent's.
  template <typename T>
  Context WithValue(const ContextKey<T>& key, T value) const {
    return WithAny(&key, std::any(std::move(value)));
  }
  /// The nearest value stored under `key`, or null.
  template <typename T>
  const T* Value(const ContextKey<T>& key) const {
    const std::any* a = FindAny(&key);
    return a ? std::any_cast<T>(a) : nullptr;
  }

  bool Done() const;
  /// ErrCanceled or ErrDeadlineExceeded once done, else the null error.
  Error Err() const;
  /// The cause given to Cancel, else Err().
  Error Cause() const;
  std::optional<Clock::time_point> Deadline() const;

  /// Blocks until done.
  void Wait() const;
  /// Blocks until done or `timeout` passed; true when done.
  bool WaitFor(Clock::duration timeout) const;
  /// Sleeps for `d`; false (and returns early) when the context ends first.
  bool SleepFor(Clock::duration d) const { return !WaitFor(d); }

  /// Runs `fn` once when the context ends (at once, on this thread, when it
  /// already has). The callback runs on the cancelling thread and must not block.
  [[nodiscard]] DoneRegistration OnDone(std::function<void()> fn) const;

 private:
  Context(std::shared_ptr<detail::CancelState> c, std::shared_ptr<const detail::ValueNode> v)
      : cancel_(std::move(c)), values_(std::move(v)) {}
  Context WithAny(const void* key, std::any value) const;
  const std::any* FindAny(const void* key) const;

  std::shared_ptr<detail::CancelState> cancel_;  // null: never cancelled
  std::shared_ptr<const detail::ValueNode> values_;
};

}  // namespace corvida
