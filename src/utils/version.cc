/*
 * Compares versions by splitting both strings and letting the first unequal pair of numbers
 * decide. The pieces are views into the arguments, so no text is copied.
 */
#include "utils/version.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <vector>

namespace corvida::utils {
namespace {

std::vector<std::string_view> Split(std::string_view s) {
  std::vector<std::string_view> out;
  for (size_t start = 0;;) {
    const size_t dot = s.find('.', start);
    // "1." gives "1" and "", and an empty string gives one empty piece.
    out.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

// A piece as a signed decimal integer; anything else (empty, other
// characters, out of range) is 0.
int64_t PieceValue(std::string_view piece) {
  if (piece.starts_with('+')) {
    piece.remove_prefix(1);
    // from_chars accepts "-" but not "+", hence the manual strip; without this test "+-5" would
    // read as -5.
    if (piece.starts_with('-')) return 0;
  }
  if (piece.empty()) return 0;
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
  // Parsing must consume the whole piece: "1rc" stops at "r" and yields 0.
  if (ec != std::errc() || end != piece.data() + piece.size()) return 0;
  return v;
}

}  // namespace

int VersionCompare(std::string_view a, std::string_view b) {
  const std::vector<std::string_view> pa = Split(a);
  const std::vector<std::string_view> pb = Split(b);
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    const int64_t x = i < pa.size() ? PieceValue(pa[i]) : 0;
    const int64_t y = i < pb.size() ? PieceValue(pb[i]) : 0;
    if (x > y) return 1;
    if (x < y) return -1;
  }
  return 0;
}

}  // namespace corvida::utils
