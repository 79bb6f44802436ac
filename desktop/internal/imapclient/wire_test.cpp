/*
 * Checks the IMAP client from its byte-level functions up to whole connections. The parser tests
 * feed fixed frames to `ParseResponse` and compare its token trees through `Render`, which turns
 * them into one readable string. The client tests run `Client` over a `ScriptStream` whose steps
 * pair bytes awaited from the client with the server's answer, so the expected dialogue sits in
 * the test. Error classification and the choice of a Trash mailbox are tested on plain values. The
 * last two tests use a real loopback socket, because they need a read that truly blocks.
 */
#include "desktop/internal/imapclient/wire.h"

#include <deque>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/format.h"
#include "base/testing.h"
#include "desktop/internal/imapclient/client.h"
#include "desktop/internal/imapclient/scriptstream_test.h"
#include "desktop/internal/imapclient/session.h"

namespace vellumark::imapclient {
namespace {

using testing::ScriptStream;

// A compact rendering of parsed values: atoms bare, numbers as #n, strings quoted,
// NIL, lists in parentheses.
std::string Render(const Value& v) {
  // The mark in front of a number shows which kind the parser chose: `#12` is a Number, while a
  // bare `12` would be an Atom. Quotes and backslashes inside a string are not escaped, so
  // expected texts may hold unbalanced quotes. There is no default branch; a kind outside the
  // enumerators ends at the "?" below.
  switch (v.kind) {
    case Value::Kind::Atom:
      return v.text;
    case Value::Kind::Number:
      return "#" + std::to_string(v.number);
    case Value::Kind::String:
      return "\"" + v.text + "\"";
    case Value::Kind::Nil:
      return "NIL";
    case Value::Kind::List: {
      std::string out = "(";
      for (size_t i = 0; i < v.list.size(); ++i) out += (i ? " " : "") + Render(v.list[i]);
      return out + ")";
    }
  }
  return "?";
}

// Joins the top-level tokens with spaces and adds no outer parentheses, so an empty vector gives
// "" while a single empty list gives "()".
std::string Render(const std::vector<Value>& vs) {
  std::string out;
  for (size_t i = 0; i < vs.size(); ++i) out += (i ? " " : "") + Render(vs[i]);
  return out;
}

TEST(ParseResponse, RecordedReplies) {
  // `number` stands last so that rows without a message number can leave it out and get
  // `std::nullopt`. Literal sizes count bytes after the line break: in the 15-byte body, "A: (b)"
  // takes 6, the two line breaks 4, "{3}" 3 and the last line break 2. The "{3}" inside it must
  // therefore stay content and not start another literal.
  struct Case {
    const char* name;
    std::string frame;
    ResponseKind kind;
    std::string tag, status, code, codeArgs, text, name_, fields;
    std::optional<uint64_t> number;
  } cases[] = {
      {"greeting with capability code",
       "* OK [CAPABILITY IMAP4rev1 LITERAL+ AUTH=PLAIN] Dovecot (Debian) ready.",
       ResponseKind::Untagged, "", "OK", "CAPABILITY", "IMAP4rev1 LITERAL+ AUTH=PLAIN",
       "Dovecot (Debian) ready.", "", ""},
      {"tagged NO with RFC 5530 code", "A1 NO [AUTHENTICATIONFAILED] Authentication failed.",
       ResponseKind::Tagged, "A1", "NO", "AUTHENTICATIONFAILED", "", "Authentication failed.", "",
       ""},
      {"lower-case status and code", "a2 no [trycreate] Mailbox doesn't exist: X",
       ResponseKind::Tagged, "a2", "NO", "TRYCREATE", "", "Mailbox doesn't exist: X", "", ""},
      {"tagged OK without text", "A3 OK", ResponseKind::Tagged, "A3", "OK", "", "", "", "", ""},
      {"permanent flags with \\*", "* OK [PERMANENTFLAGS (\\Answered \\Deleted \\*)] Flags",
       ResponseKind::Untagged, "", "OK", "PERMANENTFLAGS", "(\\Answered \\Deleted \\*)", "Flags",
       "", ""},
      {"COPYUID", "A4 OK [COPYUID 1702 1:3,7 10:13] Moved", ResponseKind::Tagged, "A4", "OK",
       "COPYUID", "#1702 1:3,7 10:13", "Moved", "", ""},
      {"code that is not a token list", "* NO [ALERT] Quota {almost} exceeded \"50%",
       ResponseKind::Untagged, "", "NO", "ALERT", "", "Quota {almost} exceeded \"50%", "", ""},
      {"BYE", "* BYE Logging out", ResponseKind::Untagged, "", "BYE", "", "", "Logging out", "",
       ""},
      {"continuation", "+ go ahead", ResponseKind::Continuation, "", "", "", "", "go ahead", "",
       ""},
      {"bare continuation", "+", ResponseKind::Continuation, "", "", "", "", "", "", ""},
      {"exists", "* 23 EXISTS", ResponseKind::Untagged, "", "", "", "", "", "EXISTS", "", 23},
      {"list with quoted delimiter and atom name", "* LIST (\\HasNoChildren \\Trash) \"/\" Trash",
       ResponseKind::Untagged, "", "", "", "", "", "LIST", "(\\HasNoChildren \\Trash) \"/\" Trash"},
      {"list with NIL delimiter and literal name", "* LIST () NIL {10}\r\nA \"b\" (c)\\",
       ResponseKind::Untagged, "", "", "", "", "", "LIST", "() NIL \"A \"b\" (c)\\\""},
      {"list of a bracketed Gmail name", "* LIST (\\HasNoChildren) \"/\" [Gmail]/Trash",
       ResponseKind::Untagged, "", "", "", "", "", "LIST", "(\\HasNoChildren) \"/\" [Gmail]/Trash"},
      {"quoted string escapes", "* LIST () \"/\" \"a \\\"q\\\" \\\\ b\"", ResponseKind::Untagged,
       "", "", "", "", "", "LIST", "() \"/\" \"a \"q\" \\ b\""},
      {"status", "* STATUS \"Sent Items\" (MESSAGES 12 UIDNEXT 40)", ResponseKind::Untagged, "", "",
       "", "", "", "STATUS", "\"Sent Items\" (MESSAGES #12 UIDNEXT #40)"},
      {"empty search", "* SEARCH", ResponseKind::Untagged, "", "", "", "", "", "SEARCH", ""},
      {"search", "* SEARCH 2 84 882", ResponseKind::Untagged, "", "", "", "", "", "SEARCH",
       "#2 #84 #882"},
      {"fetch with body literal containing CRLF and parentheses",
       "* 12 FETCH (UID 99 BODY[] {15}\r\nA: (b)\r\n\r\n{3}\r\n)", ResponseKind::Untagged, "", "",
       "", "", "", "FETCH", "(UID #99 BODY[] \"A: (b)\r\n\r\n{3}\r\n\")", 12},
      {"fetch with section, origin and empty literal",
       "* 1 FETCH (BODY[HEADER.FIELDS (MESSAGE-ID DATE)]<0> {0}\r\n UID 4)", ResponseKind::Untagged,
       "", "", "", "", "", "FETCH", "(BODY[HEADER.FIELDS (MESSAGE-ID DATE)]<0> \"\" UID #4)", 1},
      {"fetch with NIL body and flags", "* 2 FETCH (FLAGS (\\Seen $Label1) BODY[] NIL UID 7)",
       ResponseKind::Untagged, "", "", "", "", "", "FETCH",
       "(FLAGS (\\Seen $Label1) BODY[] NIL UID #7)", 2},
      {"bare LF literal", "* 3 FETCH (BODY[] {2}\nab UID 8)", ResponseKind::Untagged, "", "", "",
       "", "", "FETCH", "(BODY[] \"ab\" UID #8)", 3},
      {"LITERAL+ style size", "* 4 FETCH (BODY[] {1+}\r\nx)", ResponseKind::Untagged, "", "", "",
       "", "", "FETCH", "(BODY[] \"x\")", 4},
      {"number too long for 64 bits stays an atom", "* SEARCH 123456789012345678901",
       ResponseKind::Untagged, "", "", "", "", "", "SEARCH", "123456789012345678901"},
      {"unknown data with unparsable tail is kept as text", "* XWEIRD (unbalanced",
       ResponseKind::Untagged, "", "", "", "", "(unbalanced", "XWEIRD", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseResponse(c.frame);
    // ASSERT leaves the whole test function, so rows after the first rejected frame do not run;
    // the trace above names the row. The comparisons below are EXPECTs, so one bad row reports all
    // its differing fields.
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->kind, c.kind);
    EXPECT_EQ(r->tag, c.tag);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->code, c.code);
    // Comparing rendered text also checks token kinds. In the COPYUID row, 1702 must come out as a
    // Number, but "1:3,7" and "10:13" as Atoms, since they are not pure runs of digits.
    EXPECT_EQ(Render(r->codeArgs), c.codeArgs);
    EXPECT_EQ(r->text, c.text);
    EXPECT_EQ(r->name, c.name_);
    EXPECT_EQ(Render(r->fields), c.fields);
    EXPECT_EQ(r->number, c.number);
  }
}

TEST(ParseResponse, MalformedIsAnErrorNeverACrash) {
  // These frames break in different places: missing parts, a data response under a tag, unclosed
  // lists, strings and sections, a control byte. Among the literals, "{10}" is followed by only 6
  // bytes, and the size of twenty nines does not fit in 64 bits, so it must be refused and not
  // wrapped to a small number. The last frame opens 200 lists and closes none.
  const std::string cases[] = {
      "",
      "*",
      "* 12",
      "A1 FETCH (UID 1)",
      "A1 BYE bye",
      "* 1 FETCH (UID 1",
      "* 1 FETCH (BODY[] {10}\r\nshort)",
      "* 1 FETCH (BODY[] {99999999999999999999}\r\n)",
      "* 1 FETCH (BODY[] {}\r\n)",
      "* 1 FETCH (BODY[] {5} x)",
      "* LIST () \"/\" \"unterminated",
      "* LIST () \"/\" \"line\r\nbreak\"",
      "* 1 FETCH (BODY[HEADER x)",
      "* SEARCH 1 \x01",
      std::string(200, '(').insert(0, "* 1 FETCH "),
  };
  for (const auto& frame : cases) {
    auto r = ParseResponse(frame);
    EXPECT_FALSE(r.has_value()) << "accepted: " << frame;
    // EXPECT does not stop the test, so a frame accepted by mistake still gets here; the error may
    // be read only when there is one.
    if (!r) {
      EXPECT_THAT(r.error().Text(), ::testing::StartsWith("imap: malformed response: "));
    }
  }
}

TEST(ParseEnvelope, FieldsLiteralsAndNIL) {
  // The subject literal is 22 bytes, not characters: "Grüße" alone takes 7. Its C++ string is
  // split after `\x9f` because the following "e" is a hex digit and would be read as part of the
  // escape. The subject ends in "{3}", which must not be taken for a literal, and the two "to"
  // addresses follow each other without a space.
  std::string frame =
      "* 5 FETCH (UID 5 ENVELOPE (\"Tue, 15 Dec 2026 08:00:00 +0000\" {22}\r\n"
      "Gr\xc3\xbc\xc3\x9f"
      "e \"quoted\" \\ {3} ((\"Test Sender\" NIL \"sender\" \"example.com\")) NIL NIL "
      "((NIL NIL \"alice\" \"example.com\")(\"B\" NIL \"b\" \"x.org\")) NIL NIL "
      "\"<parent@x>\" {9}\r\n<id@test>))";
  auto r = ParseResponse(frame);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  const auto& items = r->fields.at(0).list;
  // The four items are UID, its number, ENVELOPE and the envelope list, which is why the list is
  // read at index 3.
  ASSERT_EQ(items.size(), 4u);
  auto e = ParseEnvelope(items[3]);
  ASSERT_TRUE(e.has_value()) << e.error().Text();
  EXPECT_EQ(e->date, "Tue, 15 Dec 2026 08:00:00 +0000");
  EXPECT_EQ(e->subject, "Grüße \"quoted\" \\ {3}");
  ASSERT_EQ(e->from.size(), 1u);
  EXPECT_EQ(e->from[0].name, "Test Sender");
  EXPECT_EQ(e->from[0].mailbox, "sender");
  EXPECT_EQ(e->from[0].host, "example.com");
  EXPECT_TRUE(e->sender.empty());
  ASSERT_EQ(e->to.size(), 2u);
  EXPECT_EQ(e->to[1].host, "x.org");
  EXPECT_EQ(e->inReplyTo, "<parent@x>");
  EXPECT_EQ(e->messageID, "<id@test>");

  // All four texts are well-formed tokens, so `ParseValues` has to accept them and the refusal
  // must come from `ParseEnvelope`. They are a list of two fields where ten are needed, a string
  // where a list is needed, an address list holding numbers, and an address with two parts where
  // four are needed.
  for (const char* bad : {"(NIL NIL)", "\"text\"", "(NIL NIL (1 2) NIL NIL NIL NIL NIL NIL NIL)",
                          "(NIL NIL ((NIL NIL)) NIL NIL NIL NIL NIL NIL NIL)"}) {
    auto v = ParseValues(bad);
    ASSERT_TRUE(v.has_value()) << bad;
    // `ParseValues` returns the top-level tokens, so the parenthesised list is element 0 and not
    // the vector itself.
    EXPECT_FALSE(ParseEnvelope(v->at(0)).has_value()) << bad;
  }
}

TEST(MailboxNames, ModifiedUTF7) {
  // Each pair is checked in both directions. For "ü", U+00FC, the 16 bits 0000000011111100 split
  // into 000000, 001111 and 11, and the last group is padded to 110000, which gives "APw" between
  // "&" and "-". A literal "&" becomes "&-", and "," stands where ordinary Base64 has "/", so that
  // "/" stays free as a hierarchy delimiter.
  struct Case {
    std::string utf8, mutf7;
  } cases[] = {
      {"INBOX", "INBOX"},
      {"Tom & Jerry", "Tom &- Jerry"},
      {"Entwürfe", "Entw&APw-rfe"},
      {"日本語", "&ZeVnLIqe-"},
      {"~peter/mail/台北/日本語", "~peter/mail/&U,BTFw-/&ZeVnLIqe-"},
      {"Ärger & 🎉", "&AMQ-rger &- &2DzfiQ-"},
      {"a\tb", "a&AAk-b"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeMailboxName(c.utf8), c.mutf7) << c.utf8;
    auto back = DecodeMailboxName(c.mutf7);
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    EXPECT_EQ(*back, c.utf8);
  }
  // The refused names include a shift without its closing "-", a character outside the alphabet,
  // raw 8-bit bytes, and a shift of two characters, whose 12 bits cannot fill one 16-bit unit.
  for (const char* bad : {"&Jjo", "&Jjo!-", "&AGE-", "&2D0-", "caf\xc3\xa9", "&AM-"}) {
    EXPECT_FALSE(DecodeMailboxName(bad).has_value()) << bad;
  }
  // Invalid UTF-8 is sent as U+FFFD rather than raw bytes.
  EXPECT_EQ(EncodeMailboxName("a\xff"), "a&,,0-");
}

TEST(Arguments, QuotingAndUIDSets) {
  // Even a plain word is expected back in quotes. `std::nullopt` for the 8-bit, CR LF and NUL
  // cases tells the caller to send a literal instead.
  EXPECT_EQ(QuoteArg("alice"), "\"alice\"");
  EXPECT_EQ(QuoteArg("a\"b\\c d"), "\"a\\\"b\\\\c d\"");
  EXPECT_EQ(QuoteArg(""), "\"\"");
  EXPECT_EQ(QuoteArg("p\xc3\xa4ss"), std::nullopt);
  EXPECT_EQ(QuoteArg("a\r\nb"), std::nullopt);
  // The explicit length keeps the NUL and the "b" in the string; built from the pointer alone, it
  // would be just "a" and the test would check nothing.
  EXPECT_EQ(QuoteArg(std::string("a\0b", 3)), std::nullopt);

  EXPECT_EQ(FormatUIDSet({}), "");
  EXPECT_EQ(FormatUIDSet({7}), "7");
  // Neighbours are joined from two UIDs upward: 1, 2, 3 gives "1:3", the lone 7 stays single, and
  // 9, 10 gives "9:10".
  EXPECT_EQ(FormatUIDSet({1, 2, 3, 7, 9, 10}), "1:3,7,9:10");
  // The run ends at the largest 32-bit value, where adding 1 to look for the next neighbour would
  // wrap to 0.
  EXPECT_EQ(FormatUIDSet({4294967294u, 4294967295u}), "4294967294:4294967295");
}

base::Context Bg() { return base::Context::Background(); }

TEST(Client, SynchronisingLiteralWaitsForContinuation) {
  // The password goes out as a literal because of its 8-bit character; "ä" is two bytes, which
  // makes 11 in total. The greeting does not offer LITERAL+, so the client has to stop after
  // "{11}" until the "+" line arrives.
  auto owned = std::make_unique<ScriptStream>(std::vector<ScriptStream::Step>{
      {"", "* OK ready\r\n"},
      {"{11}\r\n", "+ Ready for literal data\r\n"},
      {"p\xc3\xa4ss \"w\"\\x\r\n", "A1 OK [CAPABILITY IMAP4rev1 MOVE] Logged in\r\n"},
  });
  // The raw pointer is taken before ownership moves into the client and stays usable only while
  // `c` is alive.
  ScriptStream* script = owned.get();
  Client c(std::move(owned));
  VL_ASSERT_OK(c.ReadGreeting(Bg()));
  VL_ASSERT_OK(c.Login(Bg(), "al ice", "p\xc3\xa4ss \"w\"\\x"));
  EXPECT_EQ(script->written(), "A1 LOGIN \"al ice\" {11}\r\np\xc3\xa4ss \"w\"\\x\r\n");
  // The greeting announced no capabilities, so this one can only come from the response code of
  // the LOGIN answer. The lookup ignores case.
  EXPECT_TRUE(c.HasCapability("move"));
}

TEST(Client, LiteralPlusSendsAtOnce) {
  // The script contains no "+" line. A client that waited for one after "{4+}" would never get its
  // answer, so finishing the command shows that the literal was sent without a pause.
  auto owned = std::make_unique<ScriptStream>(std::vector<ScriptStream::Step>{
      {"", "* OK [CAPABILITY IMAP4rev1 LITERAL+] ready\r\n"},
      {"A1 APPEND", "A1 OK appended\r\n"},
  });
  ScriptStream* script = owned.get();
  Client c(std::move(owned));
  VL_ASSERT_OK(c.ReadGreeting(Bg()));
  Command cmd("APPEND");
  cmd.Mailbox("Entwürfe").Str("a\r\nb");
  VL_ASSERT_OK(c.Execute(Bg(), cmd));
  // The encoded mailbox name is plain ASCII and fits in quotes, while the line break in the second
  // argument forces a literal of 4 bytes.
  EXPECT_EQ(script->written(), "A1 APPEND \"Entw&APw-rfe\" {4+}\r\na\r\nb\r\n");
}

TEST(Client, ServerFailuresAndBrokenStreams) {
  // Each literal within the limit, together beyond what one response may hold.
  std::string manyLiterals = "* 1 FETCH (UID 7";
  // Five literals of 16000 bytes make 80000, above the 65536 named in the expected error, though
  // none of them exceeds it alone. This needs a running total over the response and not only a
  // check of each literal.
  for (int i = 1; i <= 5; ++i)
    manyLiterals += base::Sprintf(" BODY[%d] {16000}\r\n", i) + std::string(16000, 'x');
  manyLiterals += ")\r\n";
  struct Case {
    const char* name;
    std::string afterCommand;  // the server's bytes after "A1 NOOP"
    const char* wantError;     // prefix of the error text
  } cases[] = {
      {"tagged NO keeps the code", "A1 NO [UNAVAILABLE] try later\r\n",
       "imap: NOOP: NO [UNAVAILABLE] try later"},
      {"BYE then close", "* BYE shutting down\r\n",
       "imap: server closed the connection (BYE shutting down): "},
      {"truncated line", "* 1 EXISTS", "imap: read: connection closed"},
      {"truncated literal", "* 1 FETCH (BODY[] {100}\r\nonly a few", "imap: read: connection"},
      {"huge literal names the message", "* 1 FETCH (UID 7 BODY[] {9999999999}\r\n",
       "imap: server announced a literal of 9999999999 bytes (message UID 7), more than"},
      {"literals adding up", manyLiterals, "imap: response larger than 65536 bytes"},
      {"malformed", "* 1 FETCH (UID\r\n", "imap: malformed response: "},
      {"unexpected continuation", "+ what\r\n", "imap: NOOP: unexpected continuation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Limits limits;
    // Raising this to 1 MiB does not loosen the bound in these cases: no login has taken place,
    // and the expected error still names 65536 bytes.
    limits.maxResponse = 1 << 20;
    // Each case gets a new client, so the command tag is A1 every time and a connection broken by
    // one case cannot affect the next. In the huge literal case the script ends right after the
    // announced size, so the refusal must come from the number alone.
    Client client(std::make_unique<ScriptStream>(std::vector<ScriptStream::Step>{
                      {"", "* OK ready\r\n"}, {"A1 NOOP\r\n", c.afterCommand}}),
                  limits);
    VL_ASSERT_OK(client.ReadGreeting(Bg()));
    auto r = client.Execute(Bg(), Command("NOOP"));
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().Text(), ::testing::StartsWith(c.wantError));
  }
}

// Until the server has accepted the password it may send a few kilobytes at a time;
// after that, up to one message.
TEST(Client, BoundsBeforeAndAfterLogin) {
  // 100 << 10 is 102400 bytes, above the 65536 allowed before login. The same literal is used on
  // both sides of the login, so only the login state decides whether it is accepted.
  std::string big(100 << 10, 'x');
  std::string literal = base::Sprintf("{%d}\r\n", big.size()) + big;
  Client before(std::make_unique<ScriptStream>(
      std::vector<ScriptStream::Step>{{"", "* OK [ALERT " + literal + "] hello\r\n"}}));
  auto st = before.ReadGreeting(Bg());
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().Text(), ::testing::HasSubstr("literal of 102400 bytes"));

  Client after(std::make_unique<ScriptStream>(std::vector<ScriptStream::Step>{
      {"", "* OK ready\r\n"},
      {"A1 LOGIN", "A1 OK [CAPABILITY IMAP4rev1] in\r\n"},
      {"A2 NOOP", "* 1 FETCH (UID 4 BODY[] " + literal + ")\r\nA2 OK done\r\n"}}));
  VL_ASSERT_OK(after.ReadGreeting(Bg()));
  VL_ASSERT_OK(after.Login(Bg(), "u", "p"));
  VL_ASSERT_OK(after.Execute(Bg(), Command("NOOP")));
}

TEST(Client, GreetingAndSTARTTLSGuards) {
  Client bye(std::make_unique<ScriptStream>(
      std::vector<ScriptStream::Step>{{"", "* BYE too many connections\r\n"}}));
  auto st = bye.ReadGreeting(Bg());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "imap: greeting: BYE too many connections");

  // Bytes queued after the STARTTLS answer would be read as if they came over TLS.
  Client injected(std::make_unique<ScriptStream>(
      std::vector<ScriptStream::Step>{
          {"", "* OK [CAPABILITY IMAP4rev1 STARTTLS] ready\r\n"},
          {"A1 STARTTLS\r\n", "A1 OK Begin TLS\r\n* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN]\r\n"}},
      false));
  VL_ASSERT_OK(injected.ReadGreeting(Bg()));
  // The tagged OK and a further untagged line arrive in the same script step, so the second line
  // is already waiting when the upgrade is due to start. StartTLS has to fail here and not carry
  // on with those bytes.
  auto tls = injected.StartTLS(Bg(), "imap.example.com");
  ASSERT_FALSE(tls.has_value());
  EXPECT_THAT(tls.error().Text(), ::testing::HasSubstr("before the TLS handshake"));

  // A plain connection that greets with PREAUTH cannot be upgraded.
  Client preauth(std::make_unique<ScriptStream>(
      std::vector<ScriptStream::Step>{{"", "* PREAUTH welcome\r\n"}}, false));
  VL_ASSERT_OK(preauth.ReadGreeting(Bg()));
  EXPECT_FALSE(preauth.StartTLS(Bg(), "imap.example.com").has_value());

  auto plainOwned = std::make_unique<ScriptStream>(
      std::vector<ScriptStream::Step>{{"", "* OK ready\r\n"}}, false);
  ScriptStream* plain = plainOwned.get();
  Client c(std::move(plainOwned));
  VL_ASSERT_OK(c.ReadGreeting(Bg()));
  EXPECT_FALSE(c.Login(Bg(), "alice", "secret").has_value());
  // The error alone would not show whether the credentials had already gone out; an empty write
  // log proves that Login refused before sending a byte.
  EXPECT_EQ(plain->written(), "");
}

TEST(Classify, ResponseCodes) {
  auto err = [](const char* status, const char* code) {
    Response r;
    r.status = status;
    r.code = code;
    r.text = "text";
    return MakeServerError("SELECT", r);
  };
  EXPECT_TRUE(base::Is(Classify(err("NO", "TRYCREATE")), ErrMailboxNotFound));
  EXPECT_TRUE(base::Is(Classify(err("BAD", "NONEXISTENT")), ErrMailboxNotFound));
  EXPECT_TRUE(base::Is(Classify(err("NO", "AUTHENTICATIONFAILED")), ErrAuthFailed));
  EXPECT_TRUE(base::Is(Classify(err("NO", "AUTHORIZATIONFAILED")), ErrAuthFailed));
  // The classified error puts its own text in front and keeps the server's answer whole behind it.
  EXPECT_EQ(Classify(err("NO", "AUTHORIZATIONFAILED")).Text(),
            "imapclient: authentication failed: imap: SELECT: NO [AUTHORIZATIONFAILED] text");
  // The code counts only together with a fitting status: TRYCREATE under BYE is not a missing
  // mailbox. Errors that match no rule come back with their text unchanged.
  for (auto e : {err("NO", ""), err("BYE", "TRYCREATE")}) {
    base::Error c = Classify(e);
    EXPECT_FALSE(base::Is(c, ErrMailboxNotFound) || base::Is(c, ErrAuthFailed)) << c.Text();
    EXPECT_EQ(c.Text(), e.Text());
  }
}

TEST(PickTrashMailbox, PreferenceRules) {
  // The rows fix the order of the rules. A `\Trash` attribute, compared without case, beats any
  // name, and the last such mailbox wins. After that come known names in order of preference, not
  // in list order: "Trash" is chosen although "Bin" is listed first. `\Noselect` entries are
  // skipped, and a name under INBOX counts while one under another folder does not.
  struct Case {
    const char* name;
    std::vector<ListEntry> list;
    const char* want;  // nullptr: not found
  } cases[] = {
      {"special-use wins over the name",
       {{"Trash", {"\\HasNoChildren"}}, {"Papierkorb", {"\\HasNoChildren", "\\Trash"}}},
       "Papierkorb"},
      {"last special-use mailbox", {{"A", {"\\Trash"}}, {"B", {"\\trash"}}}, "B"},
      {"Trash before Bin", {{"Bin", {}}, {"Trash", {}}}, "Trash"},
      {"Gmail first", {{"Trash", {}}, {"[Gmail]/Trash", {}}}, "[Gmail]/Trash"},
      {"case ignored, commoner name first", {{"Deleted Items", {}}, {"trash", {}}}, "trash"},
      {"under the personal prefix",
       {{"INBOX", {}}, {"INBOX.Junk", {}}, {"INBOX.Trash", {}}},
       "INBOX.Trash"},
      {"localised", {{"INBOX", {}}, {"Coș de gunoi", {}}, {"Ciorne", {}}}, "Coș de gunoi"},
      {"containers are not mailboxes", {{"Trash", {"\\Noselect"}}, {"Bin", {}}}, "Bin"},
      {"a folder of a folder is not the Trash", {{"Projects/Trash", {}}}, nullptr},
      {"nothing", {{"INBOX", {}}, {"Trashcan", {}}}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = PickTrashMailbox(c.list);
    if (c.want == nullptr) {
      EXPECT_THAT(r, base::testing::FailedWithText("imapclient: no Trash mailbox found"));
    } else {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, c.want);
    }
  }
}

// A loopback listener that accepts and greets but then never answers.
class SilentServer {
 public:
  // The address is zero-initialised, so the port is 0 and the system picks a free one;
  // `getsockname` then reads back which. The socket is already listening before the constructor
  // returns, so a client can connect even if the thread has not reached `accept` yet.
  SilentServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd_, 4), 0);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      int c = accept(fd_, nullptr, nullptr);
      // `accept` fails when the destructor shuts the listener down before a client has come; the
      // thread then simply ends.
      if (c < 0) return;
      const char greet[] = "* OK ready\r\n";
      (void)!write(c, greet, sizeof greet - 1);
      char buf[256];
      // Input is read and dropped until the peer closes or the read fails. The thread thus lives
      // as long as the client's connection.
      while (read(c, buf, sizeof buf) > 0) {
      }
      close(c);
    });
  }
  // `shutdown` wakes a thread still blocked in `accept`, which closing the descriptor alone does
  // not ensure on Linux. It does not end an accepted connection, so `join` waits until the client
  // has closed its side. Tests must therefore declare the server before the client, so that it is
  // destroyed last.
  ~SilentServer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
  std::thread thread_;
};

TEST(Client, CancellationEndsABlockedCommand) {
  SilentServer server;
  auto stream = Dial(Bg(), "127.0.0.1", server.port(), false);
  VL_ASSERT_OK(stream);
  Client c(std::move(*stream));
  VL_ASSERT_OK(c.ReadGreeting(Bg()));
  base::Context ctx = Bg().WithCancel();
  // The delay gives Execute time to send the command and block in its read, so that the
  // cancellation has to interrupt a waiting call.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ctx.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = c.Execute(ctx, Command("NOOP"));
  // The thread uses `ctx` by reference and must be joined before the test function is left;
  // destroying a joinable `std::thread` terminates the program.
  canceller.join();
  EXPECT_THAT(r, base::testing::FailedWith(base::ErrCanceled));
  // The bound is deliberately loose: it tells a cancelled call from a hanging one without failing
  // on a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  // The connection is unusable afterwards.
  EXPECT_FALSE(c.Execute(Bg(), Command("NOOP")).has_value());
}

TEST(Client, IdleLimitEndsASilentServer) {
  SilentServer server;
  DialOptions opts;
  // The command runs under a background context that nobody cancels, so this limit is what has to
  // end the wait.
  opts.idleLimit = std::chrono::milliseconds(200);
  auto stream = Dial(Bg(), "127.0.0.1", server.port(), false, opts);
  VL_ASSERT_OK(stream);
  Client c(std::move(*stream));
  VL_ASSERT_OK(c.ReadGreeting(Bg()));
  auto r = c.Execute(Bg(), Command("NOOP"));
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Text(), ::testing::HasSubstr("read: no answer for"));
}

}  // namespace
}  // namespace vellumark::imapclient
