#include "core/jsonx.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace corvida::jsonx {

nlohmann::json ParseOutside(std::string_view text, int max_depth) {
  // The callback sees every container start with its depth (0 = top level)
  // before the parser descends, so a deep value never gets built.
  auto bound = [max_depth](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
    if ((event == nlohmann::json::parse_event_t::object_start ||
         event == nlohmann::json::parse_event_t::array_start) &&
        depth >= max_depth) {
      throw nlohmann::json::parse_error::create(
          101, 0, fmt::format("JSON nested deeper than {} levels", max_depth), nullptr);
    }
    return true;
  };
  return nlohmann::json::parse(text, bound);
}

std::optional<nlohmann::json> TryParseOutside(std::string_view text) {
  try {
    return ParseOutside(text);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace corvida::jsonx

namespace corvida::jsonx::detail {

void Die(std::string_view prefix, std::string_view error) {
  fmt::print(stderr, "{}{}\n", prefix, error);
  std::fflush(stderr);
  std::abort();
}

}  // namespace corvida::jsonx::detail
