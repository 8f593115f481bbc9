#pragma once
// Ctrl+C and SIGTERM for the command-line client: while a workflow waits
// under an interrupt context, the signals end that context instead of the
// process; at any other time they end the process.

#include "core/context.h"

namespace corvida::cli::interrupt {

/// Routes the signals. Call once at the start of main, before any thread.
void Install();

/// Holds an interrupt context; the signals end the process again when it goes.
class Scope {
 public:
  explicit Scope(const Context& parent);
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
  const Context& ctx() const { return ctx_; }

 private:
  Context ctx_;
  Canceler cancel_;
};

}  // namespace corvida::cli::interrupt
