#pragma once
// Polling for a condition another thread makes true.

#include <chrono>
#include <thread>

namespace corvida::testing {

/// Polls `cond` until it holds, giving up after `limit` (a hung thread then
/// fails the test instead of stalling it). Slow conditions (another program's
/// work) poll less often.
template <typename Cond>
bool Eventually(Cond cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  using namespace std::chrono_literals;
  const auto give_up = std::chrono::steady_clock::now() + limit;
  const auto pause = limit > 10s ? std::chrono::microseconds(50ms) : std::chrono::microseconds(100us);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(pause);
  }
  return true;
}

}  // namespace corvida::testing
