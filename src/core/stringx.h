#pragma once
// Small string helpers shared by the programs.

#include <string>
#include <string_view>

namespace corvida::stringx {

/// `s` without leading and trailing ASCII white space.
inline std::string TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(kSpace) - b + 1));
}

/// `s` with the ASCII letters A-Z in lower case (other bytes as they are).
inline std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace corvida::stringx
