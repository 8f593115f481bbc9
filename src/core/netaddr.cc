/*
 * Decides whether a text is a literal IP address in a private or local range. The text is parsed
 * whole first and, if that fails, again without its port or brackets; what still fails to parse
 * counts as not private. The parsed address then goes to the check for its family.
 */
#include "core/netaddr.h"

#include <optional>
#include <string>
#include <utility>  // Asio 1.74 under C++23 needs this before its own headers

#include <boost/asio/ip/address.hpp>

namespace corvida::netaddr {
namespace {

namespace ip = boost::asio::ip;

std::optional<ip::address> ParseLiteral(std::string_view text) {
  boost::system::error_code ec;
  // The error_code overload reports bad text through ec instead of throwing.
  ip::address addr = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return addr;
}

// "host:port" and "[host]:port" → host; anything else as it is.
std::string_view StripPort(std::string_view text) {
  if (text.starts_with('[')) {
    const size_t close = text.find(']');
    if (close != std::string_view::npos) return text.substr(1, close - 1);
    return text;
  }
  // Exactly one colon means host:port. Two or more mean a bare IPv6 address, which must stay
  // whole.
  const size_t colon = text.find(':');
  if (colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos) {
    return text.substr(0, colon);
  }
  return text;
}

bool IsPrivateV4(const ip::address_v4& a) {
  const auto b = a.to_bytes();
  // The mask keeps the high four bits: 172.20 matches (20 & 0xf0 is 16), 172.32 does not.
  return b[0] == 10 || b[0] == 127 || (b[0] == 172 && (b[1] & 0xf0) == 16) ||
         (b[0] == 192 && b[1] == 168) || (b[0] == 169 && b[1] == 254);
}

bool IsPrivateV6(const ip::address_v6& a) {
  if (a.is_v4_mapped()) return IsPrivateV4(ip::make_address_v4(ip::v4_mapped, a));
  const auto b = a.to_bytes();
  // Masking the lowest bit lets both 0xfc and 0xfd match.
  return a.is_loopback() || a.is_link_local() || (b[0] & 0xfe) == 0xfc;
}

}  // namespace

bool IsPrivateAddress(std::string_view host_or_hostport) {
  std::optional<ip::address> addr = ParseLiteral(host_or_hostport);
  if (!addr) addr = ParseLiteral(StripPort(host_or_hostport));
  if (!addr) return false;
  return addr->is_v4() ? IsPrivateV4(addr->to_v4()) : IsPrivateV6(addr->to_v6());
}

}  // namespace corvida::netaddr
