#include "core/jsonx.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace corvida::jsonx::detail {

void Die(std::string_view prefix, std::string_view error) {
  fmt::print(stderr, "{}{}\n", prefix, error);
  std::fflush(stderr);
  std::abort();
}

}  // namespace corvida::jsonx::detail
