#include "task/progress.h"

#include <algorithm>

namespace corvida::task {

namespace {

constexpr Clock::duration kDefaultInterval = std::chrono::seconds(1);

// The aggregator loop running on this thread, so that a Stop from inside the
// callback does not wait for the final call it would itself have to make.
thread_local const detail::TickLoop* current_loop = nullptr;

class RealTicker final : public Ticker {
 public:
  explicit RealTicker(Clock::duration interval)
      : interval_(interval > Clock::duration::zero() ? interval : kDefaultInterval),
        next_(Clock::now() + interval_) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    stop_ctx_ = std::move(ctx);
    stop_ = std::move(cancel);
  }

  bool Wait() override {
    auto now = Clock::now();
    if (next_ > now && stop_ctx_.WaitFor(next_ - now)) return false;
    if (stop_ctx_.Done()) return false;
    next_ += interval_;
    // Behind by more than an interval (a slow callback): skip the missed ticks.
    if (now = Clock::now(); next_ <= now) next_ = now + interval_;
    return true;
  }

  void Stop() override { stop_.Cancel(); }

 private:
  const Clock::duration interval_;
  Clock::time_point next_;  // touched only by the ticking thread
  Context stop_ctx_ = Context::Background();
  Canceler stop_;
};

}  // namespace

std::shared_ptr<Ticker> NewRealTicker(Clock::duration interval) { return std::make_shared<RealTicker>(interval); }

TickerFactory ManualTicker::Factory() {
  return [self = shared_from_this()](Clock::duration) -> std::shared_ptr<Ticker> {
    {
      std::lock_guard lk(self->mu_);
      self->attached_ = true;
    }
    return self;
  };
}

bool ManualTicker::Tick() {
  std::unique_lock lk(mu_);
  if (!attached_ || stopped_) return false;
  const uint64_t mine = ++issued_;
  cv_.notify_all();
  cv_.wait(lk, [&] { return stopped_ || (consumed_ >= mine && waiting_); });
  return consumed_ >= mine;
}

bool ManualTicker::Attached() const {
  std::lock_guard lk(mu_);
  return attached_;
}

bool ManualTicker::Wait() {
  std::unique_lock lk(mu_);
  waiting_ = true;
  cv_.notify_all();
  cv_.wait(lk, [&] { return stopped_ || consumed_ < issued_; });
  waiting_ = false;
  if (stopped_) return false;
  ++consumed_;
  return true;
}

void ManualTicker::Stop() {
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

ProgressOption WithIntervalTime(Clock::duration interval) {
  return [interval](ProgressOptions& o) { o.interval_time = interval; };
}

ProgressOption WithTicker(TickerFactory factory) {
  return [f = std::move(factory)](ProgressOptions& o) { o.ticker = f; };
}

namespace detail {

TickLoop::TickLoop(ProgressCallback callback, ProgressOptions options, std::function<ProgressState(bool)> sample)
    : callback_(std::move(callback)), options_(std::move(options)), sample_(std::move(sample)) {}

TickLoop::~TickLoop() {
  Stop();
  std::thread t;
  {
    std::lock_guard lk(mu_);
    t = std::move(thread_);
  }
  if (t.joinable()) t.join();
}

void TickLoop::Start() {
  std::lock_guard lk(mu_);
  if (stopped_ || thread_.joinable()) return;
  if (options_.ticker) ticker_ = options_.ticker(options_.interval_time);
  if (!ticker_) ticker_ = NewRealTicker(options_.interval_time);
  thread_ = std::thread([this, t = ticker_] { Run(t); });
  settled_.store(true, std::memory_order_release);
}

void TickLoop::Run(std::shared_ptr<Ticker> ticker) {
  current_loop = this;
  while (ticker->Wait()) {
    if (callback_) callback_(sample_(false));
  }
  if (callback_) callback_(sample_(true));
  current_loop = nullptr;
  {
    std::lock_guard lk(mu_);
    finished_ = true;
  }
  finished_cv_.notify_all();
}

void TickLoop::Stop() {
  std::shared_ptr<Ticker> ticker;
  {
    std::lock_guard lk(mu_);
    if (!stopped_) {
      stopped_ = true;
      settled_.store(true, std::memory_order_release);
      ticker = ticker_;
    }
    if (!thread_.joinable()) return;  // never ticked: no final call either
  }
  if (ticker) ticker->Stop();
  if (current_loop == this) return;
  std::unique_lock lk(mu_);
  finished_cv_.wait(lk, [&] { return finished_; });
}

}  // namespace detail

Aggregator::Aggregator(int64_t total, ProgressCallback callback, ProgressOptions options)
    : total_(total), loop_(std::move(callback), std::move(options), [this](bool final) { return Sample(final); }) {}

void Aggregator::Report(int64_t n) {
  loop_.StartOnce();
  done_.fetch_add(n, std::memory_order_relaxed);
}

ProgressState Aggregator::Sample(bool final) {
  ProgressState s;
  s.Total = total_.load(std::memory_order_relaxed);
  s.Done = done_.load(std::memory_order_relaxed);
  if (final) return s;
  if (compute_speed_.load(std::memory_order_relaxed)) s.Speed = std::max<int64_t>(0, s.Done - last_time_done_);
  if (s.Speed > 0 && s.Done < s.Total) s.RemainingTime = (s.Total - s.Done) / s.Speed;
  last_time_done_ = s.Done;
  return s;
}

DownloadAggregator::DownloadAggregator(int64_t total, bool is_aggregation_progress, ProgressCallback callback,
                                       ProgressOptions options)
    : total_(total),
      is_aggregation_progress_(is_aggregation_progress),
      loop_(std::move(callback), std::move(options), [this](bool final) { return Sample(final); }) {}

void DownloadAggregator::Report(int64_t n) {
  loop_.StartOnce();
  done_.fetch_add(n, std::memory_order_relaxed);
}

ProgressState DownloadAggregator::Sample(bool final) {
  ProgressState s;
  s.Total = total_.load(std::memory_order_relaxed);
  s.Done = done_.load(std::memory_order_relaxed);
  s.DoneBytes = done_bytes_.load(std::memory_order_relaxed);
  if (final) return s;
  const int64_t measured = is_aggregation_progress_ ? s.DoneBytes : s.Done;
  s.Speed = std::max<int64_t>(0, measured - last_time_done_);
  // A duration total cannot be compared with bytes: no remaining time then.
  if (!is_aggregation_progress_ && s.Speed > 0 && measured < s.Total) s.RemainingTime = (s.Total - measured) / s.Speed;
  last_time_done_ = measured;
  return s;
}

Result<size_t> ProgressReader::Read(std::span<char> buf) {
  auto n = inner_.Read(buf);
  if (n && *n > 0 && report_) report_(static_cast<int64_t>(*n));
  return n;
}

std::unique_ptr<ProgressReader> NewProgressReader(io::Reader& inner, std::function<void(int64_t)> report) {
  return std::make_unique<ProgressReader>(inner, std::move(report));
}

}  // namespace corvida::task
