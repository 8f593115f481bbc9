// Edge coverage for AFL++ from GCC's -fsanitize-coverage=trace-pc, for
// builds where AFL's own GCC plugin cannot be loaded: every basic block
// calls this hook, which records the (previous block, this block) pair in
// AFL's coverage map as AFL's classic instrumentation does.
#include <cstdint>

extern "C" uint8_t* __afl_area_ptr;  // afl-compiler-rt.o: the shared map, 64 KiB

namespace {
thread_local uintptr_t prev_block;
}

extern "C" __attribute__((no_sanitize_coverage, no_sanitize("address", "undefined"))) void
__sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  const uintptr_t block = (pc ^ (pc >> 16)) & 0xffff;
  __afl_area_ptr[block ^ prev_block]++;
  prev_block = block >> 1;
}
