/*
 * Turns several possible endings into a single wait: a context derived from one of them is also
 * cancelled by the others, and the caller then learns which one it was.
 */
#include "apps/cli/workflow/common.h"

#include "apps/cli/clierr/errors.h"

namespace corvida::cli::workflow {

std::optional<corvida::types::JSStreamResp> DecodeStreamEvent(const nlohmann::json& payload) {
  try {
    if (!payload.is_object()) return std::nullopt;
    return payload.get<corvida::types::JSStreamResp>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool DoneSignal::WaitOr(const Context& other) const {
  auto [wait, wake] = Context::WithCancel(other);
  auto reg = ctx_.OnDone([wake] { wake.Cancel(); });
  wait.Wait();
  // The signal itself decides, so a close that coincides with the end of `other` still counts as
  // closed.
  return ctx_.Done();
}

DoneSignal::End DoneSignal::WaitWork(const Context& interrupt, const Context& connection) const {
  auto [wait, wake] = Context::WithCancel(interrupt);
  auto closed = ctx_.OnDone([wake] { wake.Cancel(); });
  auto lost = connection.OnDone([wake] { wake.Cancel(); });
  wait.Wait();
  if (ctx_.Done()) return End::kClosed;
  return interrupt.Done() ? End::kInterrupted : End::kDisconnected;
}

Error CheckReply(const Result<ipc::Envelope>& reply) {
  // A failed send has no envelope to parse.
  if (!reply) return reply.error();
  return clierr::ParseIPCResponseError(&*reply);
}

}  // namespace corvida::cli::workflow
