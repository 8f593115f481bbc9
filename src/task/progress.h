#pragma once
// Progress aggregation. Workers add done units (and, for downloads, bytes) to
// atomic counters from any number of threads; one ticking thread per
// aggregator reads them once per interval and hands a ProgressState with
// totals, a speed and a remaining time to the owner's callback.
//
// Lifecycle of an aggregator: idle until the first Report, ticking until Stop,
// then one final call and finished. It is never restarted.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <type_traits>
#include <utility>

#include "core/context.h"
#include "core/error.h"
#include "core/io.h"

namespace corvida::task {

/// What a progress callback receives. The unit of Total and Done is the
/// owner's choice (bytes, segments, seconds or units).
struct ProgressState {
  int64_t Total = 0;          ///< expected total
  int64_t Done = 0;           ///< units reported through Report so far
  int64_t DoneBytes = 0;      ///< bytes reported through AddDoneBytes (0 for Aggregator)
  int64_t Speed = 0;          ///< growth of the measured counter during the last interval
  int64_t RemainingTime = 0;  ///< intervals still needed at Speed; 0 when unknown

  bool operator==(const ProgressState&) const = default;
};

/// Receives every ProgressState of an aggregator. Always called from the
/// aggregator's ticking thread, so calls never overlap. Must not throw.
using ProgressCallback = std::function<void(const ProgressState&)>;

/// Something that counts done units. Both aggregators implement it.
class Monitor {
 public:
  virtual ~Monitor() = default;
  /// Adds `n` done units; the first call starts the ticking thread (not after
  /// Stop: a stopped monitor still counts but never calls back again). Any thread.
  virtual void Report(int64_t n) = 0;
  /// Does nothing: ticking starts with the first Report. Kept for owners that
  /// start monitors they did not create.
  virtual void Start() = 0;
  /// Ends ticking and returns once the one final callback call (made only
  /// when ticking had started) has returned, so the owner may then release
  /// what the callback uses. Later calls make no further call. Any thread,
  /// including the callback itself (which then returns without waiting).
  /// Do not call while holding a lock that the callback takes.
  virtual void Stop() = 0;
};

/// A monitor that also counts bytes separately from done units.
/// Owners test for it with dynamic_cast<DoneBytes*>(monitor).
class DoneBytes {
 public:
  virtual ~DoneBytes() = default;
  /// Adds `n` received bytes. Never starts the ticking thread. Any thread.
  virtual void AddDoneBytes(int64_t n) = 0;
};

/// Source of ticks for an aggregator's ticking thread. Wait and Stop may be
/// called from different threads.
class Ticker {
 public:
  virtual ~Ticker() = default;
  /// Blocks until the next tick (true) or until Stop was called (false).
  /// Called only by the ticking thread.
  virtual bool Wait() = 0;
  /// Makes the pending and every later Wait return false. Any thread; idempotent.
  virtual void Stop() = 0;
};

/// Makes the ticker of one aggregator; called once, when ticking starts.
using TickerFactory = std::function<std::shared_ptr<Ticker>(Clock::duration interval)>;

/// A ticker on the steady clock: ticks every `interval` after creation; a
/// slow receiver misses ticks rather than getting a burst of them. A
/// non-positive interval means one second.
std::shared_ptr<Ticker> NewRealTicker(Clock::duration interval);

/// A ticker driven by hand, for tests: Tick delivers one tick and waits until
/// the ticking thread has handled it. Thread-safe.
class ManualTicker final : public Ticker, public std::enable_shared_from_this<ManualTicker> {
 public:
  /// A factory that hands this ticker to the aggregator that starts ticking.
  /// The ticker must be shared-owned (std::make_shared).
  TickerFactory Factory();
  /// Delivers one tick and blocks until the ticking thread has finished the
  /// callback for it and waits again. Returns false at once, without a tick,
  /// when no aggregator has started ticking with this ticker or it was stopped.
  /// Must not be called from the callback.
  bool Tick();
  /// True once an aggregator started ticking with this ticker.
  bool Attached() const;

  bool Wait() override;
  void Stop() override;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool attached_ = false;   // guarded by mu_
  bool stopped_ = false;    // guarded by mu_
  bool waiting_ = false;    // guarded by mu_: the ticking thread is inside Wait
  uint64_t issued_ = 0;     // guarded by mu_: ticks delivered by Tick
  uint64_t consumed_ = 0;   // guarded by mu_: ticks taken by Wait
};

/// Aggregator settings. No production owner changes them.
struct ProgressOptions {
  Clock::duration interval_time = std::chrono::seconds(1);  ///< the tick interval
  TickerFactory ticker;  ///< null: NewRealTicker
};

/// One change to ProgressOptions; options are applied in the order given.
using ProgressOption = std::function<void(ProgressOptions&)>;

/// Sets the tick interval (default 1 s). Speed is then per interval.
ProgressOption WithIntervalTime(Clock::duration interval);
/// Replaces the real ticker, for tests (see ManualTicker::Factory).
ProgressOption WithTicker(TickerFactory factory);

namespace detail {

/// The ticking thread shared by both aggregators: started once, stopped once,
/// with a final sample on stop. Thread-safe.
class TickLoop {
 public:
  /// `sample(final)` builds the ProgressState for one call; called on the ticking thread only.
  TickLoop(ProgressCallback callback, ProgressOptions options, std::function<ProgressState(bool final)> sample);
  /// Stops (making the final call when ticking had started) and joins.
  ~TickLoop();
  TickLoop(const TickLoop&) = delete;
  TickLoop& operator=(const TickLoop&) = delete;

  /// Starts the ticking thread unless it runs already or Stop was called.
  void StartOnce() {
    if (!settled_.load(std::memory_order_acquire)) Start();
  }
  void Stop();

 private:
  void Start();
  void Run(std::shared_ptr<Ticker> ticker);

  const ProgressCallback callback_;
  const ProgressOptions options_;
  const std::function<ProgressState(bool)> sample_;
  // Fast path of StartOnce: true once ticking started or Stop ran, so Report
  // takes mu_ only until then. Written under mu_.
  std::atomic<bool> settled_{false};
  std::mutex mu_;
  std::condition_variable finished_cv_;
  bool stopped_ = false;             // guarded by mu_
  bool finished_ = false;            // guarded by mu_: the final call has returned
  std::shared_ptr<Ticker> ticker_;   // guarded by mu_; set once when ticking starts
  std::thread thread_;               // guarded by mu_; joined by the destructor
};

template <typename... Opts>
ProgressOptions MakeProgressOptions(Opts&&... opts) {
  static_assert((std::is_constructible_v<ProgressOption, Opts&&> && ...), "arguments must be progress options");
  ProgressOptions o;
  (ProgressOption(std::forward<Opts>(opts))(o), ...);
  return o;
}

}  // namespace detail

/// Counts done units against a total, reporting speed and remaining time.
/// Used by conversion, merging, editing and byte-counted downloads.
class Aggregator final : public Monitor {
 public:
  Aggregator(int64_t total, ProgressCallback callback, ProgressOptions options = {});
  /// Stops (one final call when ticking had started) and joins the ticking
  /// thread. Must not run on the ticking thread.
  ~Aggregator() override = default;

  void Report(int64_t n) override;
  void Start() override {}
  void Stop() override { loop_.Stop(); }

  /// Replaces the total. Any thread.
  void SetTotal(int64_t total) { total_.store(total, std::memory_order_relaxed); }
  /// Adds `n` to the total. Any thread.
  void IncTotal(int64_t n) { total_.fetch_add(n, std::memory_order_relaxed); }
  /// When false, ticks report Speed = RemainingTime = 0. Any thread.
  void UpdateComputeSpeed(bool on) { compute_speed_.store(on, std::memory_order_relaxed); }

 private:
  ProgressState Sample(bool final);

  std::atomic<int64_t> done_{0};
  std::atomic<int64_t> total_;
  std::atomic<bool> compute_speed_{true};
  int64_t last_time_done_ = 0;  // touched only by the ticking thread
  detail::TickLoop loop_;       // last: stopped before the counters go away
};

/// Counts done units and received bytes of one download. With
/// `is_aggregation_progress` the total is a duration (segments' seconds):
/// Speed follows DoneBytes and RemainingTime is always 0; otherwise both
/// follow Done against Total.
class DownloadAggregator final : public Monitor, public DoneBytes {
 public:
  DownloadAggregator(int64_t total, bool is_aggregation_progress, ProgressCallback callback,
                     ProgressOptions options = {});
  /// As ~Aggregator.
  ~DownloadAggregator() override = default;

  void Report(int64_t n) override;
  void Start() override {}
  void Stop() override { loop_.Stop(); }
  void AddDoneBytes(int64_t n) override { done_bytes_.fetch_add(n, std::memory_order_relaxed); }

  /// Replaces the total. Any thread.
  void SetTotal(int64_t total) { total_.store(total, std::memory_order_relaxed); }
  /// Adds `n` to the total. Any thread.
  void IncTotal(int64_t n) { total_.fetch_add(n, std::memory_order_relaxed); }
  bool IsAggregationProgress() const { return is_aggregation_progress_; }

 private:
  ProgressState Sample(bool final);

  std::atomic<int64_t> done_bytes_{0};
  std::atomic<int64_t> done_{0};
  std::atomic<int64_t> total_;
  const bool is_aggregation_progress_;
  int64_t last_time_done_ = 0;  // touched only by the ticking thread
  detail::TickLoop loop_;       // last: stopped before the counters go away
};

/// An Aggregator over `total`; options as WithIntervalTime, WithTicker.
template <typename... Opts>
std::unique_ptr<Aggregator> NewAggregator(int64_t total, ProgressCallback callback, Opts&&... options) {
  return std::make_unique<Aggregator>(total, std::move(callback),
                                      detail::MakeProgressOptions(std::forward<Opts>(options)...));
}

/// A DownloadAggregator over `total`; options as for NewAggregator.
template <typename... Opts>
std::unique_ptr<DownloadAggregator> NewDownloadAggregator(int64_t total, bool is_aggregation_progress,
                                                          ProgressCallback callback, Opts&&... options) {
  return std::make_unique<DownloadAggregator>(total, is_aggregation_progress, std::move(callback),
                                              detail::MakeProgressOptions(std::forward<Opts>(options)...));
}

/// Reports the size of every non-empty read of the wrapped reader, before
/// returning the bytes. Errors and end of stream pass through unreported.
/// Not thread-safe (as any io::Reader); `report` runs on the reading thread.
class ProgressReader final : public io::Reader {
 public:
  /// `inner` must outlive this reader.
  ProgressReader(io::Reader& inner, std::function<void(int64_t)> report) : inner_(inner), report_(std::move(report)) {}
  Result<size_t> Read(std::span<char> buf) override;

 private:
  io::Reader& inner_;
  std::function<void(int64_t)> report_;
};

/// A ProgressReader over `inner` (which must outlive it).
std::unique_ptr<ProgressReader> NewProgressReader(io::Reader& inner, std::function<void(int64_t)> report);

}  // namespace corvida::task
