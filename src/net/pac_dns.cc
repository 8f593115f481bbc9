// Name lookups for the PAC helpers dnsResolve and myIpAddress.
#include <utility>  // before Asio in C++23

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/host_name.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "net/pac.h"

namespace corvida::net::pac::detail {
namespace {

namespace asio = boost::asio;

std::string FirstIPv4(std::string_view host, bool skip_loopback) {
  asio::io_context io;
  asio::ip::tcp::resolver resolver(io);
  boost::system::error_code ec;
  auto results = resolver.resolve(asio::ip::tcp::v4(), std::string(host), "", ec);
  if (ec) return "";
  for (const auto& entry : results) {
    const asio::ip::address addr = entry.endpoint().address();
    if (skip_loopback && addr.is_loopback()) continue;
    return addr.to_string();
  }
  return "";
}

}  // namespace

std::string ResolveIPv4(std::string_view host) {
  if (host.empty()) return "";
  return FirstIPv4(host, false);
}

std::string LocalIPv4() {
  boost::system::error_code ec;
  const std::string name = asio::ip::host_name(ec);
  std::string ip = ec ? "" : FirstIPv4(name, true);
  return ip.empty() ? "127.0.0.1" : ip;
}

}  // namespace corvida::net::pac::detail
