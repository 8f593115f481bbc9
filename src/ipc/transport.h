#pragma once
// Framing of envelopes over one connection: a 4-byte little-endian length,
// then that many bytes of JSON.

#include <memory>
#include <mutex>
#include <shared_mutex>

#include "core/context.h"
#include "ipc/envelope.h"
#include "platform/socket.h"

namespace corvida::ipc {

/// One byte stream carrying frames. Reads and writes may run concurrently;
/// each takes its own lock so that a frame is never interleaved with another.
class Transport {
 public:
  explicit Transport(std::shared_ptr<platform::LocalConn> conn) : conn_(std::move(conn)) {}

  /// Reads one frame. The context is consulted before the read starts; a
  /// blocked read ends when the transport is closed. A clean end of stream
  /// before the frame is platform::ErrEndOfStream() unchanged; a zero or
  /// oversize length, a truncated frame or bad JSON is an error after which
  /// the stream is unusable.
  Result<Envelope> ReadEnvelope(const Context& ctx);
  /// Writes one whole frame; ErrMessageTooLarge over kMaxMessageSize.
  Status WriteEnvelope(const Context& ctx, const Envelope& env);
  /// Writes one frame whose JSON text is `body` (an encoded envelope).
  Status WriteFrame(const Context& ctx, std::string_view body);
  /// Closes the connection (idempotent): blocked reads return.
  Status Close();
  bool Closed() const;

 private:
  std::shared_ptr<platform::LocalConn> conn_;
  std::mutex read_mu_;
  std::mutex write_mu_;
  mutable std::shared_mutex closed_mu_;
  bool closed_ = false;  // guarded by closed_mu_
};

std::shared_ptr<Transport> NewTransport(std::shared_ptr<platform::LocalConn> conn);

}  // namespace corvida::ipc
