#pragma once
// Checks shared by the services that take requests from other programs on
// this machine (the command-line client, the browser extension): payload
// decoding, task identifiers, file extensions and download folders.

#include <string>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/logging.h"
#include "core/records/client_codes.h"
#include "ipc/client.h"

namespace corvida::services::peer {

using HandlerResult = Result<std::optional<ipc::Response>>;

/// "invalidParameterError" with `detail`.
Error Invalid(std::string detail);

/// A reply with `payload`.
inline HandlerResult Reply(nlohmann::json payload) { return ipc::Response{"", std::move(payload)}; }

/// Decodes a request payload; a mismatch is logged with `log_text` and
/// answered as "jsonParseError".
template <typename T>
Result<T> DecodePayload(const nlohmann::json& payload, const char* log_text) {
  try {
    return payload.get<T>();
  } catch (const std::exception& e) {
    Error err = Error::New(e.what());
    logging::Warn(log_text, {{"err", err.Text()}, {"payload", payload.dump()}});
    return Fail(NewJSError(codes::kJsonParseError).Wrap(err));
  }
}

/// Normalises a peer's file extension ("mp4" → ".mp4") and refuses anything
/// that could change the file name it is appended to.
Result<std::string> FileExt(std::string ext);
/// Refuses a task identifier that is not safe as a folder name.
Status TaskID(const std::string& id);
/// An empty folder stays empty (the preferences' folder is used); any other
/// must be an absolute, existing folder this user can write. Answers the
/// folder with "~" expanded.
Result<std::string> SaveDir(const std::string& dir);

}  // namespace corvida::services::peer
