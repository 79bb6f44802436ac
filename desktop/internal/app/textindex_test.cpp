// The text index against real parts: mail archived from the private Dovecot is found by
// words of its body, recipients and attachments, and a background pass indexes what was
// archived without it.
#include <algorithm>

#include "base/testing.h"
#include "desktop/internal/app/app.h"
#include "desktop/internal/app/app_testing.h"
#include "desktop/internal/app/message.h"

namespace vellumark::app {
namespace {

using apptest::Append;
using apptest::Ctx;
using apptest::Login;
using apptest::NewMailUser;

// Three messages whose distinctive words are only in their bodies (past what the
// snippet shows), recipients and attachments: plain text, HTML only (with a script and
// entities), and a text attachment beside an image.
std::vector<std::string> Mails() {
  const std::string filler(600, '.');
  return {
      "Message-ID: <t1@x>\r\nFrom: Zoë <zoe@example.se>\r\nTo: Łukasz Wąsik <lw@example.pl>\r\n"
      "Cc: boss@example.com\r\nDate: Tue, 15 Dec 2026 08:00:00 +0000\r\nSubject: hello\r\n\r\n" +
          filler + " The quokka estimate is attached.\r\n",
      "Message-ID: <t2@x>\r\nFrom: a@example.com\r\nTo: b@example.com\r\n"
      "Date: Wed, 16 Dec 2026 08:00:00 +0000\r\nSubject: news\r\nMIME-Version: 1.0\r\n"
      "Content-Type: text/html; charset=utf-8\r\n\r\n"
      "<html><head><style>p{color:wombatstyle}</style><script>var platypusscript=1;</script>"
      "</head><body><p>" +
          filler + "Caf&eacute; &amp; Stra&szlig;e <b>numbat</b>&#33;</p></body></html>\r\n",
      "Message-ID: <t3@x>\r\nFrom: a@example.com\r\nTo: b@example.com\r\n"
      "Date: Thu, 17 Dec 2026 08:00:00 +0000\r\nSubject: files\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\n"
      "see attached\r\n--b\r\nContent-Type: text/plain; name=\"notes.txt\"\r\n"
      "Content-Disposition: attachment; filename=\"notes.txt\"\r\n\r\nthe bilby minutes\r\n"
      "--b\r\nContent-Type: image/png; name=\"pic.png\"\r\nContent-Disposition: attachment\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\niVBORw0KGgo=\r\n--b--\r\n",
  };
}

class TextIndexTest : public apptest::ArchiveFixture {
 protected:
  std::string Find(std::string_view q) {
    auto r = db_->Search(Ctx(), q, 100, 0);
    if (!r) return "error: " + r.error().Text();
    std::vector<std::string> subjects;
    for (const auto& m : r->Messages) subjects.push_back(m.Subject);
    std::sort(subjects.begin(), subjects.end());
    std::string out;
    for (const auto& s : subjects) out += (out.empty() ? "" : " ") + s;
    return out;
  }

  void ExpectAllFound() {
    const std::pair<const char*, const char*> cases[] = {
        {"quokka", "hello"},
        {"to:lukasz", "hello"},
        {"to:wasik", "hello"},
        {"cc:boss", "hello"},
        {"to:boss", ""},
        {"numbat", "news"},
        {"cafe strasse", "news"},
        {"wombatstyle", ""},
        {"platypusscript", ""},
        {"bilby", "files"},
        {"filename:notes", "files"},
        {"filename:pic.png", "files"},
    };
    for (const auto& [q, want] : cases) EXPECT_EQ(Find(q), want) << q;
  }
};

TEST_F(TextIndexTest, ArchivedMailIsFoundByItsTextAndReindexedInTheBackground) {
  auto u = NewMailUser();
  {
    auto s = Login(u);
    ASSERT_NE(s, nullptr);
    for (const auto& raw : Mails()) VL_ASSERT_OK(Append(*s, "INBOX", raw));
  }
  VL_ASSERT_OK(app_->ConnectAccount(Ctx(), Address(u), "", u.password));
  VL_ASSERT_OK(app_->SyncAll(Ctx()));
  // Indexed while archiving: no pass needed.
  ExpectAllFound();
  VL_ASSERT_OK_AND_ASSIGN(bool done, app_->IndexArchivedText(Ctx(), std::chrono::seconds(30)));
  EXPECT_TRUE(done);

  // As on a device that did not archive them: the index is empty, the pass fetches.
  {
    base::sqlite::Conn c = db_->Acquire();
    VL_ASSERT_OK(
        c.Exec("DELETE FROM message_text_docs; INSERT INTO messages_text (messages_text) VALUES "
               "('delete-all')"));
  }
  EXPECT_EQ(Find("quokka"), "");
  VL_ASSERT_OK_AND_ASSIGN(auto todo, db_->MessagesWithoutText(Ctx(), INT64_MAX, 10));
  ASSERT_EQ(todo.size(), 3u);
  {
    std::lock_guard lock(fetcher_.mu);
    fetcher_.failing.insert(todo[1].UUID);  // the link drops for one of them
  }
  VL_ASSERT_OK_AND_ASSIGN(done, app_->IndexArchivedText(Ctx(), std::chrono::seconds(30)));
  EXPECT_TRUE(done);  // the pass went through; the one left waits for the next
  TextIndexState st = app_->TextIndexing();
  EXPECT_EQ(st.Indexed, 2);
  EXPECT_EQ(st.Total, 3);
  EXPECT_FALSE(st.Active);
  VL_ASSERT_OK_AND_ASSIGN(auto left, db_->MessagesWithoutText(Ctx(), INT64_MAX, 10));
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].UUID, todo[1].UUID);

  {
    std::lock_guard lock(fetcher_.mu);
    fetcher_.failing.clear();
  }
  VL_ASSERT_OK_AND_ASSIGN(done, app_->IndexArchivedText(Ctx(), std::chrono::seconds(30)));
  EXPECT_TRUE(done);
  EXPECT_EQ(app_->TextIndexing().Indexed, 3);
  ExpectAllFound();

  // A budget already spent stops a pass before it fetches anything.
  {
    base::sqlite::Conn c = db_->Acquire();
    VL_ASSERT_OK(
        c.Exec("DELETE FROM message_text_docs; INSERT INTO messages_text (messages_text) VALUES "
               "('delete-all')"));
  }
  VL_ASSERT_OK_AND_ASSIGN(done, app_->IndexArchivedText(Ctx(), std::chrono::seconds(0)));
  EXPECT_FALSE(done);
  EXPECT_EQ(Find("quokka"), "");
}

TEST(MessageTextOf, BoundsWhatItReads) {
  std::string big = "Content-Type: text/plain\r\n\r\n" + std::string(5000, 'a') + " tail\r\n";
  TextLimits small;
  small.MaxText = 100;
  statedb::MessageText t = MessageTextOf(base::AsBytes(big), small);
  EXPECT_EQ(t.Body.size(), 100u);
  // An attachment above the byte bound is skipped and counted; a failing extractor too.
  std::string two =
      "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
      "Content-Type: application/pdf; name=a.pdf\r\nContent-Disposition: attachment\r\n\r\n" +
      std::string(300, 'x') +
      "\r\n--b\r\nContent-Type: application/pdf; name=b.pdf\r\n"
      "Content-Disposition: attachment\r\n\r\nsmall\r\n--b--\r\n";
  TextLimits limits;
  limits.MaxAttachmentBytes = 200;
  limits.Attachments = [](std::string_view, std::string_view,
                          std::string_view) -> std::optional<std::string> { return std::nullopt; };
  t = MessageTextOf(base::AsBytes(two), limits);
  EXPECT_EQ(t.FailedParts, 2);
  EXPECT_EQ(t.Filenames, "a.pdf\nb.pdf");
}

TEST(MessageTextOf, ReadsTheMessagesItAnswers) {
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"References: <root@x> <a@x>\r\n\t<b@x>\r\nIn-Reply-To: <b@x>\r\n", {"root@x", "a@x", "b@x"}},
      {"In-Reply-To: <only@x> (sent by Ana)\r\n", {"only@x"}},
      {"References: not an id\r\n", {}},
      {"", {}},
  };
  for (const auto& [headers, want] : cases) {
    std::string raw = std::string("Subject: s\r\n") + headers + "\r\nbody\r\n";
    EXPECT_EQ(MessageTextOf(base::AsBytes(raw)).References, want) << headers;
  }
}

}  // namespace
}  // namespace vellumark::app
