/*
 * Checks route parsing and the wrappers without any network. Recording functions are installed as
 * the program's own connector and detector before ApplyIMAPRoute wraps them, so what they record
 * is what passed through the wrapper. The tests then compare the recorded hosts and ports with
 * those expected for the route.
 */
#include "desktop/devserve/imaproute.h"

#include <string>
#include <vector>

#include "base/testing.h"

namespace vellumark::devserve {
namespace {

TEST(ParseIMAPRoute, ReadsEveryAccountOrOneDomain) {
  struct Case {
    const char* value;
    bool ok;
    const char* domain;
    const char* host;
    uint16_t port;
  };
  // The refused rows leave out domain, host and port, which become null and zero; the loop moves
  // on before reading them.
  for (const Case& c : std::vector<Case>{
           {"127.0.0.1:1993", true, "", "127.0.0.1", 1993},
           {"Demo.Test=127.0.0.1:1993", true, "demo.test", "127.0.0.1", 1993},
           {"demo.test=[::1]:993", true, "demo.test", "::1", 993},
           {"demo.test=localhost:993", true, "demo.test", "127.0.0.1", 993},
           {"demo.test=192.0.2.1:993", false},  // not this machine
           {"=127.0.0.1:993", false},
           {"demo test=127.0.0.1:993", false},
           {"demo.test=", false},
           {"demo.test", false},
       }) {
    SCOPED_TRACE(c.value);
    auto got = ParseIMAPRoute(c.value);
    // An assertion rather than an expectation, because the lines below read the value or the error
    // according to c.ok. A mismatch ends the test, so later rows do not run.
    ASSERT_EQ(got.has_value(), c.ok) << base::testing::ErrorText(got);
    if (!c.ok) {
      EXPECT_THAT(got.error().Text(), ::testing::HasSubstr("VL_DEV_IMAP"));
      continue;
    }
    EXPECT_EQ(got->domain, c.domain);
    EXPECT_EQ(got->server.host, c.host);
    EXPECT_EQ(got->server.port, c.port);
  }
}

// Records where the program would have connected and what it would have detected.
struct Calls {
  std::vector<std::string> connects;
  std::vector<std::string> detects;
};

// Must run before ApplyIMAPRoute: with empty functions the wrappers would fall back to the
// program's real connector and detector.
void Install(Calls* calls, app::Connector* connect, app::AutoDetect* detect) {
  *connect = [calls](const base::Context&, const std::string& host, int port, std::string_view,
                     std::string_view) -> base::Result<std::unique_ptr<app::Mailbox>> {
    calls->connects.push_back(host + ":" + std::to_string(port));
    // A null mailbox still counts as a successful result, so the tests check only has_value and
    // never use the mailbox.
    return std::unique_ptr<app::Mailbox>{};
  };
  *detect = [calls](const base::Context&, std::string_view address,
                    std::string_view) -> base::Result<std::pair<std::string, int>> {
    calls->detects.push_back(std::string(address));
    return std::pair<std::string, int>{"imap.found.example", 993};
  };
}

TEST(ApplyIMAPRoute, OneDomainGoesToTheServerAndOthersAsUsual) {
  Calls calls;
  app::Connector connect;
  app::AutoDetect detect;
  Install(&calls, &connect, &detect);
  ApplyIMAPRoute(*ParseIMAPRoute("demo.test=127.0.0.1:2993"), &connect, &detect);
  const base::Context ctx = base::Context::Background();

  // The demo address is stored under its domain, so a later port still reaches it.
  auto found = detect(ctx, "Demo@DEMO.test", "pw");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, (std::pair<std::string, int>{"demo.test", 993}));
  ASSERT_TRUE(connect(ctx, "demo.test", 993, "demo", "pw").has_value());
  // Everything else is the program's own.
  auto other = detect(ctx, "someone@mail.example", "pw");
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->first, "imap.found.example");
  ASSERT_TRUE(connect(ctx, "imap.mail.example", 993, "someone", "pw").has_value());

  EXPECT_EQ(calls.connects, (std::vector<std::string>{"127.0.0.1:2993", "imap.mail.example:993"}));
  // Only the second address is listed, because the wrapper answered for the demo address without
  // calling the recorder.
  EXPECT_EQ(calls.detects, (std::vector<std::string>{"someone@mail.example"}));
}

TEST(ApplyIMAPRoute, WithoutADomainEveryAccountGoesToTheServer) {
  Calls calls;
  app::Connector connect;
  app::AutoDetect detect;
  Install(&calls, &connect, &detect);
  ApplyIMAPRoute(*ParseIMAPRoute("127.0.0.1:2993"), &connect, &detect);
  const base::Context ctx = base::Context::Background();
  auto found = detect(ctx, "someone@mail.example", "pw");
  ASSERT_TRUE(found.has_value());
  // Without a domain the detector gives the server's own address, not a name to be translated at
  // connect time.
  EXPECT_EQ(*found, (std::pair<std::string, int>{"127.0.0.1", 2993}));
  ASSERT_TRUE(connect(ctx, "imap.gmail.example", 993, "someone", "pw").has_value());
  EXPECT_EQ(calls.connects, (std::vector<std::string>{"127.0.0.1:2993"}));
  EXPECT_TRUE(calls.detects.empty());
}

// The rows cover, in order, a route without a domain, a match by the user's domain alone, a match
// by the provider's host alone, and no match, where host and port 993 pass through unchanged.
TEST(ApplyIMAPRoute, TokenSignInsFollowTheRoute) {
  struct Case {
    const char* route;
    const char* host;
    const char* user;
    const char* want;
  } cases[] = {
      {"127.0.0.1:2993", "imap.gmail.com", "a@gmail.com", "127.0.0.1:2993"},
      {"gmail.com=127.0.0.1:2993", "imap.gmail.com", "a@gmail.com", "127.0.0.1:2993"},
      {"imap.gmail.com=127.0.0.1:2993", "imap.gmail.com", "a@example.org", "127.0.0.1:2993"},
      {"demo.test=127.0.0.1:2993", "imap.gmail.com", "a@gmail.com", "imap.gmail.com:993"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> seen;
    app::TokenConnector connect =
        [&](const base::Context&, const std::string& host, int port,
            const imapclient::TokenLogin&) -> base::Result<std::unique_ptr<app::Mailbox>> {
      seen.push_back(host + ":" + std::to_string(port));
      // The target is recorded before this failure is returned, so no mailbox is needed and the
      // caller discards the result.
      return base::Fail(base::Error::New("recorded"));
    };
    ApplyIMAPRoute(*ParseIMAPRoute(c.route), &connect);
    (void)connect(base::Context::Background(), c.host, 993, {c.user, {}, {}});
    // Comparing the whole list also shows that the wrapped connector was called exactly once.
    EXPECT_EQ(seen, std::vector<std::string>{c.want}) << c.route;
  }
}

}  // namespace
}  // namespace vellumark::devserve
