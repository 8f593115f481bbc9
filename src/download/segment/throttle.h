#pragma once
// How long a download waits after the server answers 429 (Too Many Requests)
// or 503 (Service Unavailable): the server's Retry-After when it gives one,
// else an exponential back-off with jitter.

#include <chrono>
#include <optional>
#include <string_view>

namespace corvida::download::segment {

/// The longest wait a Retry-After may ask for.
inline constexpr std::chrono::seconds kMaxRetryAfter{120};

/// The wait a Retry-After value asks for at `now`: delay-seconds or an HTTP
/// date (a date in the past means no wait), capped at kMaxRetryAfter.
/// Nothing when the value is empty or malformed.
std::optional<std::chrono::milliseconds> ParseRetryAfter(std::string_view value,
                                                         std::chrono::system_clock::time_point now);

/// The wait before retry `attempt` (1, 2, ...) of a throttled request without
/// Retry-After: 1 s doubled per attempt up to 30 s, times a random factor in
/// [0.5, 1.5).
std::chrono::milliseconds ThrottleBackoff(int attempt);

/// A small random delay added to a Retry-After, so that the connections of
/// a download do not all return at the same instant.
std::chrono::milliseconds RetryJitter();

}  // namespace corvida::download::segment
