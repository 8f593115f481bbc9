/*
 * Each signal cancels every registered Scope's context, or exits with 130 when none is registered;
 * a Scope adds and removes its canceler under one shared mutex.
 */
#include "apps/cli/interrupt.h"

#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/signals.h"

namespace corvida::cli::interrupt {
namespace {

struct Active {
  std::mutex mu;
  std::vector<Canceler> scopes;  // guarded by mu
};
// Never freed, so a signal during process exit still finds a live mutex and list.
Active& State() {
  static auto* s = new Active();
  return *s;
}

}  // namespace

void Install() {
  platform::OnTerminationSignal([] {
    auto& s = State();
    std::lock_guard lock(s.mu);
    if (s.scopes.empty()) std::_Exit(130);
    for (const auto& c : s.scopes) c.Cancel();
  });
}

Scope::Scope(const Context& parent) {
  std::tie(ctx_, cancel_) = Context::WithCancel(parent);
  auto& s = State();
  std::lock_guard lock(s.mu);
  s.scopes.push_back(cancel_);
}

Scope::~Scope() {
  auto& s = State();
  std::lock_guard lock(s.mu);
  // The last scope registered is the one leaving: scopes nest.
  if (!s.scopes.empty()) s.scopes.pop_back();
  cancel_.Cancel();
}

}  // namespace corvida::cli::interrupt
