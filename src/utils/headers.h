#pragma once
// Conversion of plain string maps into header sets.

#include <map>
#include <string>

#include "core/header.h"

namespace corvida::utils {

/// A header set with one value per key, each key in canonical form
/// ("user-agent" → "User-Agent"). Keys that differ only in case end up as one
/// header holding the value of the last of them in map order.
Header Map2Headers(const std::map<std::string, std::string>& values);

}  // namespace corvida::utils
