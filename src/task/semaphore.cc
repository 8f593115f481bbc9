#include "task/semaphore.h"

#include <condition_variable>
#include <string>
#include <unordered_map>
#include <vector>

namespace corvida::task {

namespace detail {

// One queued acquirer. Shared between the queue, the waiting thread and the
// context's done-callback, which may still run after Acquire has returned.
struct Waiter {
  // Both guarded by the owning semaphore's mutex. queued turns false exactly
  // when the waiter leaves the queue: granted by the semaphore or withdrawn by
  // its own thread. Whoever flips it decides who owns the slot.
  bool queued = true;
  WaitList::iterator pos;

  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;     // guarded by mu: a slot was handed over
  bool ctx_done = false;  // guarded by mu: the waiter's context ended

  void Fire() {
    {
      std::lock_guard lk(mu);
      fired = true;
    }
    cv.notify_one();
  }
};

}  // namespace detail

namespace {

using detail::Waiter;
using detail::WaitList;

// Caller holds the semaphore's mutex.
std::shared_ptr<Waiter> Enqueue(WaitList& list) {
  auto w = std::make_shared<Waiter>();
  w->pos = list.insert(list.end(), w);
  return w;
}

// Caller holds the semaphore's mutex; the returned waiter owns a slot and
// must be fired after the mutex is released.
std::shared_ptr<Waiter> GrantFirst(WaitList& list) {
  auto w = std::move(list.front());
  list.pop_front();
  w->queued = false;
  return w;
}

// Caller holds the semaphore's mutex. True when the waiter was still queued
// and is now withdrawn; false when a slot was granted to it first.
bool Withdraw(WaitList& list, Waiter& w) {
  if (!w.queued) return false;
  list.erase(w.pos);
  w.queued = false;
  return true;
}

// Blocks until the waiter is fired or `ctx` ends. True only when fired with
// the context still running: a waiter whose context ended never keeps a slot.
bool AwaitGrant(const std::shared_ptr<Waiter>& w, const Context& ctx) {
  auto reg = ctx.OnDone([w] {
    {
      std::lock_guard lk(w->mu);
      w->ctx_done = true;
    }
    w->cv.notify_one();
  });
  std::unique_lock lk(w->mu);
  w->cv.wait(lk, [&] { return w->fired || w->ctx_done; });
  return !w->ctx_done;
}

}  // namespace

Status FairSemaphore::Acquire(const Context& ctx) {
  if (ctx.Done()) return Fail(ctx.Err());
  std::shared_ptr<Waiter> w;
  {
    std::lock_guard lk(mu_);
    if (count_ > 0) {
      --count_;
      return {};
    }
    w = Enqueue(queue_);
  }
  if (AwaitGrant(w, ctx)) return {};
  bool withdrawn;
  {
    std::lock_guard lk(mu_);
    withdrawn = Withdraw(queue_, *w);
  }
  if (!withdrawn) Release();  // granted as the context ended: pass it on
  return Fail(ctx.Err());
}

void FairSemaphore::Release() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lk(mu_);
    if (queue_.empty()) {
      ++count_;
      return;
    }
    next = GrantFirst(queue_);
  }
  next->Fire();
}

int64_t FairSemaphore::Available() const {
  std::lock_guard lk(mu_);
  return count_;
}

size_t FairSemaphore::Waiting() const {
  std::lock_guard lk(mu_);
  return queue_.size();
}

Status DynamicExpansionSemaphore::Acquire(const Context& ctx) {
  std::shared_ptr<Waiter> w;
  {
    std::lock_guard lk(mu_);
    if (len_ < cap_) {
      ++len_;
      return {};
    }
    w = Enqueue(list_);
  }
  if (AwaitGrant(w, ctx)) return {};
  bool withdrawn;
  {
    std::lock_guard lk(mu_);
    withdrawn = Withdraw(list_, *w);
  }
  if (!withdrawn) Release();  // granted as the context ended: pass it on
  return Fail(ctx.Err());
}

void DynamicExpansionSemaphore::Release() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lk(mu_);
    if (len_ == 0) return;
    if (cap_ >= len_ && !list_.empty()) {
      next = GrantFirst(list_);  // the slot moves on; len_ stays
    } else {
      --len_;
      return;
    }
  }
  next->Fire();
}

void DynamicExpansionSemaphore::SetCapacity(int64_t capacity) {
  std::vector<std::shared_ptr<Waiter>> granted;
  {
    std::lock_guard lk(mu_);
    if (capacity == cap_) return;
    const bool grew = capacity > cap_;
    cap_ = capacity;
    while (grew && len_ < cap_ && !list_.empty()) {
      ++len_;
      granted.push_back(GrantFirst(list_));
    }
  }
  for (auto& w : granted) w->Fire();
}

int64_t DynamicExpansionSemaphore::Capacity() const {
  std::lock_guard lk(mu_);
  return cap_;
}

int64_t DynamicExpansionSemaphore::InUse() const {
  std::lock_guard lk(mu_);
  return len_;
}

size_t DynamicExpansionSemaphore::Waiting() const {
  std::lock_guard lk(mu_);
  return list_.size();
}

std::shared_ptr<FairSemaphore> NewFairSemaphore(int64_t n) { return std::make_shared<FairSemaphore>(n); }

std::shared_ptr<DynamicExpansionSemaphore> NewDynamicExpansionSemaphore(int64_t capacity) {
  return std::make_shared<DynamicExpansionSemaphore>(capacity);
}

std::shared_ptr<DynamicExpansionSemaphore> MustGetGroup(std::string_view name, int64_t capacity) {
  struct Registry {
    std::mutex mu;
    // guarded by mu
    std::unordered_map<std::string, std::shared_ptr<DynamicExpansionSemaphore>> groups;
  };
  // Never destroyed: groups outlive every static that might still use one.
  static auto* const registry = new Registry;

  const std::string key = name.empty() ? std::string("global") : std::string(name);
  std::shared_ptr<DynamicExpansionSemaphore> group;
  {
    std::lock_guard lk(registry->mu);
    auto& slot = registry->groups[key];
    if (!slot) slot = std::make_shared<DynamicExpansionSemaphore>(capacity);
    group = slot;
  }
  group->SetCapacity(capacity);
  return group;
}

}  // namespace corvida::task
