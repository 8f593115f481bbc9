#include "download/segment/speed_limit.h"

#include <algorithm>

namespace corvida::download::segment {
namespace {

// A waiter looks again this often, so that a new rate (or the end of its
// context) applies within this time.
constexpr std::chrono::milliseconds kWaitSlice{100};

}  // namespace

void SpeedLimiter::SetRate(int64_t bytes_per_second) {
  std::lock_guard lk(mu_);
  const int64_t rate = bytes_per_second > 0 ? bytes_per_second : 0;
  if (rate == rate_) return;
  rate_ = rate;
  // A new rate starts from an empty bucket: no burst, and no debt owed at
  // the old rate.
  tokens_ = 0;
  last_ = std::chrono::steady_clock::now();
}

int64_t SpeedLimiter::Rate() const {
  std::lock_guard lk(mu_);
  return rate_;
}

Status SpeedLimiter::Take(const Context& ctx, int64_t n) {
  if (ctx.Done()) return Fail(ctx.Err());
  std::unique_lock lk(mu_);
  bool charged = false;
  for (;;) {
    if (rate_ <= 0) return {};
    const auto now = std::chrono::steady_clock::now();
    const double rate = static_cast<double>(rate_);
    // Unused budget accumulates up to one second's worth (the burst).
    tokens_ = std::min(tokens_ + std::chrono::duration<double>(now - last_).count() * rate, rate);
    last_ = now;
    // The bytes are already here: they are charged at once, and the taker
    // waits until the debt they leave is paid back. Concurrent takers queue
    // behind the same debt, so together they get the rate.
    if (!charged) {
      tokens_ -= static_cast<double>(std::max<int64_t>(n, 0));
      charged = true;
    }
    if (tokens_ >= 0) return {};
    const auto owed = std::chrono::duration<double>(-tokens_ / rate);
    const auto wait =
        std::min<std::chrono::steady_clock::duration>(kWaitSlice, std::chrono::ceil<std::chrono::microseconds>(owed));
    lk.unlock();
    if (!ctx.SleepFor(wait)) return Fail(ctx.Err());
    lk.lock();
  }
}

SpeedLimiter& SharedSpeedLimiter() {
  static SpeedLimiter limiter;
  return limiter;
}

}  // namespace corvida::download::segment
