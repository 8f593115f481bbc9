#include "telemetry/crash_report.h"

#include <charconv>
#include <fstream>

#include <fmt/format.h>

#include "core/logging.h"
#include "platform/paths.h"
#include "telemetry/clock.h"

namespace corvida::telemetry {
namespace {

constexpr size_t kMaxReport = 256 * 1024;

template <typename T>
bool ParseNumber(std::string_view s, T& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

std::optional<CrashReport> ParseCrashReport(std::string_view text) {
  CrashReport r;
  bool have_signal = false;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.starts_with("signal ")) {
      line.remove_prefix(7);
      const size_t sp = line.find(' ');
      have_signal = ParseNumber(line.substr(0, sp), r.Signal);
      if (sp != std::string_view::npos) r.SignalName = std::string(line.substr(sp + 1));
    } else if (line.starts_with("time ")) {
      (void)ParseNumber(line.substr(5), r.Time);
    } else if (line == "stack:") {
      r.Stack = std::string(text);
      break;
    }
  }
  if (!have_signal) return std::nullopt;
  if (r.SignalName.empty()) r.SignalName = fmt::format("signal {}", r.Signal);
  return r;
}

SentryEvent CrashEvent(const CrashReport& report) {
  SentryEvent e;
  e.Level = "fatal";
  e.Message = fmt::format("fatal signal {} ({})", report.Signal, report.SignalName);
  e.Exceptions.push_back({report.SignalName, e.Message});
  e.Extra["stack"] = report.Stack;
  if (report.Time > 0) {
    e.Extra["crashed_at"] = UTCTimestamp(std::chrono::system_clock::time_point(std::chrono::seconds(report.Time)));
  }
  return e;
}

std::filesystem::path DefaultCrashFile() { return platform::ConfigDir() / "crash-report"; }

bool SendPendingCrashReport(const std::filesystem::path& crash_file,
                            const std::function<void(const SentryEvent&)>& capture) {
  std::ifstream in(crash_file, std::ios::binary);
  if (!in) return false;
  std::string text(kMaxReport, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  in.close();
  std::error_code ec;
  std::filesystem::remove(crash_file, ec);
  if (ec) logging::Warn("crash report not removed", {{"path", crash_file.string()}, {"err", ec.message()}});
  auto report = ParseCrashReport(text);
  if (!report) {
    logging::Warn("unreadable crash report dropped", {{"path", crash_file.string()}});
    return false;
  }
  logging::Info("sending the report of the last crash", {{"signal", report->SignalName}});
  capture(CrashEvent(*report));
  return true;
}

}  // namespace corvida::telemetry
