#pragma once
// Host-level views of URLs: the host, its label split, and the "is this an
// http(s) link" test of the command-line client.
//
// URLs are parsed with libcurl's URL API. Like a browser's address bar only
// with "//": "example.com/x" is a relative path with no host, "//example.com/x"
// is a scheme-relative URL with host "example.com". Thread-safe.

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace corvida::urlx {

/// The labels of a URL's host, for site lookups.
struct DomainParts {
  std::string FullDomain;  ///< the host without port ("a.b.c.co.uk")
  std::string Subdomain;   ///< the last three labels, or all when there are fewer ("c.co.uk")
  std::string RootDomain;  ///< the last two labels ("co.uk")
  std::string SLD;         ///< the second-to-last label ("co")
  std::string TLD;         ///< the last label ("uk")
};

/// Splits the host of `url` into labels; nothing when the URL does not parse
/// or its host has fewer than two labels (no dot). The host keeps its case.
std::optional<DomainParts> ParseDomainParts(std::string_view url);

/// The host of `url` without port or IPv6 brackets; "" for a URL without a
/// host. Fails with `parse "<url>": <reason>` when the URL does not parse.
Result<std::string> FullDomain(std::string_view url);

/// True when `text` is non-empty, parses as a URL with a non-empty host, and
/// its scheme is "http", "https" or absent ("//host/path").
bool IsHTTPURL(std::string_view text);

}  // namespace corvida::urlx
