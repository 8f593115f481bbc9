#pragma once
// Transport-neutral HTTP request and response, so that routes are plain
// functions the bridge server calls and tests call directly.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <unistd.h>

#include "core/header.h"

namespace corvida::shell {

struct HttpRequest {
  std::string method;  ///< "GET", "POST", ...
  std::string target;  ///< path and query, as received ("/api/file/read?x=1")
  Header headers;
  std::string body;    ///< small bodies only (forms, JSON calls)
};

/// An open descriptor shared by copies of an answer; the last copy closes it.
using SharedFd = std::shared_ptr<const int>;

inline SharedFd ShareFd(int fd) {
  return SharedFd(new int(fd), [](const int* p) {
    ::close(*p);
    delete p;
  });
}

/// A byte range of a file to send as the body.
struct FileBody {
  std::filesystem::path path;
  int64_t offset = 0;
  int64_t length = 0;
  /// The file already opened for reading; the transport reads from it, so the
  /// name cannot be swapped for something else in between. Without it the
  /// transport opens `path` (regular files only).
  SharedFd fd;
};

struct HttpResponse {
  int status = 200;
  Header headers;
  std::string body;               ///< used when `file` is empty
  std::optional<FileBody> file;   ///< streamed from disk, never read whole
};

}  // namespace corvida::shell
