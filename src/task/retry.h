#pragma once
// Retry: calls an operation again until it succeeds, with an optional delay
// between attempts and an optional rule that stops early on errors not worth
// retrying. The retry decision of a caller lives in its options, in one place.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/context.h"
#include "core/error.h"

namespace corvida::task {

/// How Retry behaves; built from options.
struct RetryConfig {
  Clock::duration delay{};  ///< wait between attempts; zero: none
  /// Called after each failed attempt with its error and zero-based number;
  /// true ends Retry with that failure. Null: never stop early.
  std::function<bool(const Error& err, int attempt)> should_stop;
};

/// One change to RetryConfig; options are applied in the order given.
using RetryOption = std::function<void(RetryConfig&)>;

/// Waits `delay` between attempts (not after the last one).
RetryOption WithDelay(Clock::duration delay);
/// Ends Retry early when `should_stop(err, attempt)` is true.
RetryOption WithShouldStop(std::function<bool(const Error& err, int attempt)> should_stop);

namespace detail {
template <typename R>
struct IsRetryResult : std::false_type {};
template <typename T>
struct IsRetryResult<std::expected<T, Error>> : std::true_type {};
}  // namespace detail

/// Calls `fn(ctx)` up to `retries` + 1 times (once when `retries` ≤ 0) until
/// it succeeds, and returns the first success. Fails with the last error of
/// `fn`, or with ctx.Err() when `ctx` ended before an attempt or during a
/// delay. `fn` returns Result<T> or Status and runs on the calling thread,
/// which blocks through the delays.
template <typename Fn, typename... Opts>
auto Retry(const Context& ctx, int retries, Fn&& fn, Opts&&... options)
    -> std::remove_cvref_t<std::invoke_result_t<Fn&, const Context&>> {
  using R = std::remove_cvref_t<std::invoke_result_t<Fn&, const Context&>>;
  static_assert(detail::IsRetryResult<R>::value, "fn must return Result<T> or Status");
  static_assert((std::is_constructible_v<RetryOption, Opts&&> && ...), "arguments must be retry options");

  RetryConfig config;
  (RetryOption(std::forward<Opts>(options))(config), ...);

  const int64_t last_attempt = retries > 0 ? retries : 0;
  std::optional<R> result;
  for (int64_t attempt = 0; attempt <= last_attempt; ++attempt) {
    if (ctx.Done()) return std::unexpected(ctx.Err());
    result.emplace(fn(ctx));
    if (result->has_value()) return std::move(*result);
    if (config.should_stop && config.should_stop(result->error(), static_cast<int>(attempt))) break;
    if (attempt < last_attempt && config.delay > Clock::duration::zero() && !ctx.SleepFor(config.delay)) {
      return std::unexpected(ctx.Err());
    }
  }
  return std::move(*result);
}

}  // namespace corvida::task
