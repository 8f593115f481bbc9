#pragma once
// Proxy values as the shared HTTP client reads them from a context
// (contextx::kProxyKey): "direct", "system" or a proxy URL; and PAC script
// locations. Every function may be called from any thread.

#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace corvida::utils {

/// The proxy value for a rule:
///   "http"   → "http://[user:password@]host:port"
///   "socks5" → "socks5://[user:password@]host:port"
///   "direct" → "direct"; any other rule → "system".
/// Credentials appear when the user name or the password is non-empty; both
/// are percent-encoded so that "@", ":" or "/" in them cannot change where the
/// URL points (libcurl decodes them). An IPv6 host is put in brackets.
std::string GetProxy(std::string_view rule, std::string_view host, std::string_view port, std::string_view user,
                     std::string_view password);

/// A child of `ctx` carrying GetProxy(rule, host, port, user, password).
Context GetProxyContext(const Context& ctx, std::string_view rule, std::string_view host, std::string_view port,
                        std::string_view user, std::string_view password);

/// A child of `ctx` carrying "direct".
Context GetDirectProxyContext(const Context& ctx);

/// The local file a PAC setting names:
///   "file:///dir/proxy.pac" → "/dir/proxy.pac" (the URL's path, percent-decoded;
///     forward slashes are kept: turning them into backslashes only makes sense
///     for Windows paths),
///   "file://rest" → "rest" (the prefix removed),
///   "/abs/path" → unchanged.
/// Anything else fails with "unsupported PAC path: <path>"; a file URL with a
/// broken escape fails with `parse "<path>": invalid URL escape "<escape>"`.
Result<std::string> NormalizePacPath(std::string_view path);

}  // namespace corvida::utils
