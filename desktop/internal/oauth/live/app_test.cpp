// Archiving an account that signs in with the provider: the test authorization server
// stands in for the provider, the private Dovecot checks its tokens. Skips unless
// IMAP_OAUTH_PORT is set (run through scripts/with-services).
#include "desktop/internal/app/app_testing.h"
#include "desktop/internal/oauth/authserver_testing.h"

namespace vellumark::app {
namespace {

using apptest::Env;
using base::testing::FailedWith;
using ::testing::HasSubstr;
using ::testing::Not;

class OAuthArchive : public apptest::ArchiveFixture {
 protected:
  static void SetUpTestSuite() {
    if (Env("IMAP_OAUTH_PORT").empty()) return;
    auto s = oauth::testing::AuthServer::Start({.port = std::atoi(Env("IMAP_OAUTH_PORT").c_str())});
    // Reported by each test: a failure here would only skip them.
    if (!s) {
      startError_ = s.error().Text();
      return;
    }
    auth_ = s->release();
  }
  static void TearDownTestSuite() {
    delete auth_;
    auth_ = nullptr;
  }
  void SetUp() override {
    // A server that could not start on the port is a failure, not a reason to skip.
    if (auth_ == nullptr && !startError_.empty()) FAIL() << startError_;
    if (auth_ == nullptr)
      GTEST_SKIP() << "IMAP_OAUTH_PORT not set (run through scripts/with-services)";
    configure_ = [](Config& cfg) {
      oauth::Provider p = auth_->MakeProvider("imap.example.test", 993, oauth::Mechanism::XOAuth2);
      base::Json table = {{"test",
                           {{"client_id", p.clientId},
                            {"authorization_endpoint", p.authorizationEndpoint},
                            {"token_endpoint", p.tokenEndpoint},
                            {"revocation_endpoint", p.revocationEndpoint},
                            {"imap_host", p.imapHost},
                            {"domains", {"example.test"}}}}};
      cfg.OAuthProviders = oauth::Providers::FromJSON(table).value();
      // Every host is the private Dovecot.
      cfg.TokenConnect = [](const base::Context& ctx, const std::string&, int,
                            const imapclient::TokenLogin& login) {
        return IMAPTokenConnector()(ctx, Env("IMAP_HOST"), std::atoi(Env("IMAPS_PORT").c_str()),
                                    login);
      };
    };
    ArchiveFixture::SetUp();
  }
  oauth::Grant SignIn(const std::string& address) {
    auto [access, refresh] = auth_->IssueGrant(address);
    return oauth::Grant{access, refresh, std::chrono::seconds(3600), ""};
  }
  static oauth::testing::AuthServer* auth_;
  static inline std::string startError_;
};
oauth::testing::AuthServer* OAuthArchive::auth_ = nullptr;

TEST_F(OAuthArchive, ArchivesRefreshesAndStopsWhenTheGrantIsRevoked) {
  apptest::MailUser u = apptest::NewMailUser();
  std::string address = Address(u);
  auto mail = apptest::Login(u);
  ASSERT_NE(mail, nullptr);
  VL_ASSERT_OK(apptest::Append(*mail, "INBOX", apptest::Mail(1, "o1@x")));

  // A token for another address is refused, and nothing is recorded.
  auto wrong = app_->ConnectOAuthAccount(apptest::Ctx(), "test", address, "", SignIn("bob"));
  EXPECT_THAT(wrong, FailedWith(ErrCredentialsRejected));
  EXPECT_EQ(CountOp("account_added"), 0);
  // (Its refused token was refreshed once and refused again.)
  int refreshes = auth_->Requests("refresh_token");
  EXPECT_EQ(refreshes, 1);

  oauth::Grant grant = SignIn(address);
  VL_ASSERT_OK_AND_ASSIGN(std::string acc,
                          app_->ConnectOAuthAccount(apptest::Ctx(), "test", address, "", grant));
  // The credential is the sealed refresh token, typed as such.
  bool seen = false;
  for (const auto& [op, payload] : Records()) {
    if (op != "account_added") continue;
    seen = true;
    EXPECT_THAT(payload, HasSubstr("\"credential_type\":\"oauth_refresh_token\""));
    EXPECT_THAT(payload, Not(HasSubstr(grant.refreshToken)));
    EXPECT_THAT(payload, Not(HasSubstr(grant.accessToken)));
  }
  EXPECT_TRUE(seen);
  VL_ASSERT_OK_AND_ASSIGN(int64_t n, app_->SyncAccount(apptest::Ctx(), acc));
  EXPECT_EQ(n, 1);
  EXPECT_EQ(auth_->Requests("refresh_token"), refreshes);  // the sign-in's token served

  // The access token expires: one refresh, its rotated refresh token recorded once.
  VL_ASSERT_OK(apptest::Append(*mail, "INBOX", apptest::Mail(2, "o2@x")));
  auth_->ExpireAccessTokens();
  VL_ASSERT_OK_AND_ASSIGN(n, app_->SyncAccount(apptest::Ctx(), acc));
  EXPECT_EQ(n, 1);
  EXPECT_EQ(auth_->Requests("refresh_token"), refreshes + 1);
  EXPECT_EQ(CountOp("credential_updated"), 1);

  // A restarted program (nothing in memory) archives with the recorded credential.
  VL_ASSERT_OK(apptest::Append(*mail, "INBOX", apptest::Mail(3, "o3@x")));
  OpenDevice();
  VL_ASSERT_OK_AND_ASSIGN(n, app_->SyncAccount(apptest::Ctx(), acc));
  EXPECT_EQ(n, 1);
  EXPECT_EQ(auth_->Requests("refresh_token"), refreshes + 2);

  // Revoked: the account stops with "sign in again", and runs after it do not ask again.
  auth_->RevokeAll();
  EXPECT_THAT(app_->SyncAccount(apptest::Ctx(), acc), FailedWith(oauth::ErrSignInAgain));
  EXPECT_THAT(app_->SyncAll(apptest::Ctx()), FailedWith(oauth::ErrSignInAgain));
  EXPECT_EQ(auth_->Requests("refresh_token"), refreshes + 3);

  // A new sign-in resumes it.
  VL_ASSERT_OK(apptest::Append(*mail, "INBOX", apptest::Mail(4, "o4@x")));
  VL_ASSERT_OK(app_->ReauthorizeAccount(apptest::Ctx(), acc, "test", SignIn(address)));
  VL_ASSERT_OK_AND_ASSIGN(n, app_->SyncAccount(apptest::Ctx(), acc));
  EXPECT_EQ(n, 1);
}

}  // namespace
}  // namespace vellumark::app
