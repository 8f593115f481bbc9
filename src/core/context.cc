#include "core/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace corvida {

const Error& ErrCanceled() {
  static const Error& e = *new Error(Error::New("context canceled"));  // never destroyed
  return e;
}

const Error& ErrDeadlineExceeded() {
  static const Error& e = *new Error(Error::New("context deadline exceeded"));  // never destroyed
  return e;
}

namespace detail {

struct ValueNode {
  const void* key;
  std::any value;
  std::shared_ptr<const ValueNode> next;
};

struct CancelState {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Error err;
  Error cause;
  std::optional<Clock::time_point> deadline;
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  // Link to the parent so that this child's callback is removed from it when
  // the child goes away first.
  std::shared_ptr<CancelState> parent;
  uint64_t parent_reg = 0;

  ~CancelState() {
    if (parent) {
      std::lock_guard lk(parent->mu);
      parent->callbacks.erase(parent_reg);
    }
  }

  void Cancel(Error e, Error c) {
    std::map<uint64_t, std::function<void()>> run;
    {
      std::lock_guard lk(mu);
      if (done) return;
      done = true;
      err = std::move(e);
      cause = c ? std::move(c) : err;
      run.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [id, fn] : run) fn();
  }

  // Lazily notices a passed deadline, so Done() is exact even before the
  // timer thread gets to it.
  bool CheckDone() {
    {
      std::lock_guard lk(mu);
      if (done) return true;
      if (!deadline || Clock::now() < *deadline) return false;
    }
    Cancel(ErrDeadlineExceeded(), {});
    return true;
  }
};

namespace {

// One process-wide thread fires deadlines of live contexts.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    // Never destroyed: contexts may get deadlines while the process exits.
    static auto* t = new DeadlineTimer();
    return *t;
  }

  void Schedule(Clock::time_point at, std::weak_ptr<CancelState> s) {
    {
      std::lock_guard lk(mu_);
      if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token st) { Loop(st); });
      queue_.emplace(at, std::move(s));
    }
    cv_.notify_one();
  }

  ~DeadlineTimer() {
    if (thread_.joinable()) {
      thread_.request_stop();
      cv_.notify_all();
      thread_.join();
    }
  }

 private:
  void Loop(std::stop_token st) {
    std::unique_lock lk(mu_);
    while (!st.stop_requested()) {
      if (queue_.empty()) {
        cv_.wait(lk, st, [&] { return !queue_.empty(); });
        continue;
      }
      auto it = queue_.begin();
      if (Clock::now() < it->first) {
        cv_.wait_until(lk, st, it->first, [&] { return !queue_.empty() && queue_.begin() != it; });
        continue;
      }
      auto weak = std::move(it->second);
      queue_.erase(it);
      lk.unlock();
      if (auto s = weak.lock()) s->CheckDone();
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::multimap<Clock::time_point, std::weak_ptr<CancelState>> queue_;
  std::jthread thread_;
};

}  // namespace
}  // namespace detail

using detail::CancelState;

void Canceler::Cancel() const {
  if (state_) state_->Cancel(ErrCanceled(), {});
}

void Canceler::Cancel(Error cause) const {
  if (state_) state_->Cancel(ErrCanceled(), std::move(cause));
}

DoneRegistration::DoneRegistration(DoneRegistration&& o) noexcept
    : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}

DoneRegistration& DoneRegistration::operator=(DoneRegistration&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

DoneRegistration::~DoneRegistration() { Reset(); }

void DoneRegistration::Reset() {
  if (auto s = state_.lock(); s && id_) {
    std::lock_guard lk(s->mu);
    s->callbacks.erase(id_);
  }
  state_.reset();
  id_ = 0;
}

Context Context::Background() { return Context(nullptr, nullptr); }

std::pair<Context, Canceler> Context::WithCancel(const Context& parent) {
  auto s = std::make_shared<CancelState>();
  if (parent.cancel_) {
    {
      std::lock_guard lk(parent.cancel_->mu);
      s->deadline = parent.cancel_->deadline;
    }
    std::weak_ptr<CancelState> weak = s;
    auto reg = parent.OnDone([weak, p = std::weak_ptr<CancelState>(parent.cancel_)] {
      auto child = weak.lock();
      auto par = p.lock();
      if (!child || !par) return;
      Error err, cause;
      {
        std::lock_guard lk(par->mu);
        err = par->err;
        cause = par->cause;
      }
      child->Cancel(err, cause);
    });
    // The child keeps the parent alive and removes its callback when it dies;
    // the registration object itself is released without unregistering.
    s->parent = parent.cancel_;
    s->parent_reg = reg.id_;
    reg.id_ = 0;
  }
  return {Context(s, parent.values_), Canceler(s)};
}

std::pair<Context, Canceler> Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  auto& s = ctx.cancel_;
  {
    std::lock_guard lk(s->mu);
    if (!s->deadline || deadline < *s->deadline) s->deadline = deadline;
  }
  if (!s->CheckDone()) detail::DeadlineTimer::Get().Schedule(deadline, s);
  return {ctx, cancel};
}

Context Context::WithAny(const void* key, std::any value) const {
  auto node = std::make_shared<const detail::ValueNode>(detail::ValueNode{key, std::move(value), values_});
  return Context(cancel_, node);
}

const std::any* Context::FindAny(const void* key) const {
  for (auto* n = values_.get(); n; n = n->next.get()) {
    if (n->key == key) return &n->value;
  }
  return nullptr;
}

bool Context::Done() const { return cancel_ && cancel_->CheckDone(); }

Error Context::Err() const {
  if (!Done()) return {};
  std::lock_guard lk(cancel_->mu);
  return cancel_->err;
}

Error Context::Cause() const {
  if (!Done()) return {};
  std::lock_guard lk(cancel_->mu);
  return cancel_->cause;
}

std::optional<Clock::time_point> Context::Deadline() const {
  if (!cancel_) return std::nullopt;
  std::lock_guard lk(cancel_->mu);
  return cancel_->deadline;
}

void Context::Wait() const {
  if (!cancel_) {
    // Background never ends; a caller waiting on it waits forever.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lk(m);
    cv.wait(lk, [] { return false; });
  }
  while (!WaitFor(std::chrono::hours(24))) {
  }
}

bool Context::WaitFor(Clock::duration timeout) const {
  auto until = Clock::now() + timeout;
  if (!cancel_) {
    std::this_thread::sleep_until(until);
    return false;
  }
  auto& s = *cancel_;
  std::unique_lock lk(s.mu);
  while (!s.done) {
    auto wake = until;
    if (s.deadline && *s.deadline < wake) wake = *s.deadline;
    if (s.cv.wait_until(lk, wake) == std::cv_status::timeout || Clock::now() >= wake) {
      if (s.deadline && Clock::now() >= *s.deadline) {
        lk.unlock();
        s.CheckDone();
        return true;
      }
      if (Clock::now() >= until) return s.done;
    }
  }
  return true;
}

DoneRegistration Context::OnDone(std::function<void()> fn) const {
  if (!cancel_) return {};
  if (cancel_->CheckDone()) {
    fn();
    return {};
  }
  uint64_t id;
  {
    std::unique_lock lk(cancel_->mu);
    if (cancel_->done) {
      lk.unlock();
      fn();
      return {};
    }
    id = cancel_->next_id++;
    cancel_->callbacks.emplace(id, std::move(fn));
  }
  return DoneRegistration(cancel_, id);
}

}  // namespace corvida
