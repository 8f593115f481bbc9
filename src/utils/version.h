#pragma once
// Dotted version numbers ("1.10.0") compared piece by piece.

#include <string_view>

namespace corvida::utils {

/// 1 when `a` is the later version, -1 when `b` is, 0 when they are equal.
/// Both are split at "."; pieces are compared as decimal integers from the
/// left, and a missing or non-numeric piece counts as 0 ("1.0" == "1",
/// "1.x" == "1.0", "1.10.0" > "1.9"). Thread-safe.
int VersionCompare(std::string_view a, std::string_view b);

}  // namespace corvida::utils
