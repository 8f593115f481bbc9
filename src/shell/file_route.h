#pragma once
// The local file router: the page asks for a file on disk by path and gets
// it streamed back, with byte ranges and modification-time checks. The
// bridge server hands it every request that is not a page asset or a bridge
// call.

#include <cstdint>
#include <string_view>
#include <vector>

#include "shell/http_types.h"

namespace corvida::shell {

/// One satisfiable range of a "Range: bytes=..." header.
struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
};

enum class RangeParse { kOk, kInvalid, kNoOverlap };

/// Parses "bytes=a-b, c-, -n" against a file of `size` bytes into `out`
/// (clamped to the file). Ranges starting past the end are dropped; when all
/// are, the answer is kNoOverlap. Malformed text is kInvalid.
RangeParse ParseRanges(std::string_view header, int64_t size, std::vector<ByteRange>& out);

/// The one route of the router.
inline constexpr std::string_view kFileReadPath = "/api/file/read";

/// Serves the file named by the form field "path" (taken from a urlencoded or
/// multipart/form-data body, else from the query string).
///
/// Error answers carry {"error": "<JSError JSON text>"}: 400
/// "invalidParameterError" (detail "path") for an empty path, 404
/// "fileNotFoundError" (detail: the path) when nothing is there, 500
/// "fileReadFileError" when the entry cannot be opened or queried, 400
/// "fileReadFileError" for a folder, any other non-regular file, or a file
/// that reports no size but has content (/proc, /sys). A file without read
/// permission gets 403 as plain text. The file is opened (never blocking)
/// before it is examined, and the answer carries that descriptor.
///
/// Otherwise the file is served with Content-Disposition (attachment, plain
/// and UTF-8 names), Content-Type by extension (application/octet-stream when
/// unknown), Accept-Ranges and Last-Modified: 200 with the whole file, 206 with
/// Content-Range for one satisfiable "Range: bytes=..." (several ranges are
/// answered with the whole file), 416 with "Content-Range: bytes */<size>" when
/// the range is malformed or lies past the end, 304 when If-Modified-Since is
/// not older than the file, 412 when If-Unmodified-Since is older. The body is
/// always a FileBody; the content is not read here (one byte at most, of a file
/// that reports no size). Any thread.
HttpResponse ReadFileHandler(const HttpRequest& req);

/// The router: logs multipart requests (debug "处理 multipart 请求"; error
/// "multipart 请求的请求体为 nil" when such a request has no body), sends POST
/// kFileReadPath to ReadFileHandler, answers 405 {"error":"method not allowed"}
/// for another method on that path and 404 {"error":"not found"} for any other
/// path. A handler exception becomes a 500. One access-log line per request
/// goes to standard error. Any thread.
HttpResponse RouteRequest(const HttpRequest& req);

}  // namespace corvida::shell
