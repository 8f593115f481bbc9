/*
 * Filters log records by level and passes those that remain to each installed sink, through one
 * process-wide Logger. Its mutex guards the level and the sink list and stays held while sinks
 * write, so a sink must not call Log, SetLevel or the other functions here that lock it. The
 * formatters take no lock and read just the Record they are given, which lets a sink call them
 * from Write.
 */
#include "core/logging.h"

#include <cstdio>
#include <mutex>

#include <fmt/chrono.h>

namespace corvida::logging {
namespace {

struct Logger {
  std::mutex mu;
  Level level = Level::kInfo;
  std::vector<std::shared_ptr<Sink>> sinks{StderrSink()};
};

Logger& Get() {
  static Logger* l = new Logger();  // never destroyed: logging stays valid during exit
  return *l;
}

class StderrSinkImpl : public Sink {
 public:
  void Write(const Record& r) override {
    std::string line = FormatText(r);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
};

std::string FormatTime(std::chrono::system_clock::time_point t) {
  // The cast sets the printed precision: %S shows the fraction the duration can hold, so
  // milliseconds give three digits.
  auto ms = std::chrono::time_point_cast<std::chrono::milliseconds>(t);
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", ms);
}

}  // namespace

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  return "INFO";
}

std::string FormatText(const Record& r) {
  std::string s = fmt::format("{} {} {}", FormatTime(r.time), LevelName(r.level), r.message);
  for (const auto& a : r.attrs) {
    s += ' ';
    s += a.key;
    s += '=';
    if (a.value.is_string()) {
      const auto& v = a.value.get_ref<const std::string&>();
      // An empty value is quoted too, giving key="" instead of a bare key=. For example, a b
      // becomes "a b", while ab stays as it is.
      bool quote = v.empty() || v.find_first_of(" \t\n\"=") != std::string::npos;
      s += quote ? nlohmann::json(v).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) : v;
    } else {
      s += a.value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
  }
  return s;
}

std::string FormatJSON(const Record& r) {
  nlohmann::ordered_json j;
  j["time"] = FormatTime(r.time);
  j["level"] = LevelName(r.level);
  j["msg"] = r.message;
  // A repeated key keeps its first position and takes the last value, whereas FormatText prints
  // both.
  for (const auto& a : r.attrs) j[a.key] = a.value;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::shared_ptr<Sink> StderrSink() {
  static auto& s = *new std::shared_ptr<StderrSinkImpl>(std::make_shared<StderrSinkImpl>());  // never destroyed
  return s;
}

void SetSinks(std::vector<std::shared_ptr<Sink>> sinks) {
  auto& l = Get();
  std::lock_guard lk(l.mu);
  // Old sinks last referenced here are destroyed under the lock, so their destructors must not
  // log.
  l.sinks = std::move(sinks);
}

void AddSink(std::shared_ptr<Sink> sink) {
  auto& l = Get();
  std::lock_guard lk(l.mu);
  l.sinks.push_back(std::move(sink));
}

void SetLevel(Level min) {
  auto& l = Get();
  std::lock_guard lk(l.mu);
  l.level = min;
}

Level GetLevel() {
  auto& l = Get();
  std::lock_guard lk(l.mu);
  return l.level;
}

void Log(Level level, std::string_view message, std::initializer_list<Attr> attrs) {
  auto& l = Get();
  std::lock_guard lk(l.mu);
  // Tested before the Record is built, so a dropped message is not copied.
  if (static_cast<int>(level) < static_cast<int>(l.level) || l.sinks.empty()) return;
  Record r{std::chrono::system_clock::now(), level, std::string(message), std::vector<Attr>(attrs)};
  for (auto& s : l.sinks) s->Write(r);
}

}  // namespace corvida::logging
