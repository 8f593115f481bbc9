#pragma once
// UTF-8 walking for the naming helpers: lengths and cuts are counted in code
// points and a cut never splits a multi-byte sequence.
//
// A byte that does not start a valid sequence counts as one code point of its
// own and is kept as it is, so malformed names survive unchanged.

#include <cstddef>
#include <string_view>

namespace corvida::utils::utf8 {

/// Byte length of the code point starting at `s[i]` (1 for an invalid byte).
size_t SequenceLength(std::string_view s, size_t i);

/// Number of code points in `s`.
size_t Count(std::string_view s);

/// The first `n` code points of `s` (all of `s` when it has fewer).
std::string_view Prefix(std::string_view s, size_t n);

}  // namespace corvida::utils::utf8
