#pragma once
#include <functional>

namespace corvida::platform {

/// Routes SIGINT and SIGTERM to `fn`, run on a thread of its own. Call before
/// starting other threads: the signals are blocked in every thread created after.
void OnTerminationSignal(std::function<void()> fn);

}  // namespace corvida::platform
