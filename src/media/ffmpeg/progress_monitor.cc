/*
 * Turns FFmpeg's progress output into periodic callbacks. One thread reads lines and stores the
 * latest position in an atomic; the first position starts a second thread, which on each tick
 * compares it with the previous one and reports speed and remaining time. Stop ends the ticking,
 * then waits for the reader to reach the end of its stream.
 */
#include "media/ffmpeg/progress_monitor.h"

#include <charconv>
#include <chrono>

#include "media/ffmpeg/line_reader.h"

namespace corvida::media {
namespace {

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

}  // namespace

std::optional<int64_t> ParseProgressLine(std::string_view line) {
  if (line.find("out_time_us=") == std::string_view::npos) return std::nullopt;
  auto eq = line.find('=');
  if (line.find('=', eq + 1) != std::string_view::npos) return std::nullopt;  // not exactly two parts
  std::string_view v = Trim(line.substr(eq + 1));
  // from_chars takes no leading plus sign. "out_time_us=N/A" still fails the number check and
  // gives nullopt.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n, 10);
  if (v.empty() || ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return n;
}

task::ProgressState ProgressTick(int64_t total, int64_t done, int64_t& last) {
  // With total 10000000, done 4000000 and last 2000000, speed is 2000000 per tick and 6000000 /
  // 2000000 leaves 3 ticks. Without an advance both are 0, which also avoids dividing by zero.
  int64_t delta = done - last;
  int64_t speed = delta > 0 ? delta : 0;
  int64_t remaining = delta > 0 && done < total ? (total - done) / speed : 0;
  last = done;
  return {.Total = total, .Done = done, .DoneBytes = 0, .Speed = speed, .RemainingTime = remaining};
}

FFmpegProgressMonitor::FFmpegProgressMonitor(io::Reader& out, int64_t total, ReportCallback callback,
                                             task::TickerFactory ticker)
    : out_(out), total_(total), callback_(std::move(callback)), factory_(std::move(ticker)) {}

FFmpegProgressMonitor::~FFmpegProgressMonitor() { Stop(); }

void FFmpegProgressMonitor::Start() {
  std::lock_guard lk(mu_);
  if (reader_started_ || stopped_) return;
  reader_started_ = true;
  reader_ = std::thread([this] { ReadLoop(); });
}

void FFmpegProgressMonitor::Report(int64_t v) {
  done_.store(v, std::memory_order_relaxed);
  std::lock_guard lk(mu_);
  if (ticker_ || stopped_) return;
  ticker_ = factory_ ? factory_(std::chrono::seconds(1)) : task::NewRealTicker(std::chrono::seconds(1));
  ticking_ = std::thread([this, t = ticker_] { TickLoop(t); });
}

void FFmpegProgressMonitor::Stop() {
  // The threads are moved out under the lock but joined outside it, because Report on the reader
  // thread needs mu_. A later Stop finds nothing to join.
  std::thread reader, ticking;
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    if (ticker_) ticker_->Stop();
    reader = std::move(reader_);
    ticking = std::move(ticking_);
  }
  if (ticking.joinable()) ticking.join();
  if (reader.joinable()) reader.join();
}

void FFmpegProgressMonitor::ReadLoop() {
  LineReader lines(out_);
  while (auto line = lines.Next()) {
    if (auto v = ParseProgressLine(*line)) Report(*v);
  }
}

void FFmpegProgressMonitor::TickLoop(std::shared_ptr<task::Ticker> ticker) {
  while (ticker->Wait()) {
    auto state = ProgressTick(total_, done_.load(std::memory_order_relaxed), last_time_done_);
    if (callback_) callback_(state);
  }
}

}  // namespace corvida::media
