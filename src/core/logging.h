#pragma once
// Structured logging: a message plus key/value attributes with short
// lower-case keys ("err", "url", "cmd", "status"). Records go to every
// installed sink; the default sink writes text to standard error.
//
// Thread-safe. Sinks are called under the logger's lock, one record at a time.

#include <chrono>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace corvida::logging {

enum class Level { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

/// "DEBUG", "INFO", "WARN", "ERROR".
std::string_view LevelName(Level l);

struct Attr {
  std::string key;
  nlohmann::json value;

  Attr(std::string_view k, const Error& e) : key(k), value(e ? e.Text() : std::string()) {}
  Attr(std::string_view k, const char* v) : key(k), value(v ? v : "") {}
  template <typename T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, Error>)
  Attr(std::string_view k, T&& v) : key(k), value(std::forward<T>(v)) {}
};

struct Record {
  std::chrono::system_clock::time_point time;
  Level level;
  std::string message;
  std::vector<Attr> attrs;
};

/// One line of text: "2026-01-02T03:04:05.678Z INFO message key=value ...".
std::string FormatText(const Record& r);
/// One JSON object: {"time":..., "level":..., "msg":..., key: value, ...}.
std::string FormatJSON(const Record& r);

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(const Record& r) = 0;
};

/// Writes FormatText lines to standard error.
std::shared_ptr<Sink> StderrSink();

/// Replaces the sinks (an empty list silences the logger).
void SetSinks(std::vector<std::shared_ptr<Sink>> sinks);
void AddSink(std::shared_ptr<Sink> sink);
/// Records below `min` are dropped.
void SetLevel(Level min);
Level GetLevel();

void Log(Level level, std::string_view message, std::initializer_list<Attr> attrs = {});
inline void Debug(std::string_view m, std::initializer_list<Attr> a = {}) { Log(Level::kDebug, m, a); }
inline void Info(std::string_view m, std::initializer_list<Attr> a = {}) { Log(Level::kInfo, m, a); }
inline void Warn(std::string_view m, std::initializer_list<Attr> a = {}) { Log(Level::kWarn, m, a); }
inline void Error(std::string_view m, std::initializer_list<Attr> a = {}) { Log(Level::kError, m, a); }

}  // namespace corvida::logging
