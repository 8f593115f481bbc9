#pragma once
// Pieces every workflow shares: the task event record, the done signal and
// reply checking.

#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/records/types.h"
#include "core/stringx.h"
#include "ipc/envelope.h"

namespace corvida::cli::workflow {

/// A task event's payload, or nullopt when it does not decode.
std::optional<corvida::types::JSStreamResp> DecodeStreamEvent(const nlohmann::json& payload);

/// Closed once; waits end when it is closed or when another context ends.
class DoneSignal {
 public:
  DoneSignal() { std::tie(ctx_, close_) = Context::WithCancel(Context::Background()); }
  void Close() const { close_.Cancel(); }
  bool Closed() const { return ctx_.Done(); }
  /// Waits until closed or `other` ends; true when closed.
  bool WaitOr(const Context& other) const;
  enum class End { kClosed, kInterrupted, kDisconnected };
  /// Waits until closed, `interrupt` ends, or `connection` (the desktop
  /// program's link, which ends when that program goes away) ends.
  End WaitWork(const Context& interrupt, const Context& connection) const;
  /// Waits until closed or `d` passes; true when closed.
  bool WaitFor(Clock::duration d) const { return ctx_.WaitFor(d); }

 private:
  Context ctx_;
  Canceler close_;
};

/// The reply's error (clierr::ParseIPCResponseError) or the send error.
Error CheckReply(const Result<ipc::Envelope>& reply);

using stringx::TrimSpace;

}  // namespace corvida::cli::workflow
