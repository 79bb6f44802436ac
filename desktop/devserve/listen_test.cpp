/*
 * Checks the address rules with tables of inputs and expected outcomes: which listen values parse,
 * which requests are refused, and how a host and port are written. Each table row runs under a
 * trace naming its input, so a failure points to its row. The tests call the functions directly,
 * without a running server.
 */
#include "desktop/devserve/listen.h"

#include "base/testing.h"

namespace vellumark::devserve {
namespace {

TEST(ParseLoopback, AcceptsLoopbackOnly) {
  struct Case {
    const char* value;
    bool ok;
    const char* host;
    uint16_t port;
  } cases[] = {
      {"127.0.0.1:8080", true, "127.0.0.1", 8080},
      {"127.0.0.2:0", true, "127.0.0.2", 0},
      {"localhost:9000", true, "127.0.0.1", 9000},
      {"[::1]:7000", true, "::1", 7000},
      {"0.0.0.0:8080", false, "", 0},
      {"192.168.1.4:8080", false, "", 0},
      {"[::]:8080", false, "", 0},
      {"example.com:8080", false, "", 0},
      {"127.0.0.1", false, "", 0},
      {"127.0.0.1:", false, "", 0},
      {"127.0.0.1:65536", false, "", 0},
      {"127.0.0.1:80x", false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto got = ParseLoopback(c.value);
    // ASSERT ends the test on a wrong verdict, so the reads below do not touch an absent value or
    // error.
    ASSERT_EQ(got.has_value(), c.ok) << base::testing::ErrorText(got);
    if (c.ok) {
      EXPECT_EQ(got->host, c.host);
      EXPECT_EQ(got->port, c.port);
    } else {
      EXPECT_THAT(got.error().Text(), ::testing::HasSubstr(c.value));
    }
  }
}

TEST(HostCheck, RefusesForeignHostsAndOrigins) {
  HostCheck check({"127.0.0.1", 0}, 8123);
  struct Case {
    const char* method;
    const char* host;
    const char* origin;
    bool allowed;
  } cases[] = {
      {"GET", "127.0.0.1:8123", "", true},
      {"GET", "localhost:8123", "", true},
      {"GET", "LOCALHOST:8123", "", true},
      {"POST", "127.0.0.1:8123", "http://127.0.0.1:8123", true},
      {"POST", "127.0.0.1:8123", "", true},                    // curl, test drivers
      {"GET", "127.0.0.1:8123", "http://evil.example", true},  // reads are same-origin bound
      {"POST", "127.0.0.1:8123", "http://evil.example", false},
      {"POST", "127.0.0.1:8123", "null", false},
      {"GET", "evil.example:8123", "", false},  // a rebound DNS name
      {"GET", "127.0.0.1:9999", "", false},
      {"GET", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.host + " " + c.origin);
    // Check returns a refusal text, so an empty result means allowed.
    EXPECT_EQ(!check.Check(c.method, c.host, c.origin).has_value(), c.allowed);
  }
}

TEST(HostPort, BracketsIPv6) {
  EXPECT_EQ(HostPort("127.0.0.1", 80), "127.0.0.1:80");
  EXPECT_EQ(HostPort("::1", 80), "[::1]:80");
}

}  // namespace
}  // namespace vellumark::devserve
