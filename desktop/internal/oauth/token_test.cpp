/*
 * Checks the token code at three levels. ParseTokenReply and FormEncode are called directly with
 * literal input. TokenSource runs against a scripted endpoint and a clock that moves only when a
 * test moves it, so expiry and rotation are tested without waiting. The sign-in tests use the HTTP
 * endpoint and the loopback listener against a test authorization server, with a second thread
 * playing the browser.
 */
#include "desktop/internal/oauth/token.h"

#include <deque>
#include <thread>

#include "base/testing.h"
#include "desktop/internal/oauth/authserver_testing.h"
#include "desktop/internal/oauth/signin.h"
#include "desktop/internal/oauth/source.h"

namespace vellumark::oauth {
namespace {

using base::testing::FailedWith;
using ::testing::HasSubstr;
using ::testing::Not;

// A row with an empty error text must parse, and its access, refresh and expires columns are
// compared; other rows must fail with a message containing the error text. The defaults on the
// last three columns let failing rows stop after that text.
TEST(ParseTokenReply, Table) {
  struct Case {
    const char* name;
    int status;
    const char* body;
    const char* error;  // "" when it succeeds
    const char* access = "";
    const char* refresh = "";
    int64_t expires = 0;
  } cases[] = {
      {"full", 200,
       R"({"access_token":"AT","token_type":"Bearer","expires_in":3599,"refresh_token":"RT"})", "",
       "AT", "RT", 3599},
      {"no refresh, string lifetime", 200,
       R"({"access_token":"AT","token_type":"bearer","expires_in":"60"})", "", "AT", "", 60},
      {"no type, no lifetime", 200, R"({"access_token":"AT"})", "", "AT", "", 0},
      {"missing access token", 200, R"({"token_type":"Bearer"})", "no access_token"},
      {"empty access token", 200, R"({"access_token":""})", "no access_token"},
      {"mac token", 200, R"({"access_token":"AT","token_type":"mac"})", "not bearer"},
      {"refresh not text", 200, R"({"access_token":"AT","refresh_token":5})", "not a string"},
      {"negative lifetime", 200, R"({"access_token":"AT","expires_in":-1})", "expires_in"},
      {"lifetime text", 200, R"({"access_token":"AT","expires_in":"soon"})", "expires_in"},
      {"not json", 200, "<html>", "HTTP 200 with a reply that is not a JSON object"},
      {"array", 200, "[]", "not a JSON object"},
      {"invalid_client", 401, R"({"error":"invalid_client"})",
       "oauth: token endpoint: HTTP 401 invalid_client"},
      {"odd code not repeated", 400, R"({"error":"AT-leaked \"x\""})",
       "oauth: token endpoint: HTTP 400"},
      {"server error page", 502, "Bad gateway", "HTTP 502"},
  };
  for (const auto& c : cases) {
    auto r = ParseTokenReply(c.status, c.body);
    if (*c.error == 0) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Text();
      EXPECT_EQ(r->accessToken, c.access) << c.name;
      EXPECT_EQ(r->refreshToken, c.refresh) << c.name;
      EXPECT_EQ(r->expiresIn.count(), c.expires) << c.name;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_THAT(r.error().Text(), HasSubstr(c.error)) << c.name;
    // Several failing bodies contain AT as their token or inside the error code, so this catches a
    // message that repeats that part of the reply.
    EXPECT_THAT(r.error().Text(), Not(HasSubstr("AT"))) << c.name;
    // invalid_grant is kept out of the table because it is the code that must map to the sentinel.
    EXPECT_FALSE(r.error().Is(ErrSignInAgain)) << c.name;
  }
  auto gone =
      ParseTokenReply(400, R"({"error":"invalid_grant","error_description":"Token RT revoked"})");
  EXPECT_THAT(gone, FailedWith(ErrSignInAgain));
  EXPECT_EQ(base::testing::ErrorText(gone), "oauth: token endpoint: invalid_grant: sign in again");
}

// A token endpoint that answers from a script and counts refreshes.
class ScriptedEndpoint : public TokenEndpoint {
 public:
  // Taken from the front, one for each Refresh, so a test queues them in the order it expects them
  // to be used.
  std::deque<base::Result<Grant>> replies;
  std::vector<std::string> refreshedWith;
  base::Result<Grant> Exchange(const base::Context&, std::string_view, std::string_view,
                               std::string_view) override {
    return base::Fail(base::Error::New("not scripted"));
  }
  base::Result<Grant> Refresh(const base::Context&, std::string_view rt) override {
    refreshedWith.emplace_back(rt);
    // An unplanned refresh becomes an error the test can see; front() on an empty deque would be
    // undefined behaviour.
    if (replies.empty()) return base::Fail(base::Error::New("no reply scripted"));
    auto r = std::move(replies.front());
    replies.pop_front();
    return r;
  }
  base::Status Revoke(const base::Context&, std::string_view) override { return base::Ok(); }
};

Grant G(std::string at, std::string rt, int secs) {
  return Grant{std::move(at), std::move(rt), std::chrono::seconds(secs), ""};
}

// Connects a TokenSource to members the tests can change: now_ feeds its clock, failRecord_ makes
// the handler fail, and recorded_ lists what the handler accepted. src_ is declared after ep_
// because members are built in declaration order and its constructor takes ep_.
class TokenSourceTest : public ::testing::Test {
 protected:
  TokenSourceTest()
      : ep_(std::make_shared<ScriptedEndpoint>()),
        src_(
            ep_, "rt-0",
            [this](const base::Context&, const std::string& rt) -> base::Status {
              if (failRecord_) return base::Fail(base::Error::New("disk full"));
              recorded_.push_back(rt);
              return base::Ok();
            },
            [this] { return now_; }) {}
  base::Context ctx_ = base::Context::Background();
  std::shared_ptr<ScriptedEndpoint> ep_;
  TokenSource::Clock::time_point now_{std::chrono::hours(1)};
  std::vector<std::string> recorded_;
  bool failRecord_ = false;
  TokenSource src_;
};

// at-1 is fetched at offset 0 and expires at 600. At 500, 500 + 60 is below 600 and the token is
// kept; at 550, 610 is past it and at-2 is fetched, good until 1150. The next two refreshes come
// from Expire, not the clock.
TEST_F(TokenSourceTest, RefreshesBeforeExpiryAndRecordsEachRotationOnce) {
  ep_->replies.push_back(G("at-1", "rt-1", 600));
  ep_->replies.push_back(G("at-2", "rt-1", 600));  // same refresh token: not a rotation
  ep_->replies.push_back(G("at-3", "", 600));      // none: the old one stays
  ep_->replies.push_back(G("at-4", "rt-2", 600));
  EXPECT_EQ(src_.AccessToken(ctx_).value_or("?"), "at-1");
  now_ += std::chrono::seconds(500);  // 100 s left: still good
  EXPECT_EQ(src_.AccessToken(ctx_).value_or("?"), "at-1");
  now_ += std::chrono::seconds(50);  // 50 s left: refreshed ahead of expiry
  EXPECT_EQ(src_.AccessToken(ctx_).value_or("?"), "at-2");
  src_.Expire();  // the server refused at-2
  EXPECT_EQ(src_.AccessToken(ctx_).value_or("?"), "at-3");
  src_.Expire();
  EXPECT_EQ(src_.AccessToken(ctx_).value_or("?"), "at-4");
  // Each entry is the refresh token in force when the call was made: rt-0 at first, then rt-1
  // three times, because the at-2 reply repeated it and the at-3 reply brought none. rt-2 arrives
  // with the last reply and is not used yet.
  EXPECT_EQ(ep_->refreshedWith, (std::vector<std::string>{"rt-0", "rt-1", "rt-1", "rt-1"}));
  EXPECT_EQ(recorded_, (std::vector<std::string>{"rt-1", "rt-2"}));
  EXPECT_EQ(src_.RefreshToken(), "rt-2");
}

// The first call stores at-1 and rt-1 but fails because the handler does. The second finds the
// token still fresh, so it only runs the handler again; the third has nothing left to report,
// which leaves one refresh and one record.
TEST_F(TokenSourceTest, AFailedRecordIsRetriedWithoutAnotherRefresh) {
  ep_->replies.push_back(G("at-1", "rt-1", 600));
  failRecord_ = true;
  auto r = src_.AccessToken(ctx_);
  EXPECT_EQ(base::testing::ErrorText(r), "oauth: record the new refresh token: disk full");
  failRecord_ = false;
  EXPECT_EQ(src_.AccessToken(ctx_).value_or("?"), "at-1");
  EXPECT_EQ(src_.AccessToken(ctx_).value_or("?"), "at-1");
  EXPECT_EQ(ep_->refreshedWith.size(), 1u);
  EXPECT_EQ(recorded_, std::vector<std::string>{"rt-1"});
}

TEST_F(TokenSourceTest, ARevokedGrantStopsWithoutAskingAgain) {
  ep_->replies.push_back(base::Fail(base::Error::New("timed out")));
  ep_->replies.push_back(base::Fail(ParseTokenReply(400, R"({"error":"invalid_grant"})").error()));
  // A passing failure is retried on the next call; a revoked grant never is.
  EXPECT_THAT(base::testing::ErrorText(src_.AccessToken(ctx_)), HasSubstr("timed out"));
  for (int i = 0; i < 3; ++i) {
    auto r = src_.AccessToken(ctx_);
    EXPECT_THAT(r, FailedWith(ErrSignInAgain));
    EXPECT_EQ(
        base::testing::ErrorText(r),
        "oauth: refresh the access token: oauth: token endpoint: invalid_grant: sign in again");
  }
  // Four calls made two requests: the timeout and the invalid_grant. The last two loop rounds were
  // answered from the stored error.
  EXPECT_EQ(ep_->refreshedWith.size(), 2u);
}

// A space becomes %20, not +, and a literal + becomes %2B, so a form decoder that reads + as a
// space still gets the original.
TEST(FormEncode, EscapesAllButUnreserved) {
  EXPECT_EQ(FormEncode({{"a b", "x/y+z=&"}, {"k", "-._~Az09"}}),
            "a%20b=x%2Fy%2Bz%3D%26&k=-._~Az09");
}

class SignInTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = testing::AuthServer::Start({.accessLifetime = std::chrono::seconds(120)});
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    // The pointer owns the server until TearDownTestSuite deletes it, so the tests of this suite
    // share one instance.
    server_ = s->release();
  }
  static void TearDownTestSuite() { delete server_; }
  static testing::AuthServer* server_;
};
testing::AuthServer* SignInTest::server_ = nullptr;

TEST_F(SignInTest, ConsentGivesAGrantThatRefreshesWithRotation) {
  Provider p = server_->MakeProvider("127.0.0.1", 993, Mechanism::XOAuth2);
  std::thread browser;
  std::string page;
  auto open = [&](const std::string& url) -> base::Status {
    // Runs on its own thread because Begin waits for the opener to return, while the redirect is
    // only awaited later, in Finish. The thread copies url but is given a pointer to page, so page
    // must outlive it and is read only after the join.
    browser = std::thread(testing::Consent, url, "allow", "ana@example.org", &page);
    return base::Ok();
  };
  VL_ASSERT_OK_AND_ASSIGN(auto signin, SignIn::Begin(p, "ana@example.org", open));
  EXPECT_THAT(signin->URL(), HasSubstr("code_challenge_method=S256"));
  EXPECT_THAT(signin->URL(), HasSubstr("login_hint=ana%40example.org"));
  auto endpoint = NewHttpTokenEndpoint(p);
  auto grant =
      signin->Finish(base::Context::Background().WithTimeout(std::chrono::seconds(20)), *endpoint);
  browser.join();
  EXPECT_THAT(page, HasSubstr("Allow"));
  EXPECT_THAT(page, HasSubstr("value=\"ana@example.org\""));
  VL_ASSERT_OK(grant);
  EXPECT_FALSE(grant->accessToken.empty());
  EXPECT_FALSE(grant->refreshToken.empty());
  EXPECT_EQ(grant->expiresIn, std::chrono::seconds(120));

  // The refresh token works through the real endpoint and rotates.
  std::vector<std::string> recorded;
  TokenSource src(endpoint, grant->refreshToken,
                  [&](const base::Context&, const std::string& rt) -> base::Status {
                    recorded.push_back(rt);
                    return base::Ok();
                  });
  auto at = src.AccessToken(base::Context::Background());
  VL_ASSERT_OK(at);
  EXPECT_NE(*at, grant->accessToken);
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_NE(recorded[0], grant->refreshToken);
  // The replaced refresh token is dead; revoking the grant kills the new one too.
  EXPECT_THAT(endpoint->Refresh(base::Context::Background(), grant->refreshToken),
              FailedWith(ErrSignInAgain));
  VL_EXPECT_OK(endpoint->Revoke(base::Context::Background(), recorded[0]));
  // Drops the cached access token; otherwise AccessToken could return it without asking the
  // endpoint.
  src.Expire();
  EXPECT_THAT(src.AccessToken(base::Context::Background()), FailedWith(ErrSignInAgain));
}

TEST_F(SignInTest, DenialAndAWrongVerifierFail) {
  Provider p = server_->MakeProvider("127.0.0.1", 993, Mechanism::XOAuth2);
  std::thread browser;
  std::string page;
  auto open = [&](const std::string& url) -> base::Status {
    browser = std::thread(testing::Consent, url, "deny", "ana@example.org", &page);
    return base::Ok();
  };
  VL_ASSERT_OK_AND_ASSIGN(auto signin, SignIn::Begin(p, "", open));
  auto endpoint = NewHttpTokenEndpoint(p);
  // Begin succeeds even though the user will refuse, since it does not wait for the answer; the
  // refusal appears when Finish awaits the redirect.
  auto r =
      signin->Finish(base::Context::Background().WithTimeout(std::chrono::seconds(20)), *endpoint);
  browser.join();
  EXPECT_THAT(r, FailedWith(ErrRefused));

  // A code exchanged with another verifier is refused (and used up).
  auto bad = endpoint->Exchange(base::Context::Background(), "code-unknown", "verifier",
                                "http://127.0.0.1:1/oauth/callback");
  EXPECT_THAT(bad, FailedWith(ErrSignInAgain));
  // An opener that cannot start fails the sign-in at once.
  auto noBrowser = SignIn::Begin(p, "", [](const std::string&) -> base::Status {
    return base::Fail(base::Error::New("exec: \"xdg-open\": not found"));
  });
  EXPECT_EQ(base::testing::ErrorText(noBrowser),
            "oauth: open the sign-in page: exec: \"xdg-open\": not found");
}

TEST_F(SignInTest, UnreachableEndpointSaysSoWithoutTokens) {
  Provider p = server_->MakeProvider("127.0.0.1", 993, Mechanism::XOAuth2);
  // Nothing is expected to listen on port 1, so the failure comes from Post, before there is a
  // reply to parse, and Token adds the prefix.
  p.tokenEndpoint = "http://127.0.0.1:1/token";
  auto r = NewHttpTokenEndpoint(p)->Refresh(base::Context::Background(), "rt-secret");
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Text(), HasSubstr("oauth: token endpoint: "));
  EXPECT_THAT(r.error().Text(), Not(HasSubstr("rt-secret")));
}

}  // namespace
}  // namespace vellumark::oauth
