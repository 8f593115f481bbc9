/*
 * Builds the proxy value that travels in a context under contextx::kProxyKey, and turns PAC
 * settings into local paths. GetProxyContext stores whatever GetProxy returns, while
 * GetDirectProxyContext stores the fixed text. Host and port go into the URL as given; only
 * credentials are escaped.
 */
#include "utils/proxy.h"

#include <fmt/format.h>

#include "core/contextx.h"

namespace corvida::utils {
namespace {

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::string EscapeUserInfo(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // Where char is signed, a byte from 0x80 up would be negative and not format as two hex
    // digits.
    const auto c = static_cast<unsigned char>(ch);
    if (IsUnreserved(c)) {
      out.push_back(ch);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string GetProxy(std::string_view rule, std::string_view host, std::string_view port, std::string_view user,
                     std::string_view password) {
  std::string scheme;
  if (rule == "http") {
    scheme = "http";
  } else if (rule == "socks5") {
    scheme = "socks5";
  } else if (rule == "direct") {
    return "direct";
  } else {
    return "system";
  }
  std::string credentials;
  if (!user.empty() || !password.empty()) {
    credentials = fmt::format("{}:{}@", EscapeUserInfo(user), EscapeUserInfo(password));
  }
  // A colon marks an IPv6 address: "::1" becomes "[::1]", while a host already in brackets passes
  // unchanged.
  const bool bare_ipv6 = host.find(':') != std::string_view::npos && !host.starts_with('[');
  if (bare_ipv6) return fmt::format("{}://{}[{}]:{}", scheme, credentials, host, port);
  return fmt::format("{}://{}{}:{}", scheme, credentials, host, port);
}

Context GetProxyContext(const Context& ctx, std::string_view rule, std::string_view host, std::string_view port,
                        std::string_view user, std::string_view password) {
  return ctx.WithValue(contextx::kProxyKey, GetProxy(rule, host, port, user, password));
}

Context GetDirectProxyContext(const Context& ctx) { return ctx.WithValue(contextx::kProxyKey, std::string("direct")); }

Result<std::string> NormalizePacPath(std::string_view path) {
  if (path.starts_with("file:///")) {
    std::string_view rest = path.substr(std::string_view("file://").size());
    rest = rest.substr(0, rest.find_first_of("?#"));
    std::string out;
    out.reserve(rest.size());
    for (size_t i = 0; i < rest.size(); ++i) {
      if (rest[i] != '%') {
        out.push_back(rest[i]);
        continue;
      }
      // A digit past the end counts as invalid, so a trailing "%4" fails without reading out of
      // bounds.
      const int hi = i + 1 < rest.size() ? HexValue(rest[i + 1]) : -1;
      const int lo = i + 2 < rest.size() ? HexValue(rest[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        return Failf("parse \"{}\": invalid URL escape \"{}\"", path, rest.substr(i, 3));
      }
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    }
    return out;
  }
  if (path.starts_with("file://")) return std::string(path.substr(std::string_view("file://").size()));
  if (path.starts_with('/')) return std::string(path);
  return Failf("unsupported PAC path: {}", path);
}

}  // namespace corvida::utils
