#pragma once
// The page-started signal: set once the page's scripts listen for events.
// Work that must deliver an event the page has to see waits for it first.

#include <condition_variable>
#include <mutex>

namespace corvida::shell {

class PageSignal {
 public:
  void DomStarted() {
    {
      std::lock_guard lk(mu_);
      started_ = true;
    }
    cv_.notify_all();
  }
  /// Blocks until DomStarted has been called (never times out).
  void WaitDomStarted() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return started_; });
  }
  bool Started() {
    std::lock_guard lk(mu_);
    return started_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;  // guarded by mu_
};

}  // namespace corvida::shell
