#include "desktop/internal/oauth/discover.h"

#include <chrono>

#include "base/format.h"
#include "base/testing.h"
#include "desktop/internal/oauth/authserver_testing.h"
#include "desktop/internal/oauth/dns_testing.h"

namespace vellumark::oauth {
namespace {

using base::testing::FailedWith;
using testing::DNSResponder;

// One DNS responder and one authorization server (standing in for the tenant documents
// of the Microsoft entry) for the whole program.
class DiscoveryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto dns = DNSResponder::Start();
    ASSERT_TRUE(dns) << dns.error().Text();
    dns_ = dns->release();
    testing::AuthServerOptions o;
    o.tenants = {"filtered.test", "tenant-only.test"};
    auto auth = testing::AuthServer::Start(o);
    ASSERT_TRUE(auth) << auth.error().Text();
    auth_ = auth->release();
    using Mode = DNSResponder::Mode;
    dns_->Set("workspace.test", {{"alt1.aspmx.l.google.com", "aspmx.l.google.com"}});
    dns_->Set("smtp-relay.test", {{"smtp.google.com"}});
    dns_->Set("legacy.test", {{"aspmx2.googlemail.com"}});
    dns_->Set("office.test", {{"office-test.mail.protection.outlook.com"}});
    dns_->Set("filtered.test", {{"mx1.filter.example"}});  // a filter ahead of Microsoft
    dns_->Set("lookalike.test", {{"google.com.evil.example", "evilgoogle.com", "outlook.com"}});
    dns_->Set("own.test", {{"mx.own.test"}});
    dns_->Set("nomx.test", {{}});
    dns_->Set("slow.test", {{}, Mode::kSilent});
    dns_->Set("truncated.test", {{}, Mode::kTruncated});
    dns_->Set("badname.test", {{}, Mode::kBadName});
  }
  static void TearDownTestSuite() {
    delete dns_;
    delete auth_;
  }

  static Providers Table() {
    auto doc = base::ParseJSON(base::Sprintf(
        R"({"google": {"client_id": "g"},
            "microsoft": {"client_id": "m", "tenant_discovery": "%s/"}})",
        auth_->BaseURL()));
    auto table = Providers::FromJSON(*doc);
    EXPECT_TRUE(table) << table.error().Text();
    return *table;
  }

  static DNSResponder* dns_;
  static testing::AuthServer* auth_;
};
DNSResponder* DiscoveryTest::dns_ = nullptr;
testing::AuthServer* DiscoveryTest::auth_ = nullptr;

TEST_F(DiscoveryTest, FindsTheProviderOfADomain) {
  Discovery d(Table(), {dns_->Address(), {}});
  struct Case {
    const char* address;
    const char* provider;  // "" for none
    int questions;         // MX questions the lookup asks (-1: don't check)
  } cases[] = {
      {"ana@workspace.test", "google", 1},
      {"ana@Smtp-Relay.TEST", "google", 1},
      {"ana@legacy.test", "google", 1},
      {"bo@office.test", "microsoft", 1},
      {"bo@filtered.test", "microsoft", 1},     // by the tenant document
      {"bo@tenant-only.test", "microsoft", 1},  // no such domain in the DNS, but a tenant
      {"cy@lookalike.test", "", 1},
      {"cy@own.test", "", 1},
      {"cy@nomx.test", "", 1},
      {"cy@unknown.test", "", 1},
      {"ana@gmail.com", "google", 0},  // the table's own domains ask nothing
      {"cy@workspace", "", 0},         // still being typed: no lookup
      {"cy@workspace.t", "", 0},
      {"cy@-bad.test", "", 0},
      {"cy@a..test", "", 0},
      {"cy@a/b.test", "", 0},
      {"no-at-sign", "", 0},
  };
  for (const auto& c : cases) {
    std::string at = std::string(c.address).substr(std::string(c.address).rfind('@') + 1);
    for (char& ch : at) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    int before = dns_->Questions(at);
    auto got = d.ProviderFor(base::Context::Background(), c.address);
    ASSERT_TRUE(got) << c.address << ": " << got.error().Text();
    EXPECT_EQ(*got, c.provider) << c.address;
    EXPECT_EQ(dns_->Questions(at) - before, c.questions) << c.address;
  }
  // Every answer is kept: asking again asks the DNS nothing.
  int before = dns_->Questions("workspace.test") + dns_->Questions("unknown.test");
  EXPECT_EQ(*d.ProviderFor(base::Context::Background(), "other@workspace.test"), "google");
  EXPECT_EQ(*d.ProviderFor(base::Context::Background(), "other@unknown.test"), "");
  EXPECT_EQ(dns_->Questions("workspace.test") + dns_->Questions("unknown.test"), before);
}

TEST_F(DiscoveryTest, AFailedLookupOffersNothingAndIsAskedAgain) {
  Discovery d(Table(), {dns_->Address(), {}});
  struct Case {
    const char* address;
    bool deadline;  // fails with ErrDeadlineExceeded
  } cases[] = {{"x@slow.test", true}, {"x@truncated.test", false}, {"x@badname.test", false}};
  for (const auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    auto got = d.ProviderFor(base::Context::Background(), c.address);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(got) << c.address;
    EXPECT_THAT(got.error().Text(), ::testing::HasSubstr("oauth: discover the provider: dns"));
    if (c.deadline) {
      EXPECT_THAT(got, FailedWith(base::ErrDeadlineExceeded)) << c.address;
    }
    // A DNS that does not answer holds the form about two seconds, never more.
    EXPECT_LT(took, std::chrono::milliseconds(3500)) << c.address;
  }
  int before = dns_->Questions("truncated.test");
  EXPECT_FALSE(d.ProviderFor(base::Context::Background(), "y@truncated.test"));
  EXPECT_GT(dns_->Questions("truncated.test"), before);
}

TEST_F(DiscoveryTest, TenantDocumentServerErrorsAndAbsence) {
  // A tenant document server that fails is a failed lookup, not "no provider".
  DiscoveryOptions failing{dns_->Address(), [](const base::Context&, const std::string&) {
                             return base::Result<int>(503);
                           }};
  Discovery d(Table(), failing);
  EXPECT_FALSE(d.ProviderFor(base::Context::Background(), "x@own.test"));
  // The document is asked for exactly the domain, at the configured base.
  std::string asked;
  DiscoveryOptions seen{dns_->Address(), [&](const base::Context&, const std::string& url) {
                          asked = url;
                          return base::Result<int>(400);
                        }};
  Discovery d2(Table(), seen);
  EXPECT_EQ(*d2.ProviderFor(base::Context::Background(), "x@Own.Test"), "");
  EXPECT_EQ(asked, auth_->BaseURL() + "/own.test/v2.0/.well-known/openid-configuration");
  // Without a tenant entry an unknown domain is settled by the DNS alone.
  auto doc = base::ParseJSON(R"({"google": {"client_id": "g"}})");
  Discovery d3(*Providers::FromJSON(*doc), {dns_->Address(), {}});
  EXPECT_EQ(*d3.ProviderFor(base::Context::Background(), "x@filtered.test"), "");
  EXPECT_EQ(*d3.ProviderFor(base::Context::Background(), "x@workspace.test"), "google");
}

// A reply for corp.test with two MX records (the second's name compressed against the
// first), cut at every length and with each byte replaced: read or refused, never more.
TEST(ParseMXReply, ReadsCompressedNamesAndSurvivesDamage) {
  const unsigned char head[] = {0x12, 0x34, 0x81, 0x80, 0,   1,   0,   2,   0, 0, 0,  0, 4, 'c',
                                'o',  'r',  'p',  4,    't', 'e', 's', 't', 0, 0, 15, 0, 1};
  std::vector<unsigned char> msg(head, head + sizeof head);
  auto rr = [&](int pref, std::vector<unsigned char> name) {
    std::vector<unsigned char> r = {0xc0, 12,
                                    0,    15,
                                    0,    1,
                                    0,    0,
                                    1,    44,
                                    0,    static_cast<unsigned char>(name.size() + 2),
                                    0,    static_cast<unsigned char>(pref)};
    r.insert(r.end(), name.begin(), name.end());
    msg.insert(msg.end(), r.begin(), r.end());
  };
  size_t first = msg.size() + 14;  // where the first record's exchange name starts
  rr(20, {3, 'm', 'x', '2', 6, 'g', 'o', 'o', 'g', 'l', 'e', 3, 'c', 'o', 'm', 0});
  rr(10, {3, 'm', 'x', '1', 0xc0, static_cast<unsigned char>(first + 4)});  // "mx1" + "google.com"
  VL_ASSERT_OK_AND_ASSIGN(auto hosts, ParseMXReply(msg.data(), msg.size()));
  EXPECT_EQ(hosts, (std::vector<std::string>{"mx1.google.com", "mx2.google.com"}));

  for (size_t n = 0; n < msg.size(); ++n) {
    std::vector<unsigned char> cut(msg.begin(), msg.begin() + static_cast<long>(n));
    auto got = ParseMXReply(cut.data(), cut.size());
    if (got) {
      EXPECT_LE(got->size(), 2u);
    }
  }
  for (size_t i = 0; i < msg.size(); ++i) {
    for (unsigned char b : {0x00, 0x3f, 0xc0, 0xff}) {
      std::vector<unsigned char> bad = msg;
      bad[i] = b;
      auto got = ParseMXReply(bad.data(), bad.size());
      if (got) {
        for (const auto& h : *got) EXPECT_LE(h.size(), 255u);
      }
    }
  }
}

TEST(LookupMX, BadServerSetting) {
  for (const char* server : {"localhost", "127.0.0.1:", "127.0.0.1:99999", "::1"}) {
    auto got = LookupMX("example.test", server);
    ASSERT_FALSE(got) << server;
    EXPECT_THAT(got.error().Text(), ::testing::HasSubstr("dns server")) << server;
  }
}

}  // namespace
}  // namespace vellumark::oauth
