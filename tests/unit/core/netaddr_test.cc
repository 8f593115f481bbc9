#include "core/netaddr.h"

#include <gtest/gtest.h>

namespace corvida::netaddr {
namespace {

TEST(NetAddrTest, IsPrivateAddress) {
  struct Case {
    const char* address;
    bool want;
  };
  const Case cases[] = {
      {"10.1.2.3", true},
      {"10.1.2.3:8080", true},
      {"172.16.0.1", true},
      {"172.31.255.255:1080", true},
      {"172.32.0.1", false},
      {"172.15.255.255", false},
      {"192.168.1.1:7890", true},
      {"192.169.1.1", false},
      {"127.0.0.1:1080", true},
      {"127.255.0.9", true},
      {"169.254.10.10", true},
      {"::1", true},
      {"[::1]:80", true},
      {"fe80::1", true},
      {"[fe80::1%1]:443", true},
      {"fc00::1", true},
      {"[fd12:3456::1]:8080", true},
      {"::ffff:192.168.0.1", true},
      {"[::ffff:10.0.0.1]:3128", true},
      {"::ffff:8.8.8.8", false},
      {"8.8.8.8", false},
      {"8.8.8.8:53", false},
      {"2001:4860:4860::8888", false},
      {"[2001:db8::1]:80", false},
      {"0.0.0.0", false},
      {"localhost", false},
      {"localhost:8080", false},
      {"router.lan", false},
      {"", false},
      {"10.0.0", false},
      {"[10.0.0.1]:80", true},
  };
  for (const Case& c : cases) EXPECT_EQ(IsPrivateAddress(c.address), c.want) << c.address;
}

}  // namespace
}  // namespace corvida::netaddr
