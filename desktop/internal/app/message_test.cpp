// Reading archived messages: what the viewer gets from real-shaped messages.
#include "desktop/internal/app/message.h"

#include "base/testing.h"

namespace vellumark::app {
namespace {

using base::testing::FailedWithText;

}  // namespace

// Runs whole messages, held as string literals, through ParseMessage, ExtractAttachment and
// MessageBodyJSON and compares the results field by field. Cases() builds the table of raw
// messages and expected values; the main test reads each entry twice, with LF and with CRLF line
// ends. The extraction and JSON tests reuse entries 0 and 3 by position, so the order of the table
// matters to them. PrintTo stands outside the unnamed namespace because GoogleTest finds it by
// argument-dependent lookup in the namespace of Attachment; inside, a failed comparison would not
// print the fields.
void PrintTo(const Attachment& a, std::ostream* os) {
  *os << "{" << a.Index << ", \"" << a.Filename << "\", \"" << a.Mime << "\", " << a.Size << "}";
}

namespace {

// Messages are written with LF line ends for readability; the stored form uses CRLF,
// which every case is also read in.
std::string CRLF(std::string_view s) {
  std::string out;
  for (char c : s) {
    // A CR goes before each LF without looking at the character before it, so the input must have
    // bare LF: "a\nb" becomes "a\r\nb", but "\r\n" would become "\r\r\n".
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Serves both as the body of the image parts and as the expected payload of the data: URLs. Its 96
// characters, two of them padding, stand for 96 / 4 * 3 - 2 = 70 bytes, the size expected in the
// attachment list.
const char kPNG[] =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg"
    "==";

// Filled by position in Cases(), so a new field in the middle shifts the values of every entry.
struct Case {
  const char* name;
  std::string raw;
  std::string subject;
  std::string from;
  int64_t date;
  std::string text;  // compared after removing CR
  std::string html;  // compared after removing CR; "~" prefix: a substring
  // Sizes are those of the LF form; the test corrects them for CRLF.
  std::vector<Attachment> attachments;
};

// Works on its own copy and drops every CR, so one expected text serves both line-end forms.
std::string NoCR(std::string s) {
  std::erase(s, '\r');
  return s;
}

// Builds a new table on each call. New entries belong at the end, since other tests pick theirs by
// index.
std::vector<Case> Cases() {
  std::vector<Case> c;
  // The body of a message that is not multipart keeps its last line end, unlike the parts in the
  // cases below.
  c.push_back({"plain",
               "From: Ana Pop <ana@example.com>\nTo: b@example.com\nSubject: Hello\n"
               "Date: Tue, 15 Dec 2026 10:00:00 +0000\nMessage-ID: <1@x>\n\nJust text.\n",
               "Hello",
               "Ana Pop <ana@example.com>",
               1797328800,
               "Just text.\n",
               "",
               {}});
  // 12:00 +0200 is 10:00 UTC, hence the same Unix time as in the first case. The line end before a
  // boundary belongs to the boundary, so "Plain form" has none. An address without a display name
  // comes out in angle brackets.
  c.push_back({"alternative",
               "From: ana@example.com\nSubject: Both\nDate: Tue, 15 Dec 2026 12:00:00 +0200\n"
               "MIME-Version: 1.0\nContent-Type: multipart/alternative; boundary=\"b1\"\n\n"
               "--b1\nContent-Type: text/plain; charset=utf-8\n\nPlain form\n"
               "--b1\nContent-Type: text/html; charset=utf-8\n\n<p>HTML form</p>\n--b1--\n",
               "Both",
               "<ana@example.com>",
               1797328800,
               "Plain form",
               "<p>HTML form</p>",
               {}});
  // Three references, three outcomes: the first matches its Content-ID directly, the second needs
  // the scheme matched without regard to case and %40 decoded to "@", and the third names no part
  // and stays as written. The unnamed inline image is left out of the list, while the one with a
  // name and no disposition is listed even though the HTML shows it too.
  c.push_back(
      {"related with cid images",
       std::string("From: \"Pop, Ana\" <ana@example.com>\nSubject: Pic\nMIME-Version: 1.0\n"
                   "Content-Type: multipart/related; boundary=\"r\"\n\n"
                   "--r\nContent-Type: text/html\n\n"
                   "<img src=\"cid:logo@x\"><img src='CID:pic%40x'><img src=\"cid:none@x\">\n"
                   "--r\nContent-Type: image/png\nContent-ID: <logo@x>\n"
                   "Content-Disposition: inline\nContent-Transfer-Encoding: base64\n\n") +
           kPNG +
           "\n--r\nContent-Type: image/png; name=\"pic.png\"\nContent-ID: <pic@x>\n"
           "Content-Transfer-Encoding: base64\n\n" +
           kPNG + "\n--r--\n",
       "Pic",
       "\"Pop, Ana\" <ana@example.com>",
       0,
       "",
       std::string("<img src=\"data:image/png;base64,") + kPNG +
           "\"><img src='data:image/png;base64," + kPNG + "'><img src=\"cid:none@x\">",
       {{0, "pic.png", "image/png", 70}}});
  // Indexes run across the outer parts in order, skipping the text alternatives. Missing and blank
  // names both fall back to the position plus one, and the path in the PDF's name is kept as sent.
  // The forwarded message counts "Subject: inner", two line ends and "forwarded": 14 + 2 + 9 = 25
  // bytes. The subject is decoded, but the sender's non-ASCII name stays an encoded word.
  c.push_back({"nested multiparts, unnamed and path-named attachments",
               "From: =?UTF-8?B?xJhtaWwgxZ50ZWZhbg==?= <emil@example.ro>\n"
               "Subject: =?UTF-8?Q?Factur=C4=83_=C8=99i_raport?=\n"
               "Date: Mon, 14 Dec 2026 09:30:00 +0100\nMIME-Version: 1.0\n"
               "Content-Type: multipart/mixed; boundary=\"outer\"\n\n"
               "--outer\nContent-Type: multipart/alternative; boundary=\"inner\"\n\n"
               "--inner\nContent-Type: text/plain; charset=iso-8859-2\n"
               "Content-Transfer-Encoding: quoted-printable\n\nBun=E3 ziua\n"
               "--inner\nContent-Type: text/html\n\n<b>Bun&#259; ziua</b>\n--inner--\n"
               "--outer\nContent-Type: application/octet-stream\n"
               "Content-Transfer-Encoding: base64\n\nAAECAw==\n"
               "--outer\nContent-Type: application/pdf\n"
               "Content-Disposition: attachment; filename=\"C:\\\\docs\\\\raport.pdf\"\n\n%PDF\n"
               "--outer\nContent-Type: text/csv\nContent-Disposition: attachment;\n"
               " filename*=utf-8''list%C4%83.csv\n\na,b\n"
               "--outer\nContent-Type: message/rfc822\n\nSubject: inner\n\nforwarded\n"
               "--outer\nContent-Type: application/zip\nContent-Disposition: attachment; "
               "filename=\"   \"\n\nPK\n--outer--\n",
               "Factură și raport",
               "=?UTF-8?b?xJhtaWwgxZ50ZWZhbg==?= <emil@example.ro>",
               1797237000,
               "Bună ziua",
               "<b>Bun&#259; ziua</b>",
               {{0, "attachment-1", "application/octet-stream", 4},
                {1, "C:\\docs\\raport.pdf", "application/pdf", 4},
                {2, "listă.csv", "text/csv", 3},
                {3, "attachment-4", "message/rfc822", 25},
                {4, "attachment-5", "application/zip", 2}}});
  // The subject literal is split because a hex escape takes every hex digit that follows:
  // "\x99edin" would swallow the "ed". The header bytes are valid UTF-8 and are kept as such,
  // while the lone \xe9 in the body is not and is expected as "é".
  c.push_back({"raw 8-bit headers and an undeclared 8-bit body",
               "From: \xc8\x98tefan <s@example.ro>\nSubject: Re: \xc8\x99"
               "edin\xc8\x9b"
               "a\n"
               "Date: 14 Dec 2026 09:30:00 GMT\n\nCaf\xe9 ou th\xe9\n",
               "Re: ședința",
               "=?UTF-8?b?yJh0ZWZhbg==?= <s@example.ro>",
               1797240600,
               "Café ou thé\n",
               "",
               {}});
  // The first text part has an empty body, so the text comes from the second. A From without an
  // address gives an empty sender, and the missing Date gives 0.
  c.push_back(
      {"no Date, unparseable From, empty first text part",
       "From: nobody\nSubject: No date\nMIME-Version: 1.0\n"
       "Content-Type: multipart/mixed; boundary=x\n\n"
       "--x\nContent-Type: text/plain\n\n\n--x\nContent-Type: text/plain\n\nsecond\n--x--\n",
       "No date",
       "",
       0,
       "second",
       "",
       {}});
  // With no part to be found, the body must still reach the reader as text.
  c.push_back({"a boundary that never occurs",
               "From: a@example.com\nSubject: Broken\nMIME-Version: 1.0\n"
               "Content-Type: multipart/mixed; boundary=\"missing\"\n\nthe body is still here\n",
               "Broken",
               "<a@example.com>",
               0,
               "the body is still here\n",
               "",
               {}});
  // The disposition decides for the second text part: it is listed with its 5 bytes and not taken
  // as text. The unnamed inline GIF appears nowhere.
  c.push_back(
      {"inline attachment-looking parts stay out of the list",
       "From: a@example.com\nSubject: Inline\nMIME-Version: 1.0\n"
       "Content-Type: multipart/mixed; boundary=y\n\n"
       "--y\nContent-Type: text/plain\n\nbody\n"
       "--y\nContent-Type: text/plain\nContent-Disposition: attachment; filename=notes.txt\n\n"
       "notes\n--y\nContent-Type: image/gif\nContent-Disposition: inline\n\nGIF\n--y--\n",
       "Inline",
       "<a@example.com>",
       0,
       "body",
       "",
       {{0, "notes.txt", "text/plain", 5}}});
  return c;
}

TEST(ParseMessage, RealShapedMessages) {
  for (const Case& tc : Cases()) {
    for (bool crlf : {false, true}) {
      SCOPED_TRACE(std::string(tc.name) + (crlf ? " (CRLF)" : " (LF)"));
      // Kept in a local so that the bytes outlive the view passed to ParseMessage.
      std::string raw = crlf ? CRLF(tc.raw) : tc.raw;
      MessageBody b = ParseMessage(base::AsBytes(raw));
      EXPECT_EQ(b.Subject, tc.subject);
      EXPECT_EQ(b.From, tc.from);
      EXPECT_EQ(b.Date, tc.date);
      EXPECT_EQ(NoCR(b.Text), tc.text);
      EXPECT_EQ(NoCR(b.HTML), tc.html);
      std::vector<Attachment> want = tc.attachments;
      if (crlf) {
        // Sizes of parts whose bodies are not base64 count the line ends as stored.
        for (Attachment& a : want) {
          // The forwarded message is the only listed part with line ends inside its body, two of
          // them, so 25 becomes 27. A new case with a listed part of several lines needs its own
          // correction here.
          if (a.Mime == "message/rfc822") a.Size += 2;
        }
      }
      // The defaulted comparison covers index, name, type and size, and the order of the list.
      EXPECT_EQ(b.Attachments, want);
    }
  }
}

// Text is compared exactly here, with no CR removed. Input without a header must come back whole
// as text, and empty input must give empty fields rather than an error.
TEST(ParseMessage, TextThatIsNotMIME) {
  struct {
    const char* name;
    std::string raw;
    std::string subject, from, text;
    int64_t date;
  } cases[] = {
      // Header lines GMime refuses, but a plain reading keeps.
      {"no header at all", "just some words\nand more\n", "", "", "just some words\nand more\n", 0},
      {"empty", "", "", "", "", 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    MessageBody b = ParseMessage(base::AsBytes(tc.raw));
    EXPECT_EQ(b.Subject, tc.subject);
    EXPECT_EQ(b.From, tc.from);
    EXPECT_EQ(b.Text, tc.text);
    EXPECT_EQ(b.Date, tc.date);
    EXPECT_TRUE(b.HTML.empty());
    EXPECT_TRUE(b.Attachments.empty());
  }
}

TEST(ExtractAttachment, ByIndexWithNamesAndErrors) {
  // Entry 3 is the nested multipart message; the indexes below are those of its expected
  // attachment list.
  std::string raw = Cases()[3].raw;
  auto first = ExtractAttachment(base::AsBytes(raw), 0);
  VL_ASSERT_OK(first);
  EXPECT_EQ(first->Filename, "attachment-1");
  EXPECT_EQ(first->Mime, "application/octet-stream");
  // The extra parentheses keep the commas of the braced list from splitting the macro's arguments.
  EXPECT_EQ(first->Data, (base::Bytes{0, 1, 2, 3}));

  auto named = ExtractAttachment(base::AsBytes(raw), 2);
  VL_ASSERT_OK(named);
  EXPECT_EQ(named->Filename, "listă.csv");
  EXPECT_EQ(base::ToText(named->Data), "a,b");

  auto blank = ExtractAttachment(base::AsBytes(raw), 4);
  VL_ASSERT_OK(blank);
  EXPECT_EQ(blank->Filename, "attachment-5");

  auto inner = ExtractAttachment(base::AsBytes(raw), 3);
  VL_ASSERT_OK(inner);
  // The extracted part is itself a complete message, without the headers of the part that carried
  // it, so it can be parsed again.
  EXPECT_EQ(ParseMessage(inner->Data).Subject, "inner");

  // The message has attachments 0 to 4, so 5 is the first index past the end. A negative index
  // gets the same error, with the number as given.
  EXPECT_THAT(ExtractAttachment(base::AsBytes(raw), 5),
              FailedWithText("app: attachment 5 not found"));
  EXPECT_THAT(ExtractAttachment(base::AsBytes(raw), -1),
              FailedWithText("app: attachment -1 not found"));
  // A readable message without attachments reports the index as not found; input without a header
  // gets the other error, because it cannot be read as MIME at all.
  EXPECT_THAT(ExtractAttachment(base::AsBytes(Cases()[0].raw), 0),
              FailedWithText("app: attachment 0 not found"));
  EXPECT_THAT(ExtractAttachment(base::AsBytes(std::string("no header here\n")), 0),
              FailedWithText("app: message has no attachments"));
}

// Encoded names are decoded and quotes dropped, and the comma inside "Doe, John" does not split
// the mailbox. The group "Team" is flattened: its two members take their place in order, before
// the address that follows the group.
TEST(ParseMessage, RecipientsAsWritten) {
  MessageBody b = ParseMessage(base::AsBytes(
      "From: a@x.org\r\nTo: =?UTF-8?Q?=C5=81ukasz_W=C4=85sik?= <lw@example.pl>, \"Doe, John\" "
      "<jd@example.com>\r\nCc: Team: x@example.com, y@example.com;, z@example.com\r\n"
      "Subject: s\r\n\r\nbody\r\n"));
  EXPECT_EQ(b.To, (std::vector<std::string>{"Łukasz Wąsik <lw@example.pl>",
                                            "Doe, John <jd@example.com>"}));
  EXPECT_EQ(b.Cc,
            (std::vector<std::string>{"<x@example.com>", "<y@example.com>", "<z@example.com>"}));
}

TEST(MessageBodyJSON, FieldsInOrderAndNullWithoutAttachments) {
  MessageBody b = ParseMessage(base::AsBytes(Cases()[0].raw));
  // ParseMessage leaves the UUID empty, so it is set here to show up in the output.
  b.UUID = "m-1";
  EXPECT_EQ(
      base::EncodeJSON(MessageBodyJSON(b)),
      "{\"uuid\":\"m-1\",\"subject\":\"Hello\",\"from\":\"Ana Pop \\u003cana@example.com\\u003e\","
      "\"to\":[\"\\u003cb@example.com\\u003e\"],\"cc\":[],\"date\":1797328800,\"text\":\"Just "
      "text.\\n\",\"html\":\"\",\"attachments\":null}\n");
  // Set by hand to see the array form, and that file names are escaped in the same way.
  b.Attachments = {{0, "a<b>.txt", "text/plain", 3}};
  EXPECT_NE(base::EncodeJSON(MessageBodyJSON(b))
                .find("\"attachments\":[{\"index\":0,\"filename\":\"a\\u003cb\\u003e.txt\","
                      "\"mime\":\"text/plain\",\"size\":3}]"),
            std::string::npos);
}

}  // namespace
}  // namespace vellumark::app
