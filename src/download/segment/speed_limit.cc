#include "download/segment/speed_limit.h"

namespace corvida::download::segment {

void SpeedLimiter::SetRate(int64_t bytes_per_second) {
  std::lock_guard lk(mu_);
  rate_ = bytes_per_second > 0 ? bytes_per_second : 0;
}

int64_t SpeedLimiter::Rate() const {
  std::lock_guard lk(mu_);
  return rate_;
}

Status SpeedLimiter::Take(const Context& ctx, int64_t n) {
  (void)n;
  if (ctx.Done()) return Fail(ctx.Err());
  return {};
}

SpeedLimiter& SharedSpeedLimiter() {
  static SpeedLimiter limiter;
  return limiter;
}

}  // namespace corvida::download::segment
