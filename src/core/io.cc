#include "core/io.h"

#include <vector>

namespace corvida::io {

Result<int64_t> Copy(Writer& w, Reader& r) {
  std::vector<char> buf(256 * 1024);
  int64_t total = 0;
  for (;;) {
    auto n = r.Read(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return total;
    if (auto s = w.Write(std::string_view(buf.data(), *n)); !s) return Fail(s.error());
    total += static_cast<int64_t>(*n);
  }
}

}  // namespace corvida::io
