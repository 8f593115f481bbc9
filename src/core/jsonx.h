#pragma once
// JSON encoding and decoding of values that are built into the program or
// produced by it, where a failure is a programming fault: it stops the
// program instead of returning an error.

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

namespace corvida::jsonx {

/// Deepest nesting of arrays and objects accepted from outside input (sockets,
/// files, child processes, HTTP answers). Values nested deeper are refused
/// before they are built: copying or comparing them recurses once per level.
inline constexpr int kMaxOutsideDepth = 64;

/// Parses JSON text that came from outside the program. Throws
/// nlohmann::json::parse_error on malformed text, and on nesting deeper than
/// `max_depth` (message "JSON nested deeper than <n> levels").
nlohmann::json ParseOutside(std::string_view text, int max_depth = kMaxOutsideDepth);
/// ParseOutside for callers that only need to know whether the text is
/// usable: nullopt instead of the exception.
std::optional<nlohmann::json> TryParseOutside(std::string_view text);

namespace detail {
/// Prints `prefix` + `error` to standard error and aborts.
[[noreturn]] void Die(std::string_view prefix, std::string_view error);
}  // namespace detail

/// The compact JSON text of `value` (anything nlohmann::json can hold).
/// Invalid UTF-8 in strings is replaced by U+FFFD. Any other failure prints
/// "jsonx.MustMarshal failed: <error>" and aborts.
template <typename T>
std::string MustMarshal(const T& value) {
  try {
    constexpr auto kReplace = nlohmann::json::error_handler_t::replace;
    if constexpr (std::is_same_v<T, nlohmann::json>) {
      return value.dump(-1, ' ', false, kReplace);
    } else {
      return nlohmann::json(value).dump(-1, ' ', false, kReplace);
    }
  } catch (const std::exception& e) {
    detail::Die("jsonx.MustMarshal failed: ", e.what());
  }
}

/// Decodes the JSON text `bytes` into `target` (through its from_json). A
/// parse or conversion failure prints "jsonx.MustUnmarshal failed: <error>"
/// and aborts.
template <typename T>
void MustUnmarshal(std::string_view bytes, T& target) {
  try {
    if constexpr (std::is_same_v<T, nlohmann::json>) {
      target = nlohmann::json::parse(bytes);
    } else {
      nlohmann::json::parse(bytes).get_to(target);
    }
  } catch (const std::exception& e) {
    detail::Die("jsonx.MustUnmarshal failed: ", e.what());
  }
}

}  // namespace corvida::jsonx
