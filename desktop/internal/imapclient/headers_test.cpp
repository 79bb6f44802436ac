/*
 * Checks ParseHeaders and MakeSnippet against raw messages written out as string literals. Two
 * tables drive most of the work: one covers the header fields, the other covers which MIME part
 * gives the snippet and which counts as an attachment. Multipart and Part build the nested
 * messages, and Parse turns a raw string into a FetchedMessage. The remaining tests pin down the
 * limits of 864 bytes read and 200 characters kept.
 */
#include "desktop/internal/imapclient/headers.h"

#include "base/testing.h"

namespace vellumark::imapclient {
namespace {

// A parse failure is recorded with EXPECT, not ASSERT, because ASSERT cannot be used in a function
// that returns a value; the caller's own checks then still run on the fields that were left empty.
FetchedMessage Parse(const std::string& raw) {
  FetchedMessage m;
  auto st = ParseHeaders(base::AsBytes(raw), m);
  EXPECT_TRUE(st.has_value()) << st.error().Text();
  return m;
}

// The date case shows the zone being applied: 08:00 at +0200 is 06:00 UTC, which is 1797314400. In
// the encoded-word case the space between two adjacent encoded words is not part of the text, so
// the two halves join without a gap.
TEST(ParseHeaders, HeaderFields) {
  struct Case {
    const char* name;
    std::string headers;
    std::string messageID, subject, from;
    int64_t date;
  } cases[] = {
      {"plain",
       "Message-ID: <a@b>\r\nSubject: Hello\r\nFrom: Ann <ann@x.org>\r\n"
       "Date: Tue, 15 Dec 2026 08:00:00 +0200\r\n",
       "a@b", "Hello", "Ann <ann@x.org>", 1797314400},
      {"bracketed id with spaces, folded subject",
       "Message-Id:   < spaced@id >  \r\nSubject: one\r\n two\r\nFrom: x@y\r\n", "spaced@id",
       "one two", "x@y", 0},
      {"no Message-ID, no Date", "Subject: s\r\n", "", "s", "", 0},
      {"unparseable date", "Date: sometime soon\r\n", "", "", "", 0},
      {"encoded words in UTF-8 and ISO-8859-2",
       "Subject: =?UTF-8?B?R3LDvMOfZQ==?= =?ISO-8859-2?Q?=A3=F3d=BC?=\r\n"
       "From: =?UTF-8?Q?Zo=C3=AB_=C3=85ngstr=C3=B6m?= <zoe@example.com>\r\n",
       "", "GrüßeŁódź", "Zoë Ångström <zoe@example.com>", 0},
      {"word in an unknown charset keeps its ASCII", "Subject: =?x-unknown?Q?abc?= tail\r\n", "",
       "abc tail", "", 0},
      {"malformed word stays as written", "Subject: =?utf-8?Q?abc tail\r\n", "",
       "=?utf-8?Q?abc tail", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The headers of each case already end in a line break, so the added one makes the blank line
    // that ends the header block.
    FetchedMessage m = Parse(c.headers + "\r\nbody\r\n");
    EXPECT_EQ(m.MessageID, c.messageID);
    EXPECT_EQ(m.Subject, c.subject);
    EXPECT_EQ(m.From, c.from);
    EXPECT_EQ(m.Date.time_since_epoch().count(), c.date);
  }
}

// The parts must come from Part, whose trailing line break puts the closing delimiter at the start
// of a line. The preamble stands before the first delimiter and must not turn up in a snippet.
std::string Multipart(const std::string& parts) {
  return "From: a@b\r\nSubject: mp\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"BOUND\"\r\n\r\npreamble\r\n" +
         parts + "--BOUND--\r\n";
}

// Pass headers with their own line break at the end; the next one then forms the blank line before
// the body.
std::string Part(const std::string& headers, const std::string& body) {
  return "--BOUND\r\n" + headers + "\r\n" + body + "\r\n";
}

// Snippet and attachment flag are checked together because they depend on the same parts: an
// attached text/plain sets the flag but gives no snippet, while text/csv is inline yet gives none
// either.
TEST(ParseHeaders, PartsSnippetAndAttachments) {
  struct Case {
    const char* name;
    std::string raw;
    std::string snippet;
    bool attachment;
  } cases[] = {
      {"plain text body", "Subject: x\r\n\r\n  Hello,\r\n\r\n  world!  \r\n", "Hello, world!",
       false},
      {"plain part after an HTML part",
       Multipart(Part("Content-Type: text/html\r\n", "<p>html first</p>") +
                 Part("Content-Type: text/plain\r\n", "plain second")),
       "plain second", false},
      {"only HTML", Multipart(Part("Content-Type: text/html\r\n", "<p>hi</p>")), "", false},
      {"attachment disposition",
       Multipart(Part("Content-Type: text/plain\r\n", "body") +
                 Part("Content-Type: text/plain\r\nContent-Disposition: attachment; "
                      "filename=a.txt\r\n",
                      "attached")),
       "body", true},
      {"image without disposition",
       Multipart(Part("Content-Type: image/png\r\nContent-Transfer-Encoding: base64\r\n",
                      "iVBORw0KGgo=")),
       "", true},
      {"text/csv without disposition is inline",
       Multipart(Part("Content-Type: text/csv\r\n", "a,b\r\n1,2")), "", false},
      {"inline image is not an attachment",
       Multipart(Part("Content-Type: image/png\r\nContent-Disposition: inline\r\n", "x")), "",
       false},
      {"attached text/plain gives no snippet",
       Multipart(Part("Content-Type: text/plain\r\nContent-Disposition: attachment\r\n", "no") +
                 Part("Content-Type: text/plain\r\n", "yes")),
       "yes", true},
      {"quoted-printable ISO-8859-2 body",
       "Content-Type: text/plain; charset=ISO-8859-2\r\n"
       "Content-Transfer-Encoding: quoted-printable\r\n\r\nZa=BF=F3=B3=E6 g=EA=B6l=B1\r\n",
       "Zażółć gęślą", false},
      {"base64 UTF-8 body",
       "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n"
       "R3LDvMOfZSBhdXMgWsO8cmljaA==\r\n",
       "Grüße aus Zürich", false},
      {"unknown charset keeps the bytes",
       "Content-Type: text/plain; charset=x-nonexistent\r\n\r\nplain ascii\r\n", "plain ascii",
       false},
      {"invalid UTF-8 becomes replacement characters",
       "Content-Type: text/plain; charset=utf-8\r\n\r\nA\xff\xfe B\r\n",
       "A\xEF\xBF\xBD\xEF\xBF\xBD B", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FetchedMessage m = Parse(c.raw);
    EXPECT_EQ(m.Snippet, c.snippet);
    EXPECT_EQ(m.HasAttachment, c.attachment);
  }
}

size_t CountChars(const std::string& s) {
  size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so "ö" (C3 B6) counts once.
  for (unsigned char c : s) n += (c & 0xc0) != 0x80;
  return n;
}

TEST(MakeSnippet, LengthAndWhiteSpace) {
  std::string words;
  for (int i = 0; i < 300; ++i) words += (i % 7 == 0 ? "\r\n\t" : " ") + std::string("wörd");
  std::string s = MakeSnippet(words);
  EXPECT_LE(CountChars(s), 200u);
  // Each word and its space take 5 characters, so 40 words reach 200 with a space at the end;
  // trimming leaves 199.
  EXPECT_GE(CountChars(s), 195u);
  EXPECT_NE(s.back(), ' ');
  EXPECT_EQ(s.rfind("wörd wörd", 0), 0u);
  EXPECT_EQ(s.find("  "), std::string::npos);

  // When the 200th character would be a space the snippet ends before it.
  std::string exact = std::string(199, 'a') + " b";
  EXPECT_EQ(MakeSnippet(exact), std::string(199, 'a'));
  EXPECT_EQ(MakeSnippet(std::string(250, 'x')), std::string(200, 'x'));
  // The no-break space and the em space count as white space too.
  EXPECT_EQ(MakeSnippet(" \u00a0 a\u2003\u2003b \n"), "a b");
  EXPECT_EQ(MakeSnippet(""), "");
}

TEST(ParseHeaders, SnippetReadsAtMost864Bytes) {
  // 900 bytes of one word: only the first 864 are read, and 200 characters kept.
  std::string body(900, 'y');
  FetchedMessage m = Parse("Subject: long\r\n\r\n" + body);
  EXPECT_EQ(m.Snippet, std::string(200, 'y'));
  // Text after 864 bytes of white space never reaches the snippet.
  FetchedMessage late = Parse("Subject: late\r\n\r\n" + std::string(870, ' ') + "late");
  EXPECT_EQ(late.Snippet, "");
}

}  // namespace
}  // namespace vellumark::imapclient
