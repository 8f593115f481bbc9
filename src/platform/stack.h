#pragma once
#include <string>

namespace corvida::platform {

/// The calling thread's stack as text, one frame a line (best effort).
std::string CurrentStack();

}  // namespace corvida::platform
