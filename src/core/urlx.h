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

/// The parts of an absolute URL as written (percent-encoding kept).
struct URLParts {
  std::string Scheme;    ///< lower case
  std::string Host;
  std::string Path;      ///< "/" when the URL has none
  std::string RawQuery;  ///< without "?"
  std::string Port;      ///< the port written, else the scheme's default; may be empty
};
/// Splits an absolute URL; nothing when it does not parse or has no scheme.
std::optional<URLParts> Parse(std::string_view url);

/// "host:port" of an absolute URL (the scheme's port when none is written);
/// nothing when it does not parse.
std::optional<std::string> HostPort(std::string_view url);

/// The first value of `key` in a raw query ("a=1&j=true"), percent-decoded
/// ("+" as space); "" when absent.
std::string QueryValue(std::string_view raw_query, std::string_view key);

}  // namespace corvida::urlx
