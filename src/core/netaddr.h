#pragma once
// Classification of literal IP addresses. Thread-safe; never resolves names.

#include <string_view>

namespace corvida::netaddr {

/// True when `host_or_hostport` is a literal IP address, optionally with a
/// port ("10.0.0.1", "10.0.0.1:8080", "::1", "[::1]:80"), inside a private or
/// local network: 10/8, 172.16/12, 192.168/16, loopback (127/8, ::1),
/// link-local (169.254/16, fe80::/10), unique-local fc00::/7, or the
/// IPv4-mapped IPv6 form of an IPv4 one. False for host names, public
/// addresses and anything that does not parse.
bool IsPrivateAddress(std::string_view host_or_hostport);

}  // namespace corvida::netaddr
