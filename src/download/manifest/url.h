#pragma once
// URL resolution for playlist, segment and key references.

#include <string>
#include <string_view>

#include "core/error.h"

namespace corvida::download::manifest {

/// Resolves a variant or rendition reference: an "http://" or "https://"
/// reference is returned unchanged; otherwise standard relative resolution
/// against `base`. A reference (or base) that does not parse is returned
/// unchanged. Thread-safe.
std::string ResolveURL(std::string_view base, std::string_view ref);

/// Resolves a segment, initialisation or key URI:
///   - "http://" / "https://" URIs unchanged;
///   - "/path" → scheme://host of the base + the URI (the base's query dropped);
///   - otherwise the URI joined with the directory of the base's path (".",
///     ".." cleaned), keeping its own query, or taking the base URL's query
///     when it has none.
/// Fails with "parse base url failed: ..." or "parse relative path failed: ...".
Result<std::string> GetSegmentURL(std::string_view base_url, std::string_view uri);

}  // namespace corvida::download::manifest
