/*
 * Steps through bytes by code point. Count and Prefix both advance by SequenceLength, so they
 * agree on character boundaries, and its result is at least 1, so their loops end.
 */
#include "utils/utf8.h"

namespace corvida::utils::utf8 {

// `i` must be below s.size(), since that byte is read unchecked.
size_t SequenceLength(std::string_view s, size_t i) {
  const auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b = at(i);
  if (b < 0x80) return 1;
  size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    if (b == 0xE0) lo = 0xA0;  // overlong
    if (b == 0xED) hi = 0x9F;  // surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    if (b == 0xF0) lo = 0x90;  // overlong
    if (b == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 1;
  }
  // A lone 0xC3 has need 1 and size 1, so 0 + 1 >= 1 and it counts as one byte.
  if (i + need >= s.size()) return 1;  // truncated sequence
  if (at(i + 1) < lo || at(i + 1) > hi) return 1;
  for (size_t k = 2; k <= need; ++k) {
    if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 1;
  }
  return need + 1;
}

size_t Count(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += SequenceLength(s, i)) ++n;
  return n;
}

std::string_view Prefix(std::string_view s, size_t n) {
  size_t i = 0;
  for (; i < s.size() && n > 0; --n) i += SequenceLength(s, i);
  return s.substr(0, i);
}

}  // namespace corvida::utils::utf8
