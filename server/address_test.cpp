/*
 * Checks the address rules with tables of literal inputs and expected results, without a server or
 * a network. The proxy test parses one list and reuses it for each client case, then checks
 * refused entries and the empty list.
 */
#include "server/address.h"

#include <gtest/gtest.h>

namespace vellumark::server {
namespace {

TEST(AddressTest, SourceKeysGroupIPv6ByItsNetwork) {
  struct Case {
    const char* address;
    const char* key;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
      {"[2001:db8:1:3::1]", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
      {"not an address", "not an address"},
  };
  for (const auto& c : cases) EXPECT_EQ(SourceKey(c.address), c.key) << c.address;
}

TEST(AddressTest, OnlyTrustedProxiesNameTheClient) {
  auto proxies = AddressList::Parse({"10.0.0.0/8", "fd00::/8", " 192.0.2.1 "});
  ASSERT_TRUE(proxies.has_value()) << proxies.error().Text();
  struct Case {
    const char *peer, *forwarded, *client;
  } cases[] = {
      {"203.0.113.5", "198.51.100.1", "203.0.113.5"},  // not a proxy: the header is ignored
      {"10.1.2.3", "198.51.100.1", "198.51.100.1"},
      {"10.1.2.3", "", "10.1.2.3"},
      // A client may write anything first; only what the proxies appended counts.
      {"10.1.2.3", "1.2.3.4, 198.51.100.1", "198.51.100.1"},
      {"10.1.2.3", "198.51.100.1, 10.9.9.9", "198.51.100.1"},
      {"192.0.2.1", "2001:db8::5,fd00::2", "2001:db8::5"},
      {"10.1.2.3", "[2001:db8::6]", "2001:db8::6"},
      {"10.1.2.3", "198.51.100.1, garbage", "10.1.2.3"},
      {"10.1.2.3", "10.0.0.1, 10.0.0.2", "10.0.0.1"},
      {"11.0.0.1", "198.51.100.1", "11.0.0.1"},
      {"192.0.2.2", "198.51.100.1", "192.0.2.2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClientAddress(c.peer, c.forwarded, *proxies), c.client)
        << c.peer << " / " << c.forwarded;
  }
  // In order: a prefix above 32, one above 128, an IPv4 address with three parts, a name, which is
  // not looked up, and an empty prefix.
  for (const char* bad : {"10.0.0.0/33", "fd00::/129", "10.0.0/8", "host.example", "10.0.0.0/"}) {
    EXPECT_FALSE(AddressList::Parse({bad}).has_value()) << bad;
  }
  // An empty list is valid and trusts nobody, so the same peer that was a proxy above is now
  // returned as the client.
  auto none = AddressList::Parse({});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(ClientAddress("10.1.2.3", "198.51.100.1", *none), "10.1.2.3");
}

}  // namespace
}  // namespace vellumark::server
