// "Range" header values of the file route against a file size taken from
// the first eight bytes of the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "shell/file_route.h"

namespace shell = corvida::shell;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8 || size > 8 * 1024) return 0;
  uint64_t raw = 0;
  std::memcpy(&raw, data, sizeof raw);
  // Sizes are small most of the time so that ranges overlap the file.
  const int64_t file_size = (raw >> 63) ? static_cast<int64_t>(raw & INT64_MAX) : static_cast<int64_t>(raw % 4096);
  const std::string_view header(reinterpret_cast<const char*>(data + 8), size - 8);

  std::vector<shell::ByteRange> ranges;
  const shell::RangeParse parsed = shell::ParseRanges(header, file_size, ranges);
  if (parsed == shell::RangeParse::kNoOverlap && !ranges.empty()) std::abort();
  if (parsed == shell::RangeParse::kOk) {
    for (const auto& r : ranges) {
      // Every range answered lies inside the file and is not empty.
      if (r.start < 0 || r.length <= 0 || r.start > file_size - r.length) std::abort();
    }
  }
  return 0;
}
