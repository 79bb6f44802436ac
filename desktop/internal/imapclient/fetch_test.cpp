// The archiving fetch against scripted servers: the replies real servers were seen to
// give (no UIDNEXT, an empty range search, messages gone or held back) and faults no
// real server makes on request. The private servers' tests are in session_test.cpp and
// the archiving tests of package app.
#include <map>

#include "base/format.h"
#include "base/testing.h"
#include "desktop/internal/imapclient/scriptstream_test.h"
#include "desktop/internal/imapclient/session.h"

namespace vellumark::imapclient {
namespace {

using testing::ScriptStream;

base::Context Bg() { return base::Context::Background(); }

// A session logged in to a scripted server; the steps' commands are tagged from A2 on.
struct Scripted {
  // Null when the login failed, so each test asserts it before doing anything else.
  std::unique_ptr<Session> session;
  // Borrowed: the stream itself is moved into the client, so read this pointer only while the
  // session is alive.
  ScriptStream* script = nullptr;
};
// Puts the greeting and the login in front of the caller's steps, then runs both. The greeting
// step has an empty command because the server speaks first. LOGIN takes tag A1, which is why the
// scripts below begin at A2; a step added or dropped here would shift every tag in them.
Scripted LoggedIn(std::vector<ScriptStream::Step> steps) {
  // The capabilities come inside the LOGIN reply, and no step answers a separate CAPABILITY
  // command.
  steps.insert(steps.begin(), {{"", "* OK ready\r\n"},
                               {"A1 LOGIN", "A1 OK [CAPABILITY IMAP4rev1 UIDPLUS] in\r\n"}});
  auto owned = std::make_unique<ScriptStream>(std::move(steps));
  // Taken before the move below, which leaves `owned` null.
  ScriptStream* script = owned.get();
  auto client = std::make_unique<Client>(std::move(owned));
  EXPECT_TRUE(client->ReadGreeting(Bg()));
  auto s = LoginOn(Bg(), std::move(client), "u", "p");
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Text());
  return {s ? std::move(*s) : nullptr, script};
}

// UID 5 gives "Message-ID: <m5@x>", a blank line and "body 5", 30 bytes with the line ends. The
// UID in the header lets a test tell from the parsed MessageID which body it was given.
std::string Msg(uint32_t uid) {
  return base::Sprintf("Message-ID: <m%d@x>\r\n\r\nbody %d\r\n", uid, uid);
}

// "* n FETCH (UID u BODY[] {k}\r\n...)" for each (seq, uid).
std::string Bodies(const std::vector<std::pair<int, uint32_t>>& msgs) {
  std::string out;
  for (auto [seq, uid] : msgs) {
    std::string m = Msg(uid);
    // The message of UID 9 comes with flags (a keyword too), the others with none.
    std::string flags = uid == 9 ? "FLAGS (\\Seen $Label1) " : "FLAGS () ";
    // The literal's length is measured from the message itself, so the client finds the closing
    // parenthesis exactly after the last byte of the body.
    out +=
        base::Sprintf("* %d FETCH (UID %d %sBODY[] {%d}\r\n%s)\r\n", seq, uid, flags, m.size(), m);
  }
  return out;
}

// Keeps the order of the result, so comparing with a list checks the order as well as the set.
std::vector<uint32_t> UIDs(const FetchResult& r) {
  std::vector<uint32_t> out;
  for (const auto& m : r.Messages) out.push_back(m.UID);
  return out;
}

// The selected mailbox of these cases: three messages, UIDs 5, 9 and 12, UIDVALIDITY 7,
// and (like Courier) no UIDNEXT in the SELECT reply.
const char* kSelect = "* 3 EXISTS\r\n* OK [UIDVALIDITY 7] v\r\nA2 OK [READ-WRITE] selected\r\n";
// The reply to FETCH 3: with 3 EXISTS, sequence number 3 is the last message, and UIDs rise with
// sequence numbers, so its UID 12 is the highest. The tag is fixed, so this must answer the
// command right after SELECT.
const char* kHighest = "* 3 FETCH (UID 12)\r\nA3 OK done\r\n";
// Has no tagged line, because the command it answers comes as A5 or A6 depending on the case; the
// user of it appends the matching OK.
const char* kSizes =
    "* 1 FETCH (UID 5 RFC822.SIZE 30)\r\n* 2 FETCH (UID 9 RFC822.SIZE 30)\r\n"
    "* 3 FETCH (UID 12 RFC822.SIZE 31)\r\n";

// From UID 1 to the highest UID the range must hold all 3 messages of the mailbox, so the search
// can be checked by counting. "5 12" gives 2 and leads to a listing with UID FETCH. "5 9 12 13"
// gives 3 once 13, outside 1:12, is left out, and no listing is needed. "12 5 9" also fits, and
// the fetches that follow still ask for 5,9,12 in rising order.
TEST(FetchSince, ListingWhenTheSearchDisagrees) {
  struct Case {
    const char* name;
    std::string searchReply;  // to A4 UID SEARCH UID 1:12
    bool listed;              // whether the UIDs are then listed with UID FETCH
  } cases[] = {
      {"search answers nothing", "* SEARCH\r\nA4 OK done\r\n", true},
      {"search misses the highest UID", "* SEARCH 5 9\r\nA4 OK done\r\n", true},
      {"search misses a message in the middle", "* SEARCH 5 12\r\nA4 OK done\r\n", true},
      {"search answers UIDs outside the range", "* SEARCH 5 9 12 13\r\nA4 OK done\r\n", false},
      {"search agrees", "* SEARCH 12 5 9\r\nA4 OK done\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string tag = c.listed ? "A5" : "A4";
    std::vector<ScriptStream::Step> steps = {
        {"A2 SELECT \"INBOX\"\r\n", kSelect},
        {"A3 FETCH 3 (UID)\r\n", kHighest},
        {"A4 UID SEARCH UID 1:12\r\n", c.searchReply},
    };
    // The tag number of the size request: 5 straight after the search, 6 when the listing has used
    // A5.
    int next = 5;
    if (c.listed) {
      steps.push_back(
          {"A5 UID FETCH 1:12 (UID)\r\n",
           "* 1 FETCH (UID 5)\r\n* 2 FETCH (UID 9)\r\n* 3 FETCH (UID 12)\r\nA5 OK\r\n"});
      next = 6;
    }
    // Sizes are asked for before any body, so that a message can be left out of the body request
    // because of its size.
    steps.push_back({base::Sprintf("A%d UID FETCH 5,9,12 (UID RFC822.SIZE)\r\n", next),
                     kSizes + base::Sprintf("A%d OK\r\n", next)});
    steps.push_back({base::Sprintf("A%d UID FETCH 5,9,12 (UID FLAGS BODY.PEEK[])\r\n", next + 1),
                     Bodies({{1, 5}, {2, 9}, {3, 12}}) + base::Sprintf("A%d OK\r\n", next + 1)});
    auto s = LoggedIn(steps);
    ASSERT_TRUE(s.session);
    // UIDVALIDITY 0 and last UID 0 stand for a mailbox never fetched before, so the range starts
    // at 1. The limit of 200 messages is far above 3, and one batch finishes the mailbox.
    VL_ASSERT_OK_AND_ASSIGN(auto r, s.session->FetchSince(Bg(), "INBOX", 0, 0, 200));
    EXPECT_EQ(UIDs(r), (std::vector<uint32_t>{5, 9, 12}));
    EXPECT_EQ(r.UIDValidity, 7u);
    EXPECT_EQ(r.LastUID, 12u);
    EXPECT_TRUE(r.Done);
    // Index 1 is UID 9, the one message that Bodies sends with flags. The angle brackets of its
    // Message-ID are gone.
    EXPECT_EQ(r.Messages[1].MessageID, "m9@x");
    EXPECT_EQ(r.Messages[1].Flags, (std::vector<std::string>{"\\Seen", "$Label1"}));
    EXPECT_TRUE(r.Messages[0].Flags.empty());
    // No range may end in "*": in IMAP "13:*" still matches the last message when its UID is only
    // 12, so the client has to name the upper end itself.
    EXPECT_EQ(s.script->written().find(":*"), std::string::npos);
  }
}

// The search finds nothing and the listing that should settle it finds 1 message of 3. The fetch
// must then fail instead of returning a result, since a LastUID of 12 would make the caller skip
// the messages that were not listed.
TEST(FetchSince, ListingThatStillDisagreesMovesNothing) {
  auto s = LoggedIn({
      {"A2 SELECT \"INBOX\"\r\n", kSelect},
      {"A3 FETCH 3 (UID)\r\n", kHighest},
      {"A4 UID SEARCH", "* SEARCH\r\nA4 OK done\r\n"},
      {"A5 UID FETCH 1:12 (UID)\r\n", "* 1 FETCH (UID 5)\r\nA5 OK\r\n"},
  });
  ASSERT_TRUE(s.session);
  auto r = s.session->FetchSince(Bg(), "INBOX", 0, 0, 200);
  EXPECT_THAT(r, base::testing::FailedWithText(
                     "imapclient: the server's list of the UIDs from 1 to 12 (1 of them) does not "
                     "fit the 3 messages of \"INBOX\""));
}

// Batches after the first come from the listing: no second SELECT, no second search.
TEST(FetchSince, SelectsAndListsOncePerMailbox) {
  // The last UID is 5, so the search starts at 6, and its 2 UIDs are accepted although the mailbox
  // holds 3 messages. With a limit of 1 message, each batch costs one size request and one body
  // request.
  auto s = LoggedIn({
      {"A2 SELECT \"INBOX\"\r\n", kSelect},
      {"A3 FETCH 3 (UID)\r\n", kHighest},
      {"A4 UID SEARCH UID 6:12\r\n", "* SEARCH 9 12\r\nA4 OK done\r\n"},
      {"A5 UID FETCH 9 (UID RFC822.SIZE)\r\n", "* 2 FETCH (UID 9 RFC822.SIZE 30)\r\nA5 OK\r\n"},
      {"A6 UID FETCH 9 (UID FLAGS BODY.PEEK[])\r\n", Bodies({{2, 9}}) + "A6 OK\r\n"},
      {"A7 UID FETCH 12 (UID RFC822.SIZE)\r\n", "* 3 FETCH (UID 12 RFC822.SIZE 31)\r\nA7 OK\r\n"},
      {"A8 UID FETCH 12 (UID FLAGS BODY.PEEK[])\r\n", Bodies({{3, 12}}) + "A8 OK\r\n"},
  });
  ASSERT_TRUE(s.session);
  VL_ASSERT_OK_AND_ASSIGN(auto first, s.session->FetchSince(Bg(), "INBOX", 7, 5, 1));
  EXPECT_EQ(UIDs(first), std::vector<uint32_t>{9});
  EXPECT_EQ(first.LastUID, 9u);
  // UID 12 is still waiting in the listing.
  EXPECT_FALSE(first.Done);
  // The caller hands back the LastUID of the batch before; 9 leads to 12, the next UID in the
  // listing.
  VL_ASSERT_OK_AND_ASSIGN(auto second, s.session->FetchSince(Bg(), "INBOX", 7, 9, 1));
  EXPECT_EQ(UIDs(second), std::vector<uint32_t>{12});
  EXPECT_EQ(second.LastUID, 12u);
  EXPECT_TRUE(second.Done);
  // Up to date: answered from the listing, without a word to the server.
  VL_ASSERT_OK_AND_ASSIGN(auto third, s.session->FetchSince(Bg(), "INBOX", 7, 12, 1));
  EXPECT_TRUE(third.Messages.empty());
  EXPECT_EQ(third.LastUID, 12u);
  EXPECT_TRUE(third.Done);
}

// What the cursor (LastUID) may cover. It can pass a UID only when the message was delivered, is
// gone from the server, or was reported as too large; otherwise a later fetch starting above it
// would never see that message.
TEST(FetchSince, CursorRules) {
  struct Case {
    const char* name;
    // Steps whose command lacks the line end give only its beginning. Where UID 9 is missing from
    // the bodies, A7 asks for it alone: an empty answer means the message is gone, an answer with
    // the UID means the server is holding it back.
    std::vector<ScriptStream::Step> afterSelect;  // from A3 on
    std::string select = kSelect;
    // The state the caller had saved. In the case with validity 6 the server says 7, so the saved
    // UID 12 means nothing any more and the search starts at 1.
    uint32_t validity = 0, last = 0;
    std::vector<uint32_t> want;
    // With UIDNEXT 20 the cursor may go to 19, as no message up to there can still arrive; without
    // UIDNEXT it stays at 12, the highest UID seen. A withheld UID 9 holds it at 8 even though 12
    // was delivered, so a later fetch starts at 9 and meets 12 again.
    uint32_t wantLast = 0;
    // The UID and announced size of each message left out of the body request. In that case the
    // server gives a size for UID 9 only, and 5 and 12 are fetched all the same.
    std::vector<PassedOver> tooLarge;
    std::vector<uint32_t> withheld;
    // True only for the mailbox with 0 EXISTS. No step follows its SELECT, because there is no
    // last message to ask the UID of.
    bool empty = false;
  } cases[] = {
      {"a message gone since the listing is covered",
       {{"A3 FETCH 3", kHighest},
        {"A4 UID SEARCH", "* SEARCH 5 9 12\r\nA4 OK\r\n"},
        {"A5 UID FETCH 5,9,12 (UID RFC822.SIZE)", kSizes + std::string("A5 OK\r\n")},
        {"A6 UID FETCH 5,9,12 (UID FLAGS BODY", Bodies({{1, 5}, {2, 12}}) + "A6 OK\r\n"},
        {"A7 UID FETCH 9 (UID)\r\n", "A7 OK\r\n"}},
       kSelect,
       0,
       0,
       {5, 12},
       12},
      {"a message the server holds back stops the cursor below it",
       {{"A3 FETCH 3", kHighest},
        {"A4 UID SEARCH", "* SEARCH 5 9 12\r\nA4 OK\r\n"},
        {"A5 UID FETCH 5,9,12 (UID RFC822.SIZE)", kSizes + std::string("A5 OK\r\n")},
        {"A6 UID FETCH 5,9,12 (UID FLAGS BODY", Bodies({{1, 5}, {3, 12}}) + "A6 OK\r\n"},
        {"A7 UID FETCH 9 (UID)\r\n", "* 2 FETCH (UID 9)\r\nA7 OK\r\n"}},
       kSelect,
       0,
       0,
       {5, 12},
       8,
       {},
       {9}},
      {"a message too large is passed over and said so",
       {{"A3 FETCH 3", kHighest},
        {"A4 UID SEARCH", "* SEARCH 5 9 12\r\nA4 OK\r\n"},
        {"A5 UID FETCH 5,9,12 (UID RFC822.SIZE)",
         "* 2 FETCH (UID 9 RFC822.SIZE 200000000)\r\nA5 OK\r\n"},
        {"A6 UID FETCH 5,12 (UID FLAGS BODY", Bodies({{1, 5}, {3, 12}}) + "A6 OK\r\n"}},
       kSelect,
       0,
       0,
       {5, 12},
       12,
       {{9, 200000000}}},
      {"UIDNEXT of the SELECT covers UIDs above the highest",
       {{"A3 FETCH 3", kHighest}},
       "* 3 EXISTS\r\n* OK [UIDVALIDITY 7] v\r\n* OK [UIDNEXT 20] n\r\nA2 OK [READ-WRITE] s\r\n",
       7,
       12,
       {},
       19},
      {"without UIDNEXT the cursor stops at the highest UID",
       {{"A3 FETCH 3", kHighest}},
       kSelect,
       7,
       12,
       {},
       12},
      {"a new UIDVALIDITY starts again at UID 1",
       {{"A3 FETCH 3", kHighest},
        {"A4 UID SEARCH UID 1:12\r\n", "* SEARCH 5 9 12\r\nA4 OK\r\n"},
        {"A5 UID FETCH 5,9,12 (UID RFC822.SIZE)", kSizes + std::string("A5 OK\r\n")},
        {"A6 UID FETCH 5,9,12 (UID FLAGS BODY", Bodies({{1, 5}, {2, 9}, {3, 12}}) + "A6 OK\r\n"}},
       kSelect,
       6,
       12,
       {5, 9, 12},
       12},
      {"an empty mailbox",
       {},
       "* 0 EXISTS\r\n* OK [UIDVALIDITY 8] v\r\n* OK [UIDNEXT 1] n\r\nA2 OK s\r\n",
       7,
       0,
       {},
       0,
       {},
       {},
       true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ScriptStream::Step> steps = {{"A2 SELECT \"INBOX\"\r\n", c.select}};
    steps.insert(steps.end(), c.afterSelect.begin(), c.afterSelect.end());
    auto s = LoggedIn(steps);
    ASSERT_TRUE(s.session);
    VL_ASSERT_OK_AND_ASSIGN(auto r, s.session->FetchSince(Bg(), "INBOX", c.validity, c.last, 200));
    EXPECT_EQ(UIDs(r), c.want);
    EXPECT_EQ(r.LastUID, c.wantLast);
    // Done even when a message is withheld; a caller that loops until Done would otherwise ask for
    // it forever.
    EXPECT_TRUE(r.Done);
    EXPECT_EQ(r.TooLarge, c.tooLarge);
    EXPECT_EQ(r.Withheld, c.withheld);
    EXPECT_EQ(r.Empty, c.empty);
  }
}

TEST(FetchSince, ServerSendingBeyondTheBatchIsNotFollowed) {
  // Sizes announced small, then far more bytes than the batch may hold.
  std::string big(kMaxMessageBytes / 2 + 1000, 'x');
  std::string bodies;
  for (int i = 1; i <= 2; ++i) {
    bodies += base::Sprintf("* %d FETCH (UID %d BODY[] {%d}\r\n", i, i, big.size()) + big + ")\r\n";
  }
  auto s = LoggedIn({
      {"A2 SELECT", "* 3 EXISTS\r\n* OK [UIDVALIDITY 7] v\r\n* OK [UIDNEXT 4] n\r\nA2 OK s\r\n"},
      {"A3 FETCH 3", "* 3 FETCH (UID 3)\r\nA3 OK\r\n"},
      {"A4 UID SEARCH", "* SEARCH 1 2 3\r\nA4 OK\r\n"},
      {"A5 UID FETCH 1:3 (UID RFC822.SIZE)",
       "* 1 FETCH (UID 1 RFC822.SIZE 10)\r\n* 2 FETCH (UID 2 RFC822.SIZE 10)\r\n"
       "* 3 FETCH (UID 3 RFC822.SIZE 10)\r\nA5 OK\r\n"},
      {"A6 UID FETCH 1:3 (UID FLAGS BODY", bodies + "A6 OK\r\n"},
  });
  ASSERT_TRUE(s.session);
  // The announced sizes add up to 30, well under the 1000 passed here, so all three UIDs go into
  // one request, written 1:3 because they are consecutive.
  auto r = s.session->FetchSince(Bg(), "INBOX", 0, 0, 200, 1000);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Text(), ::testing::HasSubstr("the server sent more than the"));
  // The first body is accepted and the second one breaks the limit, so the error names UID 2.
  EXPECT_THAT(r.error().Text(), ::testing::HasSubstr("(at UID 2)"));
}

// Only a refusal of the credentials may count as ErrAuthFailed. A NO with no code or with an alert
// does; a NO whose code says the server is unavailable or wants encryption does not, nor does BAD
// or a lost connection.
TEST(Login, ATaggedNoIsARejectionWhateverItsText) {
  struct Case {
    const char* name;
    std::string reply;  // to A1 LOGIN
    bool rejected;
  } cases[] = {
      {"plain NO (Cyrus)", "A1 NO Login failed: authentication failure\r\n", true},
      {"plain NO (Courier)", "A1 NO Login failed.\r\n", true},
      {"RFC 5530 code", "A1 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n", true},
      {"an alert (app password needed)", "A1 NO [ALERT] Application-specific password required\r\n",
       true},
      {"temporary", "A1 NO [UNAVAILABLE] try again later\r\n", false},
      {"encryption required", "A1 NO [PRIVACYREQUIRED] use TLS\r\n", false},
      {"BAD is a protocol error", "A1 BAD Wrong state\r\n", false},
      {"connection dropped", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built by hand because LoggedIn expects the login to succeed.
    auto client = std::make_unique<Client>(std::make_unique<ScriptStream>(
        std::vector<ScriptStream::Step>{{"", "* OK ready\r\n"}, {"A1 LOGIN", c.reply}}));
    VL_ASSERT_OK(client->ReadGreeting(Bg()));
    auto s = LoginOn(Bg(), std::move(client), "u", "p");
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(base::Is(s.error(), ErrAuthFailed), c.rejected) << s.error().Text();
  }
}

}  // namespace
}  // namespace vellumark::imapclient
