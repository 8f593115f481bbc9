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

void WriteStack(int fd) {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  if (n > 1) ::backtrace_symbols_fd(frames + 1, n - 1, fd);  // skip this function
}

void PrepareStackWriter() {
  // The first backtrace() loads libgcc's unwinder (which allocates).
  void* frames[2];
  (void)::backtrace(frames, 2);
}

}  // namespace corvida::platform
