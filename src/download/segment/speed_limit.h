#pragma once
// One download speed limit shared by every running download: a token bucket
// that all connections draw from, whose rate can change while they run.

#include <chrono>
#include <cstdint>
#include <mutex>

#include "core/context.h"
#include "core/error.h"

namespace corvida::download::segment {

/// Thread-safe.
class SpeedLimiter {
 public:
  /// Bytes per second for all downloads together; 0 or less: no limit.
  /// Takes effect for the bytes asked for after the call.
  void SetRate(int64_t bytes_per_second);
  int64_t Rate() const;

  /// Accounts for `n` bytes just received, waiting first when the budget is
  /// spent. Returns at once without a limit; fails only when `ctx` ends.
  Status Take(const Context& ctx, int64_t n);

 private:
  mutable std::mutex mu_;
  int64_t rate_ = 0;                              // guarded by mu_
  double tokens_ = 0;                             // guarded by mu_
  std::chrono::steady_clock::time_point last_{};  // guarded by mu_
};

/// The limiter of this program's downloads (set from the preferences).
SpeedLimiter& SharedSpeedLimiter();

}  // namespace corvida::download::segment
