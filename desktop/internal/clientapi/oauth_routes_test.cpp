// The sign-in routes with the test authorization server as the provider and the
// browser played by a thread; the IMAP side is a stand-in that takes the server's
// access tokens (the real one is tested in package oauth).
#include <atomic>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/testing.h"
#include "desktop/internal/clientapi/env_testing.h"
#include "desktop/internal/oauth/authserver_testing.h"
#include "desktop/internal/oauth/dns_testing.h"

namespace vellumark::clientapi {
namespace {

using namespace testenv;

// An empty mailbox: archiving finds nothing to do.
class EmptyMailbox final : public app::Mailbox {
 public:
  // With no mailbox listed there is no folder to archive, so the other overrides only need to
  // return successful, empty answers.
  base::Result<std::vector<imapclient::ListEntry>> ListMailboxes(const base::Context&) override {
    return std::vector<imapclient::ListEntry>{};
  }
  base::Result<uint32_t> MessageCount(const base::Context&, std::string_view) override { return 0; }
  base::Result<imapclient::FetchResult> FetchSince(const base::Context&, std::string_view, uint32_t,
                                                   uint32_t, int, int64_t) override {
    return imapclient::FetchResult{};
  }
  base::Status Logout(const base::Context&) override { return base::Ok(); }
  // IMAP defines UIDVALIDITY as a non-zero number, so 1 is a valid value where 0 would not be.
  base::Result<uint32_t> UIDValidityOf(const base::Context&, std::string_view) override {
    return 1;
  }
  base::Result<std::pair<uint32_t, bool>> SearchByMessageID(const base::Context&, std::string_view,
                                                            std::string_view) override {
    return std::pair<uint32_t, bool>{0, false};
  }
  base::Result<imapclient::MessageIDMapResult> MessageIDMap(const base::Context&,
                                                            std::string_view) override {
    return imapclient::MessageIDMapResult{};
  }
  base::Result<std::vector<uint32_t>> PresentUIDs(const base::Context&, std::string_view,
                                                  const std::vector<uint32_t>&) override {
    return std::vector<uint32_t>{};
  }
  base::Result<std::vector<uint32_t>> MoveToTrash(const base::Context&, std::string_view,
                                                  std::string_view,
                                                  const std::vector<uint32_t>&) override {
    return std::vector<uint32_t>{};
  }
};

class OAuthRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(server_.URL().empty());
    auto auth = oauth::testing::AuthServer::Start();
    ASSERT_TRUE(auth.has_value()) << auth.error().Text();
    auth_ = std::move(*auth);
    auto dns = oauth::testing::DNSResponder::Start();
    ASSERT_TRUE(dns.has_value()) << dns.error().Text();
    dns_ = std::move(*dns);
    // One domain has a Google mail exchanger, the other gets a truncated reply. Names not set here
    // serve as unknown domains in the discovery test.
    dns_->Set("workspace.test", {{"aspmx.l.google.com"}});
    dns_->Set("broken.test", {{}, oauth::testing::DNSResponder::Mode::kTruncated});
    ServiceConfig base;
    base.DNSServer = dns_->Address();
    // Only the client id and the endpoints are given. The name "Google" and the mapping of
    // gmail.com, which the tests expect, come from the provider table itself.
    base.Tenant.OAuthProviders =
        base::Json{{"google",
                    {{"client_id", "vellumark-test"},
                     {"authorization_endpoint", auth_->BaseURL() + "/authorize"},
                     {"token_endpoint", auth_->BaseURL() + "/token"}}}}
            .dump();
    base.OAuthTimeout = std::chrono::seconds(20);
    // Consent runs on a thread of its own so that the opener returns at once, as a real browser
    // launch would. The decision is copied when the page is opened, so changing decision_ later
    // affects only later sign-ins.
    base.Opener = [this](const std::string& url) -> base::Status {
      std::lock_guard lock(mu_);
      opened_.push_back(url);
      browsers_.emplace_back([url, d = decision_] {
        std::string page;
        oauth::testing::Consent(url, d, "ana@gmail.com", &page);
      });
      return base::Ok();
    };
    base.TokenConnect =
        [this](const base::Context& ctx, const std::string& host, int port,
               const imapclient::TokenLogin& login) -> base::Result<std::unique_ptr<app::Mailbox>> {
      // A mailbox that refuses the token it was given asks for a new one.
      auto token = VL_TRY(login.token(ctx, false));
      // Passing true asks for a fresh token instead of the current one. If that fails, VL_TRY
      // returns the error from here and no login is recorded.
      if (refuse_tokens_) token = VL_TRY(login.token(ctx, true));
      std::lock_guard lock(mu_);
      // The log holds the word "token" instead of the value. rfind with position 0 tests for the
      // prefix "at-", so "?" would show a token of another form.
      logins_.push_back(base::Sprintf("%s %s:%d %s", login.user, host, port,
                                      token.rfind("at-", 0) == 0 ? "token" : "?"));
      return std::unique_ptr<app::Mailbox>(std::make_unique<EmptyMailbox>());
    };
    // The device comes last, since its configuration holds the addresses of the servers started
    // above.
    d_ = std::make_unique<Device>(server_.URL(), Device::Secrets::Memory, base);
  }
  void TearDown() override {
    // The device goes first, so that it no longer calls the opener while browsers_ is walked. The
    // threads must then be joined, because destroying a joinable std::thread ends the process.
    d_.reset();
    for (auto& b : browsers_) b.join();
  }
  // Returns the last reply polled, whatever its state, so callers check the state themselves. The
  // default in value() covers a reply without "state", which also ends the wait.
  base::Json Outcome(const std::string& flow) {
    base::Json st;
    WaitUntil([&] {
      st = d_->Post("/oauthPoll", {{"Flow", flow}});
      return st.value("state", "") != "pending";
    });
    return st;
  }

  // Members are destroyed in reverse order, so the device, declared after the servers, is gone
  // before the servers it talks to.
  ServerProcess server_;
  std::unique_ptr<oauth::testing::AuthServer> auth_;
  std::unique_ptr<oauth::testing::DNSResponder> dns_;
  std::unique_ptr<Device> d_;
  std::mutex mu_;
  std::vector<std::string> opened_, logins_;
  std::vector<std::thread> browsers_;
  std::string decision_ = "allow";
  // Atomic because TokenConnect reads it before taking mu_, while the test changes it from its own
  // thread.
  std::atomic<bool> refuse_tokens_{false};
};

TEST_F(OAuthRoutes, ConnectFormOffersTheMappedProvider) {
  // The capitals in the address do not matter for the mapping of its domain.
  EXPECT_EQ(d_->Post("/oauthProviders", {{"Email", "Ana@GMail.com"}}),
            (base::Json{{"providers", {{{"id", "google"}, {"name", "Google"}}}},
                        {"forEmail", "google"}}));
  EXPECT_EQ(d_->Post("/oauthProviders", {{"Email", "a@hotmail.com"}})["forEmail"], "");
  // Starting needs an unlocked archive.
  EXPECT_EQ(d_->Post("/oauthStart", {{"Provider", "google"}, {"Email", "ana@gmail.com"}}, 401),
            (base::Json{{"error", "archive is locked"}}));
}

TEST_F(OAuthRoutes, DiscoveryFindsTheProviderOfACompanyDomain) {
  // Asked while the form is filled in, before any archive exists.
  struct Case {
    const char* email;
    const char* provider;
  } cases[] = {
      {"ana@workspace.test", "google"},  // by its mail exchanger
      {"ana@gmail.com", "google"},       // by the table
      {"ana@unknown.test", ""},          // no such domain
      {"ana@broken.test", ""},           // a reply that cannot be read offers nothing
      {"ana@workspace", ""},             // still being typed
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(d_->Post("/oauthDiscover", {{"Email", c.email}}),
              (base::Json{{"provider", c.provider}}))
        << c.email;
  }
  // A domain without a dot causes no DNS query at all, so typing an address does not send out
  // half-finished names.
  EXPECT_EQ(dns_->Questions("workspace"), 0);
  // A value of the wrong type is a bad request, unlike an address that merely finds no provider.
  d_->Post("/oauthDiscover", {{"Email", 5}}, 400);
}

TEST_F(OAuthRoutes, SignInAddsTheAccountAndReportsRefusals) {
  d_->Post("/onboard", {{"Email", Email()}, {"Password", "pw"}});
  ASSERT_EQ(d_->State(), "unlocked");
  // A provider that is not configured is refused before a page is opened; the count of one opened
  // page below confirms it.
  d_->Post("/oauthStart", {{"Provider", "microsoft"}, {"Email", "ana@gmail.com"}}, 400);
  EXPECT_EQ(d_->Post("/oauthPoll", {{"Flow", "nope"}}, 400)["error"],
            "bad request: Flow is not a sign-in in progress");

  base::Json started =
      d_->Post("/oauthStart", {{"Provider", "google"}, {"Email", "ana@gmail.com"}});
  ASSERT_TRUE(started.contains("flow"));
  EXPECT_EQ(started.size(), 1u);  // nothing else, and nothing secret
  base::Json st = Outcome(started["flow"]);
  ASSERT_EQ(st.value("state", ""), "done") << st.dump();
  std::string uuid = st["uuid"];
  {
    // The lock is needed because a finished sign-in triggers a sync, which may connect on another
    // thread while the test reads.
    std::lock_guard lock(mu_);
    ASSERT_EQ(opened_.size(), 1u);
    EXPECT_THAT(opened_[0], ::testing::StartsWith(auth_->BaseURL() + "/authorize?"));
    // Only the first login is compared, since the triggered sync may have added more by now.
    EXPECT_EQ(logins_.front(), "ana@gmail.com imap.gmail.com:993 token");
  }
  base::Json accounts = d_->Post("/accounts");
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0]["uuid"], uuid);
  EXPECT_EQ(accounts[0]["signIn"], "google");
  EXPECT_EQ(accounts[0]["provider"], "Google");

  // A refused consent is reported with its own code.
  decision_ = "deny";
  // With "AccountUuid" the sign-in would renew the existing account. The refusal ends the flow
  // before any grant arrives.
  started = d_->Post("/oauthStart",
                     {{"Provider", "google"}, {"Email", "ana@gmail.com"}, {"AccountUuid", uuid}});
  st = Outcome(started["flow"]);
  EXPECT_EQ(st.value("state", ""), "failed");
  EXPECT_EQ(st.value("code", ""), "oauth_refused");
}

// An account whose grant is gone is told apart from the others (its row asks for a new
// sign-in, the sync line names it) until it signs in again.
TEST_F(OAuthRoutes, AGoneGrantMarksItsAccountUntilItSignsInAgain) {
  d_->Post("/onboard", {{"Email", Email()}, {"Password", "pw"}});
  ASSERT_EQ(d_->State(), "unlocked");
  base::Json st = Outcome(
      d_->Post("/oauthStart", {{"Provider", "google"}, {"Email", "ana@gmail.com"}})["flow"]);
  ASSERT_EQ(st.value("state", ""), "done") << st.dump();
  std::string uuid = st["uuid"];
  // Also demands exactly one account, so a renewed sign-in that added a second one would not count
  // as marked.
  auto marked = [&] {
    base::Json accounts = d_->Post("/accounts");
    return accounts.size() == 1 && accounts[0].value("signInNeeded", false);
  };
  d_->Post("/syncAll");
  EXPECT_FALSE(marked()) << "a working grant";
  // Without an account to name, the key is missing altogether and is not an empty array.
  EXPECT_FALSE(d_->Post("/status")["sync"].contains("signInNeeded"));

  auth_->RevokeAll();
  refuse_tokens_ = true;
  d_->Post("/syncAll", {}, 500);
  EXPECT_TRUE(marked());
  EXPECT_EQ(d_->Post("/status")["sync"]["signInNeeded"], base::Json::array({uuid}));

  // Cleared before the new sign-in, so that its connection takes the first token and does not ask
  // for another.
  refuse_tokens_ = false;
  st = Outcome(d_->Post(
      "/oauthStart",
      {{"Provider", "google"}, {"Email", "ana@gmail.com"}, {"AccountUuid", uuid}})["flow"]);
  ASSERT_EQ(st.value("state", ""), "done") << st.dump();
  EXPECT_FALSE(marked()) << "signed in again";
  EXPECT_FALSE(d_->Post("/status")["sync"].contains("signInNeeded"));
}

}  // namespace
}  // namespace vellumark::clientapi
