#include "platform/signals.h"

#include <signal.h>

#include <thread>

namespace corvida::platform {

void OnTerminationSignal(std::function<void()> fn) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A write to a closed socket must fail with EPIPE, not end the program.
  signal(SIGPIPE, SIG_IGN);
  std::thread([set, fn = std::move(fn)] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) == 0) fn();
    }
  }).detach();
}

}  // namespace corvida::platform
