#pragma once
// Line-by-line reading of a child's output stream.

#include <array>
#include <cstddef>
#include <optional>
#include <string>

#include "core/io.h"

namespace corvida::media {

/// The longest line kept; the rest of a longer line is read and dropped, so
/// the writer is never left blocked on a full pipe.
inline constexpr size_t kMaxLineBytes = 64 * 1024;

/// Splits a stream into lines ("\n" or "\r\n" ends a line; a last line
/// without an ending still counts). Not thread-safe.
class LineReader {
 public:
  explicit LineReader(io::Reader& r) : r_(r) {}
  /// The next line without its ending, or nullopt at the end of the stream
  /// (or on a read error, which ends the stream).
  std::optional<std::string> Next();

 private:
  io::Reader& r_;
  std::array<char, 16 * 1024> buf_{};
  size_t pos_ = 0, len_ = 0;
  bool eof_ = false;
};

}  // namespace corvida::media
