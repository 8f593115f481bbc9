#pragma once
#include <string>

namespace corvida::platform {

/// The calling thread's stack as text, one frame a line (best effort).
std::string CurrentStack();

/// Writes the calling thread's stack to the open file `fd`, one symbolised
/// frame a line. Async-signal-safe once PrepareStackWriter has run.
void WriteStack(int fd);
/// Loads what WriteStack needs (the unwinder), so that a later call inside a
/// signal handler allocates nothing. Call once at start.
void PrepareStackWriter();

}  // namespace corvida::platform
