#pragma once
// Streaming interfaces: media bodies and files move through these in chunks,
// never whole in memory.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace corvida::io {

/// A source of bytes. Read fills at most buf.size() bytes and returns how
/// many it wrote; 0 means end of stream. Not thread-safe.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<size_t> Read(std::span<char> buf) = 0;
};

/// A sink of bytes. Write takes all of `data` or fails.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Status Write(std::string_view data) = 0;
};

/// Drops everything written to it.
class DiscardWriter : public Writer {
 public:
  Status Write(std::string_view) override { return {}; }
};

/// Reads from a string held by the caller (tests, small documents).
class StringReader : public Reader {
 public:
  explicit StringReader(std::string_view s) : s_(s) {}
  Result<size_t> Read(std::span<char> buf) override {
    size_t n = std::min(buf.size(), s_.size());
    s_.copy(buf.data(), n);
    s_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view s_;
};

/// Copies `r` to `w` in 256 KiB chunks; returns the bytes copied.
Result<int64_t> Copy(Writer& w, Reader& r);

}  // namespace corvida::io
