#pragma once
// Small documents (playlists, MPDs, keys) fetched whole through the shared
// HTTP client. Media bodies never come through here.

#include <cstddef>
#include <optional>
#include <string_view>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/header.h"
#include "net/http_client.h"

namespace corvida::download::manifest {

/// Largest playlist or MPD accepted.
inline constexpr size_t kMaxDocumentSize = 64u << 20;

struct Document {
  net::httpx::Response response;
  std::string body;
};

/// GETs `url` with `headers` and collects the body. A transport failure is
/// classified (WrapHTTPError); a body larger than `max_body` fails with
/// "read body failed: response body larger than <n> bytes". Any status is returned.
Result<Document> FetchDocument(const Context& ctx, const std::string& url, const Header& headers,
                               size_t max_body = kMaxDocumentSize);

/// The path of a URL, or nothing when it does not parse.
std::optional<std::string> URLPath(std::string_view url);
/// Fails with `parse "<url>": <reason>` when `url` is not a usable absolute URL.
Status CheckURL(std::string_view url);

}  // namespace corvida::download::manifest
