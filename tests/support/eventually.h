#pragma once
// Polling for a condition another thread makes true.

#include <chrono>
#include <thread>

namespace corvida::testing {

/// Polls `cond` until it holds, giving up after ten seconds (a hung thread
/// then fails the test instead of stalling it).
template <typename Cond>
bool Eventually(Cond cond) {
  using namespace std::chrono_literals;
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(100us);
  }
  return true;
}

}  // namespace corvida::testing
