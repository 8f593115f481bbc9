#pragma once
// Transport-neutral HTTP request and response, so that routes are plain
// functions the bridge server calls and tests call directly.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/header.h"

namespace corvida::shell {

struct HttpRequest {
  std::string method;  ///< "GET", "POST", ...
  std::string target;  ///< path and query, as received ("/api/file/read?x=1")
  Header headers;
  std::string body;    ///< small bodies only (forms, JSON calls)
};

/// A byte range of a file to send as the body.
struct FileBody {
  std::filesystem::path path;
  int64_t offset = 0;
  int64_t length = 0;
};

struct HttpResponse {
  int status = 200;
  Header headers;
  std::string body;               ///< used when `file` is empty
  std::optional<FileBody> file;   ///< streamed from disk, never read whole
};

}  // namespace corvida::shell
