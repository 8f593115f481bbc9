#include "task/retry.h"

namespace corvida::task {

RetryOption WithDelay(Clock::duration delay) {
  return [delay](RetryConfig& c) { c.delay = delay; };
}

RetryOption WithShouldStop(std::function<bool(const Error& err, int attempt)> should_stop) {
  return [f = std::move(should_stop)](RetryConfig& c) { c.should_stop = f; };
}

}  // namespace corvida::task
