#pragma once
// Fatal faults: the report the signal handler leaves behind is sent to the
// crash reporter at the next start.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/telemetry.h"

namespace corvida::telemetry {

/// What the signal handler wrote (platform/fatal_signals.h).
struct CrashReport {
  int Signal = 0;
  std::string SignalName;  ///< "SIGSEGV", ...
  int64_t Time = 0;        ///< Unix seconds
  std::string Stack;       ///< one frame a line
};

/// Reads the handler's text; nothing when it has no "signal" line.
std::optional<CrashReport> ParseCrashReport(std::string_view text);

/// The crash report as an event: level "fatal", the signal as its exception,
/// the stack and the time of the fault as extra data.
SentryEvent CrashEvent(const CrashReport& report);

/// The crash file of this program ("crash-report" in the configuration folder).
std::filesystem::path DefaultCrashFile();

/// Sends the report a previous run left in `crash_file` (at most 256 KiB are
/// read) through `capture` and removes the file. True when a report was sent.
bool SendPendingCrashReport(const std::filesystem::path& crash_file,
                            const std::function<void(const SentryEvent&)>& capture);

}  // namespace corvida::telemetry
