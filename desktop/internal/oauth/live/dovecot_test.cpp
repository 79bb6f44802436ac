// Access tokens from the test authorization server against the private Dovecot, which
// checks them by introspection at that server (scripts/imap-test-server). Skips unless
// IMAP_OAUTH_PORT is set (run through scripts/with-services).
#include <cstdlib>

#include "base/testing.h"
#include "desktop/internal/imapclient/session.h"
#include "desktop/internal/oauth/authserver_testing.h"
#include "desktop/internal/oauth/source.h"
#include "desktop/internal/oauth/token.h"

namespace vellumark::oauth {
namespace {

using base::testing::FailedWith;
namespace imap = imapclient;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

base::Context Ctx() { return base::Context::Background().WithTimeout(std::chrono::minutes(1)); }

class DovecotTokens : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (Env("IMAP_OAUTH_PORT").empty()) return;
    setenv("SSL_CERT_FILE", Env("IMAP_CA").c_str(), 1);
    auto s = testing::AuthServer::Start({.port = std::atoi(Env("IMAP_OAUTH_PORT").c_str())});
    // Reported by each test: a failure here would only skip them.
    if (!s) {
      startError_ = s.error().Text();
      return;
    }
    server_ = s->release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    // A server that could not start on the port is a failure, not a reason to skip.
    if (server_ == nullptr && !startError_.empty()) FAIL() << startError_;
    if (server_ == nullptr)
      GTEST_SKIP() << "IMAP_OAUTH_PORT not set (run through scripts/with-services)";
    host_ = Env("IMAP_HOST");
    port_ = std::atoi(Env("IMAPS_PORT").c_str());
    user_ = Env("IMAP_USER");
  }
  base::Result<std::unique_ptr<imap::Session>> Connect(imap::TokenMechanism m,
                                                       imap::AccessTokenFunc token) {
    return imap::ConnectWithToken(Ctx(), host_, port_, "tls", {user_, m, std::move(token)});
  }
  static testing::AuthServer* server_;
  static inline std::string startError_;
  std::string host_, user_;
  int port_ = 0;
};
testing::AuthServer* DovecotTokens::server_ = nullptr;

TEST_F(DovecotTokens, BothMechanismsSignInAndAStrangersTokenDoesNot) {
  auto [access, refresh] = server_->IssueGrant(user_);
  for (auto m : {imap::TokenMechanism::XOAuth2, imap::TokenMechanism::OAuthBearer}) {
    SCOPED_TRACE(imap::TokenMechanismName(m));
    int asked = 0;
    auto s = Connect(m, [&, at = access](const base::Context&, bool) -> base::Result<std::string> {
      ++asked;
      return at;
    });
    VL_ASSERT_OK(s);
    VL_EXPECT_OK((*s)->Logout(Ctx()));
    EXPECT_EQ(asked, 1);
  }
  // A token of another user names the wrong mailbox; a made-up one is unknown.
  auto [bobs, bobsRefresh] = server_->IssueGrant("bob");
  for (const std::string& tok : {bobs, std::string("at-made-up")}) {
    auto s = Connect(imap::TokenMechanism::XOAuth2,
                     [&](const base::Context&, bool) -> base::Result<std::string> { return tok; });
    EXPECT_THAT(s, FailedWith(imap::ErrAuthFailed));
  }
}

TEST_F(DovecotTokens, AnExpiredTokenIsRefreshedOnceAndARevokedGrantAsksToSignInAgain) {
  auto [access, refresh] = server_->IssueGrant(user_);
  auto endpoint = NewHttpTokenEndpoint(server_->MakeProvider(host_, port_, Mechanism::XOAuth2));
  int rotations = 0;
  TokenSource src(endpoint, refresh, [&](const base::Context&, const std::string&) -> base::Status {
    ++rotations;
    return base::Ok();
  });
  src.Seed(Grant{access, "", std::chrono::seconds(3600), ""});
  auto tokens = [&](const base::Context& ctx, bool refused) {
    if (refused) src.Expire();
    return src.AccessToken(ctx);
  };
  int before = server_->Requests("refresh_token");
  server_->ExpireAccessTokens();  // the server no longer takes it; the program cannot know
  auto s = Connect(imap::TokenMechanism::OAuthBearer, tokens);
  VL_ASSERT_OK(s);
  (void)(*s)->Logout(Ctx());
  EXPECT_EQ(server_->Requests("refresh_token"), before + 1);
  EXPECT_EQ(rotations, 1);

  VL_ASSERT_OK(endpoint->Revoke(Ctx(), src.RefreshToken()));
  auto gone = Connect(imap::TokenMechanism::XOAuth2, tokens);
  EXPECT_THAT(gone, FailedWith(ErrSignInAgain));
  // Later attempts do not ask the endpoint again.
  auto again = Connect(imap::TokenMechanism::XOAuth2, tokens);
  EXPECT_THAT(again, FailedWith(ErrSignInAgain));
  EXPECT_EQ(server_->Requests("refresh_token"), before + 2);
}

TEST_F(DovecotTokens, PasswordsStillWork) {
  auto s = imap::Connect(Ctx(), host_, port_, user_, Env("IMAP_PASSWORD"));
  VL_ASSERT_OK(s);
  (void)(*s)->Logout(Ctx());
  EXPECT_THAT(imap::Connect(Ctx(), host_, port_, user_, "wrong"), FailedWith(imap::ErrAuthFailed));
}

}  // namespace
}  // namespace vellumark::oauth
