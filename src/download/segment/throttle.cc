/*
 * Works out how long to wait before asking a server again. ParseRetryAfter reads the server's own
 * answer, either seconds or a date, and yields nothing when it is neither. ThrottleBackoff gives a
 * growing wait from the attempt number, and RetryJitter a small random one.
 */
#include "download/segment/throttle.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <random>
#include <string>

namespace corvida::download::segment {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

double Uniform(double lo, double hi) {
  // One generator per thread, so concurrent callers need no lock.
  thread_local std::mt19937 rng{std::random_device{}()};
  return std::uniform_real_distribution<double>(lo, hi)(rng);
}

}  // namespace

std::optional<std::chrono::milliseconds> ParseRetryAfter(std::string_view value,
                                                         std::chrono::system_clock::time_point now) {
  using std::chrono::milliseconds;
  value = Trim(value);
  if (value.empty() || value.size() > 64) return std::nullopt;
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    uint64_t secs = 0;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), secs);
    // Too many digits for the type is still "a very long time".
    if (ec == std::errc::result_out_of_range || secs > static_cast<uint64_t>(kMaxRetryAfter.count())) {
      return kMaxRetryAfter;
    }
    if (ec != std::errc() || p != value.data() + value.size()) return std::nullopt;
    return std::chrono::seconds(secs);
  }
  // curl_getdate needs a terminated string, which a string_view does not promise.
  const std::string date(value);
  const time_t at = curl_getdate(date.c_str(), nullptr);
  if (at == -1) return std::nullopt;
  // Dates far from now are compared in whole seconds first: a time_t of any
  // year overflows a clock of nanoseconds.
  const int64_t ahead = static_cast<int64_t>(at) - static_cast<int64_t>(std::chrono::system_clock::to_time_t(now));
  // A date a second or more in the past means no wait. A difference of 0 goes on to the
  // millisecond calculation, where the clamp catches a slightly negative result.
  if (ahead <= -1) return milliseconds(0);
  if (ahead > kMaxRetryAfter.count()) return kMaxRetryAfter;
  const auto wait = std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::from_time_t(at) - now);
  return std::clamp<milliseconds>(wait, milliseconds(0), kMaxRetryAfter);
}

std::chrono::milliseconds ThrottleBackoff(int attempt) {
  // Attempt 1 gives no doubling, a base of 1000 ms and a wait of 500 to 1500 ms. Attempt 6 and
  // later give 32000, capped to 30000, so 15 to 45 s: the cap applies before the random factor.
  const int doublings = std::clamp(attempt - 1, 0, 5);
  const double base_ms = std::min(1000.0 * static_cast<double>(1 << doublings), 30000.0);
  return std::chrono::milliseconds(static_cast<int64_t>(base_ms * Uniform(0.5, 1.5)));
}

std::chrono::milliseconds RetryJitter() {
  return std::chrono::milliseconds(static_cast<int64_t>(Uniform(0, 250)));
}

}  // namespace corvida::download::segment
