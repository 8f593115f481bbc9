#pragma once
// One message of the companion protocol and the request/response views of it.

#include <cstddef>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace corvida::ipc {

/// Largest JSON text of one frame, and of one serialised payload.
inline constexpr size_t kMaxMessageSize = 1u << 20;

const Error& ErrEmptyEvent();        ///< "native: event name must not be empty"
const Error& ErrMessageTooLarge();   ///< "native: message exceeds maximum size"
const Error& ErrTransportClosed();   ///< "native: transport closed"

/// The wire record. A request has a requestId and reply=false, a one-way
/// event has neither, a reply has reply=true and the request's id.
struct Envelope {
  std::string Event;
  bool Reply = false;
  std::string RequestID;
  std::string Code;
  nlohmann::json Payload;  ///< null when there is none

  /// The JSON text: keys in the order event, reply, requestId, code, payload;
  /// requestId and code left out when empty.
  std::string Encode() const;
  /// Reads a JSON text. Keys match without regard to letter case; unknown
  /// keys are ignored; a key of the wrong type is an error, and so is
  /// nesting deeper than jsonx::kMaxOutsideDepth.
  static Result<Envelope> Decode(std::string_view text);
};

/// An envelope to send. Fails with ErrEmptyEvent or ErrMessageTooLarge (the
/// payload's JSON text over kMaxMessageSize).
Result<Envelope> NewEventEnvelope(std::string event, std::string request_id, nlohmann::json payload, bool reply);

/// What a handler receives.
struct Request {
  std::string Event;
  std::string RequestID;
  nlohmann::json Payload;
};
/// Takes the envelope's fields (the payload is moved, never copied).
Request NewRequest(Envelope env);

/// What a handler returns. An empty code is sent as "OK".
struct Response {
  std::string Code;
  nlohmann::json Payload;

  /// The reply envelope for `req`; ErrMessageTooLarge when the payload is too big.
  Result<Envelope> ToEnvelope(const Request* req) const;
};

}  // namespace corvida::ipc
