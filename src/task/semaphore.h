#pragma once
// Counting semaphores whose waits end with the waiter's context, and a
// process-wide registry of named groups through which the download pipeline
// limits how many downloads and conversions run at once.
//
// Waiters queue first in, first out. A slot is granted under the semaphore's
// mutex by taking the waiter out of the queue; a waiter whose context ends
// checks, under the same mutex, whether it is still queued. When it is not,
// the slot was already its own and it passes it on with Release, so a cancel
// that races a grant never loses or leaks a slot.

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace corvida::task {

namespace detail {
struct Waiter;
using WaitList = std::list<std::shared_ptr<Waiter>>;
}  // namespace detail

/// A counting semaphore that a waiter can leave when its context ends.
class Semaphore {
 public:
  virtual ~Semaphore() = default;
  /// Takes a slot, waiting in line while none is free. Fails with ctx.Err()
  /// (canceled or deadline exceeded) when `ctx` ends before a slot was
  /// granted; no slot is held then. Any thread.
  virtual Status Acquire(const Context& ctx) = 0;
  /// Gives back a slot taken by a successful Acquire, handing it straight to
  /// the first waiter when there is one. Never blocks. Any thread.
  virtual void Release() = 0;
};

/// A fixed number of slots, granted strictly first come, first served.
/// Must not be destroyed while a thread is inside Acquire.
class FairSemaphore final : public Semaphore {
 public:
  /// `n` free slots.
  explicit FairSemaphore(int64_t n) : count_(n) {}

  /// Fails at once with ctx.Err() when `ctx` has already ended, even when a
  /// slot is free.
  Status Acquire(const Context& ctx) override;
  /// Every Release without a waiter adds a free slot; releasing a slot that
  /// was never taken therefore raises the count beyond `n`.
  void Release() override;

  /// Free slots now. For tests and diagnostics.
  int64_t Available() const;
  /// Acquirers queued now. For tests and diagnostics.
  size_t Waiting() const;

 private:
  mutable std::mutex mu_;
  int64_t count_;           // guarded by mu_: free slots
  detail::WaitList queue_;  // guarded by mu_: waiters, oldest first
};

/// Slots whose capacity can be raised or lowered while in use. Waiters are
/// served first in, first out. Must not be destroyed while a thread is inside
/// Acquire.
class DynamicExpansionSemaphore final : public Semaphore {
 public:
  /// `capacity` slots, none in use. A capacity of 0 or less admits nobody.
  explicit DynamicExpansionSemaphore(int64_t capacity) : cap_(capacity) {}

  /// Takes a free slot even when `ctx` has already ended; waits otherwise.
  Status Acquire(const Context& ctx) override;
  /// Does nothing when no slot is in use. Hands the slot to the first waiter
  /// only while the capacity is not below the slots in use; otherwise (after
  /// SetCapacity lowered it) the slot is dropped.
  void Release() override;

  /// Changes the capacity. Raising it grants waiters at once, oldest first,
  /// up to the new capacity; lowering it takes no slot away: holders keep
  /// theirs and waiters wait until enough of them have released. Any thread.
  void SetCapacity(int64_t capacity);

  int64_t Capacity() const;
  /// Slots in use now. For tests and diagnostics.
  int64_t InUse() const;
  /// Acquirers queued now. For tests and diagnostics.
  size_t Waiting() const;

 private:
  mutable std::mutex mu_;
  int64_t len_ = 0;        // guarded by mu_: slots in use
  int64_t cap_;            // guarded by mu_: capacity
  detail::WaitList list_;  // guarded by mu_: waiters, oldest first
};

/// A shared FairSemaphore with `n` free slots.
std::shared_ptr<FairSemaphore> NewFairSemaphore(int64_t n);
/// A shared DynamicExpansionSemaphore with `capacity` slots.
std::shared_ptr<DynamicExpansionSemaphore> NewDynamicExpansionSemaphore(int64_t capacity);

/// Returns the process-wide group `name` ("" means "global"), creating it
/// with `capacity` on first use, and applies `capacity` to it, so a changed
/// limit takes effect at the next call naming the group (see SetCapacity).
/// Groups live for the rest of the process. Never fails. Any thread.
std::shared_ptr<DynamicExpansionSemaphore> MustGetGroup(std::string_view name, int64_t capacity);

}  // namespace corvida::task
