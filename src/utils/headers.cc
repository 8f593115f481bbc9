/*
 * Fills a header set from a string map, one Set per entry.
 */
#include "utils/headers.h"

namespace corvida::utils {

Header Map2Headers(const std::map<std::string, std::string>& values) {
  Header h;
  for (const auto& [key, value] : values) h.Set(key, value);
  return h;
}

}  // namespace corvida::utils
