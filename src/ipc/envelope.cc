#include "ipc/envelope.h"

#include <algorithm>
#include <cctype>

#include "core/jsonx.h"
#include "core/stringx.h"

namespace corvida::ipc {
namespace {

const Error& Sentinel(const char* text) {
  // Never destroyed: handler threads may still compare against it at exit.
  return *new Error(Error::New(text));
}

Error TypeError(std::string_view key, const nlohmann::json& v, std::string_view want) {
  return Error::Format("json: cannot unmarshal {} into Envelope field {} of type {}", v.type_name(), key, want);
}

}  // namespace

const Error& ErrEmptyEvent() {
  static const Error& e = Sentinel("native: event name must not be empty");
  return e;
}
const Error& ErrMessageTooLarge() {
  static const Error& e = Sentinel("native: message exceeds maximum size");
  return e;
}
const Error& ErrTransportClosed() {
  static const Error& e = Sentinel("native: transport closed");
  return e;
}

std::string Envelope::Encode() const {
  std::string out = "{\"event\":";
  out += nlohmann::json(Event).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  out += Reply ? ",\"reply\":true" : ",\"reply\":false";
  if (!RequestID.empty()) {
    out += ",\"requestId\":";
    out += nlohmann::json(RequestID).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  if (!Code.empty()) {
    out += ",\"code\":";
    out += nlohmann::json(Code).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  out += ",\"payload\":";
  out += Payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  out += '}';
  return out;
}

Result<Envelope> Envelope::Decode(std::string_view text) {
  nlohmann::json doc;
  try {
    doc = jsonx::ParseOutside(text);
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error::Format("invalid JSON text: {}", e.what()));
  }
  Envelope env;
  if (doc.is_null()) return env;
  if (!doc.is_object()) return Fail(Error::Format("json: cannot unmarshal {} into Envelope", doc.type_name()));
  for (auto& [key, value] : doc.items()) {
    std::string k = stringx::AsciiLower(key);
    // A null leaves the field as it is, like an absent key.
    if (value.is_null() && k != "payload") continue;
    if (k == "event" || k == "requestid" || k == "code") {
      if (!value.is_string()) return Fail(TypeError(key, value, "string"));
      std::string& field = k == "event" ? env.Event : k == "code" ? env.Code : env.RequestID;
      field = value.get<std::string>();
    } else if (k == "reply") {
      if (!value.is_boolean()) return Fail(TypeError(key, value, "bool"));
      env.Reply = value.get<bool>();
    } else if (k == "payload") {
      env.Payload = std::move(value);
    }
  }
  return env;
}

Result<Envelope> NewEventEnvelope(std::string event, std::string request_id, nlohmann::json payload, bool reply) {
  if (event.empty()) return Fail(ErrEmptyEvent());
  if (payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size() > kMaxMessageSize) {
    return Fail(ErrMessageTooLarge());
  }
  return Envelope{std::move(event), reply, std::move(request_id), "", std::move(payload)};
}

Request NewRequest(Envelope env) {
  return Request{std::move(env.Event), std::move(env.RequestID), std::move(env.Payload)};
}

Result<Envelope> Response::ToEnvelope(const Request* req) const {
  if (req == nullptr) return Fail(Error::New("native: request required for response translation"));
  if (Payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size() > kMaxMessageSize) {
    return Fail(ErrMessageTooLarge());
  }
  return Envelope{req->Event, true, req->RequestID, Code.empty() ? "OK" : Code, Payload};
}

}  // namespace corvida::ipc
