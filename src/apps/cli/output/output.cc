#include "apps/cli/output/output.h"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "platform/terminal.h"

namespace corvida::cli::output {
namespace {

// Code points of UTF-8 text: every byte that does not continue a sequence.
size_t CodePoints(std::string_view s) {
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Byte offset of the first `n` code points.
size_t PrefixBytes(std::string_view s, size_t n) {
  size_t seen = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (seen == n) return i;
      ++seen;
    }
  }
  return s.size();
}

}  // namespace

void PrintJSON(const nlohmann::json& value) {
  std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string formatBytes(int64_t n) {
  if (n < 0) n = 0;
  if (n < 1024) return fmt::format("{} B", n);
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB", "PB"};
  double v = static_cast<double>(n) / 1024;
  size_t unit = 0;
  while (v >= 1024 && unit + 1 < std::size(kUnits)) {
    v /= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}", v, kUnits[unit]);
}

std::string formatSpeed(int64_t n) { return formatBytes(n) + "/s"; }

std::string normalizeTitle(std::string_view text, size_t width) {
  size_t len = CodePoints(text);
  if (len > width) {
    if (width > 3) return std::string(text.substr(0, PrefixBytes(text, width - 3))) + "...";
    return std::string(text.substr(0, PrefixBytes(text, width)));
  }
  return std::string(text) + std::string(width - len, ' ');
}

std::string formatTaskHeader(std::string_view label, std::string_view status) {
  std::string h(label);
  if (!status.empty()) {
    if (!h.empty()) h += ' ';
    h += status;
  }
  return normalizeTitle(h, 24);
}

std::string formatProgressLine(std::string_view header, int percent) {
  percent = std::clamp(percent, 0, 100);
  int filled = percent * 20 / 100;
  return fmt::format("{} [{}{}] {:3d}%", header, std::string(static_cast<size_t>(filled), '='),
                     std::string(static_cast<size_t>(20 - filled), '-'), percent);
}

std::string formatStatsLine(std::string_view header, int64_t bytes, int64_t speed) {
  return fmt::format("{} {} {}", header, formatBytes(bytes), formatSpeed(speed));
}

std::string formatCompletedLine(std::string_view header, std::string_view output_path) {
  if (output_path.empty()) return std::string(header);
  return fmt::format("{} {}", header, std::filesystem::path(output_path).filename().string());
}

bool MultiProgressReporter::DefaultInteractive() { return platform::StderrIsTerminal(); }

MultiProgressReporter::MultiProgressReporter(std::FILE* out, bool interactive) : out_(out), interactive_(interactive) {}

void MultiProgressReporter::StartTask(const std::string& id, const std::string& label, const std::string& status) {
  std::lock_guard lock(mu_);
  if (id.empty() || tasks_.contains(id)) return;
  started_ = true;
  tasks_[id] = Task{label, status, "", 0, 0, 0, false};
  order_.push_back(id);
  Redraw();
}

void MultiProgressReporter::UpdateTask(const std::string& id, int percent) {
  std::lock_guard lock(mu_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return;
  it->second.has_total = true;
  percent = std::clamp(percent, 0, 100);
  if (percent > it->second.percent) {
    it->second.percent = percent;
    Redraw();
  }
}

void MultiProgressReporter::UpdateTaskBytes(const std::string& id, int64_t bytes, int64_t speed) {
  std::lock_guard lock(mu_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return;
  it->second.has_total = false;
  it->second.done_bytes = std::max<int64_t>(bytes, 0);
  it->second.speed = std::max<int64_t>(speed, 0);
  Redraw();
}

void MultiProgressReporter::UpdateStatus(const std::string& id, const std::string& status) {
  std::lock_guard lock(mu_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return;
  if (!status.empty()) it->second.status = status;
  Redraw();
}

void MultiProgressReporter::UpdateOutputPath(const std::string& id, const std::string& path) {
  std::lock_guard lock(mu_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return;
  if (!path.empty()) it->second.output_path = path;
  Redraw();
}

void MultiProgressReporter::StopTask(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return;
  Task& t = it->second;
  if (!t.has_total) t.speed = 0;
  if (t.has_total && t.percent < 100) t.percent = 100;
  Redraw();
}

void MultiProgressReporter::StopAll() {
  std::lock_guard lock(mu_);
  for (auto& [id, t] : tasks_) {
    if (!t.has_total) t.speed = 0;
    if (t.has_total && t.percent < 100) t.percent = 100;
  }
  Redraw();
  if (interactive_ && drawn_ > 0) {
    // Clear the block: the result lines on standard output replace it.
    std::string clear = fmt::format("\x1b[{}F\x1b[J", drawn_);
    std::fwrite(clear.data(), 1, clear.size(), out_);
    std::fflush(out_);
  }
  drawn_ = 0;
  started_ = false;
}

std::vector<std::string> MultiProgressReporter::Lines() const {
  std::lock_guard lock(mu_);
  return LinesLocked();
}

std::vector<std::string> MultiProgressReporter::LinesLocked() const {
  std::vector<std::string> lines;
  for (const auto& id : order_) {
    const Task& t = tasks_.at(id);
    std::string header = formatTaskHeader(t.media_type, t.status);
    if (t.status == "completed") {
      lines.push_back(formatCompletedLine(header, t.output_path));
    } else if (t.has_total) {
      lines.push_back(formatProgressLine(header, t.percent));
    } else {
      lines.push_back(formatStatsLine(header, t.done_bytes, t.speed));
    }
  }
  return lines;
}

void MultiProgressReporter::Redraw() {
  if (!started_ || !interactive_) return;
  std::string frame;
  if (drawn_ > 0) frame += fmt::format("\x1b[{}F", drawn_);  // to the first line of the block
  for (const auto& line : LinesLocked()) {
    frame += line;
    frame += "\x1b[K\n";  // erase what a longer previous line left
  }
  frame += "\x1b[J";
  drawn_ = order_.size();
  std::fwrite(frame.data(), 1, frame.size(), out_);
  std::fflush(out_);
}

}  // namespace corvida::cli::output
