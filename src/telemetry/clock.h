#pragma once
// Time texts of reports.

#include <chrono>
#include <string>

namespace corvida::telemetry {

/// "2006-01-02T15:04:05.000Z".
std::string UTCTimestamp(std::chrono::system_clock::time_point t);
/// RFC 3339 in local time with its offset ("2006-01-02T15:04:05+08:00").
std::string LocalRFC3339(std::chrono::system_clock::time_point t);
/// The local date, "2006-01-02".
std::string LocalDate(std::chrono::system_clock::time_point t);

}  // namespace corvida::telemetry
