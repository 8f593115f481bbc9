/*
 * Cuts a byte stream into lines by scanning a buffer for newlines, refilling it when used up and
 * carrying a line's pieces across refills.
 */
#include "media/ffmpeg/line_reader.h"

#include <cstring>
#include <span>

namespace corvida::media {

std::optional<std::string> LineReader::Next() {
  std::string line;
  bool any = false;
  for (;;) {
    if (pos_ == len_) {
      if (eof_) break;
      auto n = r_.Read(std::span<char>(buf_.data(), buf_.size()));
      if (!n || *n == 0) {
        eof_ = true;
        break;
      }
      pos_ = 0;
      len_ = *n;
    }
    any = true;
    const char* start = buf_.data() + pos_;
    const void* nl = std::memchr(start, '\n', len_ - pos_);
    size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - start) : len_ - pos_;
    if (line.size() < kMaxLineBytes) line.append(start, std::min(take, kMaxLineBytes - line.size()));
    pos_ += take;
    if (nl) {
      ++pos_;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
  }
  // Bytes after the last newline form a final line: for "a\nb" the calls give "a", "b", then
  // nullopt.
  if (!any) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace corvida::media
