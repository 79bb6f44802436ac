// Archiving an account that signs in with the provider: the test authorization server
// stands in for the provider, the private Dovecot checks its tokens. Skips unless
// IMAP_OAUTH_PORT is set (run through scripts/with-services).
#include <thread>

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
  // A second device of the archive (its own keys, state database, engine and App, the
  // same tokens' IMAP side), trusted by the first and brought up to the log.
  struct Device {
    std::unique_ptr<statedb::DB> db;
    std::unique_ptr<sync::DBStores> stores;
    std::unique_ptr<sync::Engine> engine;
    std::unique_ptr<App> app;
  };
  Device SecondDevice() {
    Device d;
    base::Bytes priv(crypto_sign_SECRETKEYBYTES), pub(crypto_sign_PUBLICKEYBYTES);
    crypto_sign_keypair(pub.data(), priv.data());
    EXPECT_TRUE(db_->SeedRootDevice(apptest::Ctx(), "dev-b", pub, ""));
    auto db = statedb::DB::Open((dir_ / "state-b.db").string());
    EXPECT_TRUE(db.has_value());
    d.db = std::move(*db);
    EXPECT_TRUE(d.db->SeedRootDevice(apptest::Ctx(), "dev-a", pub_, ""));
    EXPECT_TRUE(d.db->SeedRootDevice(apptest::Ctx(), "dev-b", pub, ""));
    d.stores = std::make_unique<sync::DBStores>(d.db.get());
    sync::EngineConfig ec;
    ec.ADK = adk_;
    ec.DevicePriv = priv;
    ec.DeviceID = "dev-b";
    ec.Server = backend_.get();
    ec.Messages = d.stores.get();
    ec.Chain = d.stores.get();
    ec.State = d.stores.get();
    ec.Devices = d.stores.get();
    auto e = sync::Engine::New(std::move(ec));
    EXPECT_TRUE(e.has_value());
    d.engine = std::move(*e);
    EXPECT_TRUE(d.engine->PullAndApply(apptest::Ctx()));
    Config cfg;
    cfg.ADK = adk_;
    cfg.DeviceID = "dev-b";
    cfg.Engine = d.engine.get();
    cfg.Store = d.db.get();
    cfg.Connect = [](const base::Context&, const std::string&, int, std::string_view,
                     std::string_view) -> base::Result<std::unique_ptr<Mailbox>> {
      return base::Fail(base::Error::New("no password accounts here"));
    };
    configure_(cfg);
    auto a = App::New(std::move(cfg));
    EXPECT_TRUE(a.has_value());
    d.app = std::move(*a);
    return d;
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

// Two devices hold the same refresh token and both refresh it; the provider rotates it,
// so the device that comes second is refused. It must find the other's new token in the
// log and go on, not stop the account with "sign in again".
TEST_F(OAuthArchive, TwoDevicesRefreshingTheSameTokenBothGoOn) {
  apptest::MailUser u = apptest::NewMailUser();
  std::string address = Address(u);
  auto mail = apptest::Login(u);
  ASSERT_NE(mail, nullptr);
  VL_ASSERT_OK(apptest::Append(*mail, "INBOX", apptest::Mail(1, "r1@x")));
  VL_ASSERT_OK_AND_ASSIGN(std::string acc, app_->ConnectOAuthAccount(apptest::Ctx(), "test",
                                                                     address, "", SignIn(address)));
  VL_ASSERT_OK_AND_ASSIGN(int64_t n, app_->SyncAccount(apptest::Ctx(), acc));
  EXPECT_EQ(n, 1);
  Device b = SecondDevice();
  ASSERT_NE(b.app, nullptr);
  int refreshes = auth_->Requests("refresh_token");
  int updates = CountOp("credential_updated");

  // A refreshes first (rotation recorded); B, not having pulled, refreshes the replaced
  // token, is refused, pulls A's credential and archives with it.
  auth_->ExpireAccessTokens();
  VL_ASSERT_OK(apptest::Append(*mail, "INBOX", apptest::Mail(2, "r2@x")));
  VL_ASSERT_OK_AND_ASSIGN(n, app_->SyncAccount(apptest::Ctx(), acc));
  EXPECT_EQ(n, 1);
  EXPECT_EQ(CountOp("credential_updated"), updates + 1);
  auto started = std::chrono::steady_clock::now();
  auto onB = b.app->SyncAccount(apptest::Ctx(), acc);
  ASSERT_TRUE(onB) << onB.error().Text();
  EXPECT_EQ(*onB, 0);  // A archived the message already
  // The newer credential was in the log at once: no waiting for it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, kRotationWait);
  // Refused once, then the newer token: rotated again and recorded by B.
  EXPECT_EQ(auth_->Requests("refresh_token"), refreshes + 3);
  EXPECT_EQ(CountOp("credential_updated"), updates + 2);

  // The other way round: A now holds the token B replaced.
  auth_->ExpireAccessTokens();
  VL_ASSERT_OK(apptest::Append(*mail, "INBOX", apptest::Mail(3, "r3@x")));
  VL_ASSERT_OK_AND_ASSIGN(n, app_->SyncAccount(apptest::Ctx(), acc));
  EXPECT_EQ(n, 1);
  EXPECT_EQ(auth_->Requests("refresh_token"), refreshes + 5);

  // At the same moment: whichever loses waits for the winner's record, and both archive.
  for (int round = 0; round < 3; ++round) {
    auth_->ExpireAccessTokens();
    base::Result<int64_t> onA = 0;
    std::thread other([&] { onA = app_->SyncAccount(apptest::Ctx(), acc); });
    auto onB2 = b.app->SyncAccount(apptest::Ctx(), acc);
    other.join();
    EXPECT_TRUE(onA) << "round " << round << ": " << onA.error().Text();
    EXPECT_TRUE(onB2) << "round " << round << ": " << onB2.error().Text();
  }

  // A grant that is really gone still stops both, after the short look in the log.
  auth_->RevokeAll();
  started = std::chrono::steady_clock::now();
  EXPECT_THAT(b.app->SyncAccount(apptest::Ctx(), acc), FailedWith(oauth::ErrSignInAgain));
  EXPECT_THAT(app_->SyncAccount(apptest::Ctx(), acc), FailedWith(oauth::ErrSignInAgain));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3 * kRotationWait);
}

}  // namespace
}  // namespace vellumark::app
