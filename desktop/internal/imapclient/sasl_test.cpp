// Sign-in with an access token against scripted servers: the encodings of both
// mechanisms, SASL-IR or not, the error challenge answered as the RFCs require, and one
// retry with a fresh token. The real server's side is in the oauth tests with services.
#include "desktop/internal/imapclient/sasl.h"

#include "base/bytes.h"
#include "base/testing.h"
#include "desktop/internal/imapclient/scriptstream_test.h"
#include "desktop/internal/imapclient/session.h"

namespace vellumark::imapclient {
namespace {

using base::testing::FailedWith;
using testing::ScriptStream;

base::Context Bg() { return base::Context::Background(); }

std::string B64(std::string_view s) { return base::Base64Encode(base::AsBytes(s)); }

// The expected strings are written out byte for byte, with the user "a,b=c@x" becoming
// "a=2Cb=3Dc@x" in OAUTHBEARER. The host, port and token are the same in each row, and only
// OAUTHBEARER carries the first two.
TEST(TokenSasl, Encodings) {
  struct Case {
    TokenMechanism mech;
    const char* user;
    const char* want;
  } cases[] = {
      {TokenMechanism::XOAuth2, "ana@example.org",
       "user=ana@example.org\x01"
       "auth=Bearer tok\x01\x01"},
      {TokenMechanism::OAuthBearer, "ana@example.org",
       "n,a=ana@example.org,\x01host=imap.example.org\x01port=993\x01"
       "auth=Bearer tok\x01\x01"},
      // RFC 7628 saslname: "," and "=" are escaped in the authorization identity.
      {TokenMechanism::OAuthBearer, "a,b=c@x",
       "n,a=a=2Cb=3Dc@x,\x01host=imap.example.org\x01port=993\x01"
       "auth=Bearer tok\x01\x01"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TokenInitialResponse(c.mech, c.user, "imap.example.org", 993, "tok"), c.want)
        << c.user;
  }
  // RFC 7628 section 3.2.3 and the XOAUTH2 description: the reply to an error challenge.
  EXPECT_EQ(B64(TokenErrorReply(TokenMechanism::OAuthBearer)), "AQ==");
  // The reply is an empty string, which the client still has to send as a line of its own; the
  // login tests below wait for that line.
  EXPECT_EQ(TokenErrorReply(TokenMechanism::XOAuth2), "");
}

// A client that has read the greeting of a scripted server.
struct Scripted {
  std::unique_ptr<Client> client;
  // Points into the stream that the client owns, so it may be used only while the client is alive.
  ScriptStream* script = nullptr;
};
Scripted Greeted(std::string caps, std::vector<ScriptStream::Step> steps, bool secure = true) {
  // The greeting becomes the first step. Its empty waitFor is found in any text, even before the
  // client has written a byte, so the first read releases it. The capabilities travel inside it,
  // which spares the scripts a CAPABILITY exchange.
  steps.insert(steps.begin(), {"", "* OK [CAPABILITY IMAP4rev1 " + caps + "] ready\r\n"});
  auto owned = std::make_unique<ScriptStream>(std::move(steps), secure);
  // The raw pointer is taken before the move below, which leaves `owned` empty.
  ScriptStream* script = owned.get();
  auto client = std::make_unique<Client>(std::move(owned));
  EXPECT_TRUE(client->ReadGreeting(Bg()));
  return {std::move(client), script};
}

// Tokens "t1", "t2", ... and the `refused` flags they were asked with.
struct Tokens {
  // One entry for each call, in order: {false, true} means a first token and then one asked for
  // after a refusal.
  std::vector<bool> asked;
  std::optional<base::Error> failOnRefusal;
  AccessTokenFunc Func() {
    // The function holds a pointer to this object, so the Tokens must outlive each login that uses
    // it.
    return [this](const base::Context&, bool refused) -> base::Result<std::string> {
      // The call is recorded before it can fail, so a failing call shows up in `asked` too. The
      // count also numbers the token: the first call gives "t1", the second "t2".
      asked.push_back(refused);
      if (refused && failOnRefusal) return base::Fail(*failOnRefusal);
      return "t" + std::to_string(asked.size());
    };
  }
};

// The JSON error a server sends in a continuation line in place of a plain "+", encoded as it is
// on the wire.
const std::string kChallenge = B64(R"({"status":"invalid_token","scope":"imap"})");

// Each row scripts a server and says what must come of the login. In the refresh row the NO is
// held back until the client has written the first response, its line end and one more empty line,
// which is the XOAUTH2 answer to the challenge. Only then can the second attempt, tagged A2, go
// out with token t2.
TEST(TokenLogin, Flows) {
  const std::string xo1 =
      B64("user=u@x\x01"
          "auth=Bearer t1\x01\x01");
  const std::string xo2 =
      B64("user=u@x\x01"
          "auth=Bearer t2\x01\x01");
  // The h and 1 are the host and port that the loop below hands to AuthenticateOn; OAUTHBEARER
  // repeats them inside the response.
  const std::string ob1 =
      B64("n,a=u@x,\x01host=h\x01port=1\x01"
          "auth=Bearer t1\x01\x01");
  struct Case {
    const char* name;
    TokenMechanism mech;
    std::string caps;
    std::vector<ScriptStream::Step> steps;
    // Compared only in rows that sign in; rows with an error leave it empty.
    std::string written;      // everything the client sent
    const char* error;        // "" when it signs in
    std::vector<bool> asked;  // the token function's calls
  } cases[] = {
      {"xoauth2 with SASL-IR",
       TokenMechanism::XOAuth2,
       "SASL-IR AUTH=XOAUTH2",
       {{"A1 AUTHENTICATE", "A1 OK [CAPABILITY IMAP4rev1 IDLE] in\r\n"}},
       "A1 AUTHENTICATE XOAUTH2 " + xo1 + "\r\n",
       "",
       {false}},
      {"oauthbearer waits for the continuation without SASL-IR",
       TokenMechanism::OAuthBearer,
       "AUTH=OAUTHBEARER",
       {{"A1 AUTHENTICATE OAUTHBEARER\r\n", "+ \r\n"},
        {ob1, "A1 OK [CAPABILITY IMAP4rev1] in\r\n"}},
       "A1 AUTHENTICATE OAUTHBEARER\r\n" + ob1 + "\r\n",
       "",
       {false}},
      {"the offered mechanism is used when the other is configured",
       TokenMechanism::XOAuth2,
       "AUTH=OAUTHBEARER",
       {{"A1 AUTHENTICATE OAUTHBEARER\r\n", "+ \r\n"},
        {ob1, "A1 OK [CAPABILITY IMAP4rev1] in\r\n"}},
       "A1 AUTHENTICATE OAUTHBEARER\r\n" + ob1 + "\r\n",
       "",
       {false}},
      {"an expired token is refreshed and tried once more",
       TokenMechanism::XOAuth2,
       "SASL-IR AUTH=XOAUTH2",
       {{"A1 AUTHENTICATE", "+ " + kChallenge + "\r\n"},
        {xo1 + "\r\n\r\n", "A1 NO [AUTHENTICATIONFAILED] Invalid credentials\r\n"},
        {"A2 AUTHENTICATE", "A2 OK [CAPABILITY IMAP4rev1] in\r\n"}},
       "A1 AUTHENTICATE XOAUTH2 " + xo1 + "\r\n\r\nA2 AUTHENTICATE XOAUTH2 " + xo2 + "\r\n",
       "",
       {false, true}},
      {"oauthbearer answers the error challenge with 0x01, twice refused",
       TokenMechanism::OAuthBearer,
       "SASL-IR AUTH=OAUTHBEARER",
       {{"A1 AUTHENTICATE", "+ " + kChallenge + "\r\n"},
        {"AQ==\r\n", "A1 NO [AUTHENTICATIONFAILED] no\r\n"},
        {"A2 AUTHENTICATE", "+ " + kChallenge + "\r\n"},
        {"\r\nAQ==\r\n", "A2 NO [AUTHENTICATIONFAILED] no\r\n"}},
       "",
       "imapclient: authentication failed: imap: AUTHENTICATE: NO [AUTHENTICATIONFAILED] no",
       {false, true}},
      {"a temporary refusal is not retried",
       TokenMechanism::XOAuth2,
       "SASL-IR AUTH=XOAUTH2",
       {{"A1 AUTHENTICATE", "A1 NO [UNAVAILABLE] try later\r\n"}},
       "",
       "imapclient: the provider limits this account for now: imap: AUTHENTICATE: NO "
       "[UNAVAILABLE] try later",
       {false}},
      {"neither mechanism offered",
       TokenMechanism::XOAuth2,
       "AUTH=PLAIN",
       {},
       "",
       "imapclient: the server offers no sign-in with a token (XOAUTH2)",
       {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The steps are copied into the stream, which uses them up as it answers.
    auto s = Greeted(c.caps, c.steps);
    Tokens tokens;
    TokenLogin login{"u@x", c.mech, tokens.Func()};
    // The client moves into the login. On success the session in `r` keeps it alive, so the script
    // can still be read below; on failure it is gone and only the error text is checked.
    auto r = AuthenticateOn(Bg(), std::move(s.client), login, "h", 1);
    if (*c.error == 0) {
      VL_EXPECT_OK(r);
      EXPECT_EQ(s.script->written(), c.written);
    } else {
      EXPECT_EQ(base::testing::ErrorText(r), c.error);
    }
    // Checked in both outcomes, since the number of token requests shows whether there was a
    // retry. With no mechanism offered the list stays empty: no token is asked for that could not
    // be used.
    EXPECT_EQ(tokens.asked, c.asked);
  }
}

// When the token function itself fails on the second call, its error must reach the caller in
// place of the server's refusal, and no second AUTHENTICATE is sent. The script has no step for an
// A2 command.
TEST(TokenLogin, AGoneGrantStopsAfterTheFirstRefusal) {
  static constexpr base::Sentinel kGone{"sign in again"};
  auto s = Greeted("SASL-IR AUTH=XOAUTH2",
                   {{"A1 AUTHENTICATE", "+ " + kChallenge + "\r\n"},
                    {"\r\n\r\n", "A1 NO [AUTHENTICATIONFAILED] Invalid credentials\r\n"}});
  Tokens tokens;
  // Makes the call with refused = true fail, while the first call still gives "t1".
  tokens.failOnRefusal = base::Error::From(kGone);
  auto r = AuthenticateOn(Bg(), std::move(s.client),
                          {"u@x", TokenMechanism::XOAuth2, tokens.Func()}, "h", 1);
  // (The failed login closed and freed the connection with its script.)
  EXPECT_THAT(r, FailedWith(kGone));
  EXPECT_EQ(tokens.asked, (std::vector<bool>{false, true}));
}

// Works on the client directly, without AuthenticateOn, to look at the state a failed attempt
// leaves behind.
TEST(TokenLogin, ErrorChallengeIsKeptAndPlaintextRefused) {
  auto s = Greeted("SASL-IR AUTH=XOAUTH2",
                   {{"A1 AUTHENTICATE", "+ " + kChallenge + "\r\n"},
                    {"\r\n\r\n", "A1 NO [AUTHENTICATIONFAILED] Invalid credentials\r\n"}});
  // The last argument is the answer to an error challenge. Being empty, it goes out as a bare line
  // end after the command's own, which is the double line end the script waits for.
  auto st = s.client->Authenticate(Bg(), "XOAUTH2",
                                   "user=u\x01"
                                   "auth=Bearer t\x01\x01",
                                   "");
  EXPECT_FALSE(st.has_value());
  // The challenge can be read after the failure, already decoded from Base64.
  EXPECT_EQ(s.client->ErrorChallenge(), R"({"status":"invalid_token","scope":"imap"})");

  // The mechanism is offered here, so the unencrypted stream is the only reason left to refuse.
  auto plain = Greeted("AUTH=XOAUTH2", {}, /*secure=*/false);
  EXPECT_EQ(base::testing::ErrorText(plain.client->Authenticate(Bg(), "XOAUTH2", "x", "")),
            "imap: AUTHENTICATE: refusing to send a token over an unencrypted connection");
  // The refusal has to come before the first byte is written, or the token would already have
  // crossed the network.
  EXPECT_EQ(plain.script->written(), "");
}

}  // namespace
}  // namespace vellumark::imapclient
