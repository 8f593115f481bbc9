#include "platform/stack.h"

#include <execinfo.h>

#include <cstdlib>

namespace corvida::platform {

std::string CurrentStack() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  if (!names) return {};
  std::string out;
  for (int i = 1; i < n; ++i) {  // skip this function
    out += names[i];
    out += '\n';
  }
  std::free(names);
  return out;
}

}  // namespace corvida::platform
