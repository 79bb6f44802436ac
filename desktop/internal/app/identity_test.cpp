// The content digest that tells archived messages apart.
#include "desktop/internal/app/identity.h"

#include <gtest/gtest.h>

#include "base/bytes.h"

namespace vellumark::app {
namespace {

// Checks that a message's digest ignores what storage and transport change and reacts to what the
// sender wrote. Both table tests alter one sample message and compare digests: the first expects
// the whole digest to stay equal, the second expects the hash to change. The last test pins how a
// digest is spelled out as an identity text.
constexpr std::string_view kMessage =
    "Message-ID: <a@x>\r\nFrom: Ann <ann@x.org>\r\nSubject: Hello\r\n\r\nBody line.\r\n";

ContentDigest Of(std::string_view raw) { return DigestMessage(base::AsBytes(raw)); }

// Added fields are tried before and after the sender's own, since servers do both. The mbox case
// also ends in two extra blank lines, which must not count.
TEST(DigestTest, CopiesThatOnlyServersChangedAreOneMessage) {
  struct Case {
    const char* name;
    std::string raw;
  } same[] = {
      {"line ends read as LF",
       "Message-ID: <a@x>\nFrom: Ann <ann@x.org>\nSubject: Hello\n\nBody line.\n"},
      {"delivery trace, folded",
       "Return-Path: <ann@x.org>\r\nReceived: from a\r\n\tby b; Tue, 1 Dec 2026\r\n"
       "Delivered-To: me@y.org\r\n" +
           std::string(kMessage)},
      {"mbox bookkeeping of a Mailutils-style server",
       "From ann@x.org Tue Dec  1 08:00:00 2026\r\nX-IMAPbase: 1767225600 12\r\n" +
           std::string(kMessage.substr(0, kMessage.find("\r\n\r\n"))) +
           "\r\nStatus: RO\r\nX-Status: A\r\nX-Keywords: $Label1\r\nX-UID: 7\r\n"
           "Content-Length: 12\r\nLines: 1\r\n\r\nBody line.\r\n\r\n\r\n"},
      {"label list in any letter case", "x-gmail-labels: Inbox,Work\r\n" + std::string(kMessage)},
  };
  ContentDigest want = Of(kMessage);
  // SHA-256 gives 32 bytes, written as two hex digits each.
  EXPECT_EQ(want.Hex.size(), 64u);
  for (const auto& c : same) {
    SCOPED_TRACE(c.name);
    // Compares the whole digest, so any size it carries must also not depend on CRLF or added
    // fields.
    EXPECT_EQ(Of(c.raw), want);
  }
}

TEST(DigestTest, DifferentMessagesUnderOneMessageIDDiffer) {
  struct Case {
    const char* name;
    std::string raw;
  } other[] = {
      {"another body",
       "Message-ID: <a@x>\r\nFrom: Ann <ann@x.org>\r\nSubject: Hello\r\n\r\nBody line!\r\n"},
      {"another subject",
       "Message-ID: <a@x>\r\nFrom: Ann <ann@x.org>\r\nSubject: Hello 2\r\n\r\nBody line.\r\n"},
      {"a header of the sender's", "X-Mailer: m\r\n" + std::string(kMessage)},
      // Only the header's fields are left out: the same words in the body are content.
      {"a trace line in the body", std::string(kMessage) + "Received: from a\r\n"},
      {"an empty line more inside the body",
       "Message-ID: <a@x>\r\nFrom: Ann <ann@x.org>\r\nSubject: Hello\r\n\r\n\r\nBody line.\r\n"},
  };
  ContentDigest base = Of(kMessage);
  for (const auto& c : other) {
    SCOPED_TRACE(c.name);
    // Only the hash is compared: "Body line!" is as long as "Body line.", so a size could not tell
    // them apart.
    EXPECT_NE(Of(c.raw).Hex, base.Hex);
  }
}

TEST(DigestTest, IdentityTextsCannotMeetAMessageID) {
  ContentDigest d = Of(kMessage);
  // The line feed keeps this apart from any Message-ID, as an unfolded header value holds none.
  EXPECT_EQ(TwinIdentity("a@x", d), "a@x\nsha256:" + d.Hex);
  EXPECT_EQ(DigestIdentity(d), "sha256:" + d.Hex);
  EXPECT_TRUE(ServerAddedField("X-UID"));
  EXPECT_FALSE(ServerAddedField("Message-ID"));
}

}  // namespace
}  // namespace vellumark::app
