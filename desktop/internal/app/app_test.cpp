// Accounts and archiving against the private Dovecot, the project's archive server and a
// real state database (run through scripts/with-services).
#include "desktop/internal/app/app.h"

#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include "base/log.h"
#include "desktop/internal/app/app_testing.h"
#include "desktop/internal/app/read.h"
#include "desktop/internal/changelog/payloads.h"
#include "desktop/internal/sync/message_uuid.h"

namespace vellumark::app {
namespace {

using apptest::Append;
using apptest::Create;
using apptest::Ctx;
using apptest::Env;
using apptest::Login;
using apptest::Mail;
using apptest::NewMailUser;
using base::testing::FailedWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class AppTest : public apptest::ArchiveFixture {};

std::string FileText(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST_F(AppTest, ConnectChecksThePasswordAndNeverKeepsItInClear) {
  auto u = NewMailUser();
  std::vector<std::string> logged;
  base::ScopedLogCapture capture([&](std::string_view l) { logged.emplace_back(l); });

  auto bad = app_->ConnectAccount(Ctx(), Address(u), "", "not-" + u.password);
  EXPECT_THAT(bad, FailedWith(ErrCredentialsRejected));
  EXPECT_THAT(base::testing::ErrorText(bad),
              StartsWith("app: the mail server rejected these credentials: "));
  EXPECT_EQ(CountOp("account_added"), 0);
  VL_ASSERT_OK_AND_ASSIGN(auto none, db_->ListAccounts(Ctx()));
  EXPECT_TRUE(none.empty());

  VL_ASSERT_OK_AND_ASSIGN(std::string id, app_->ConnectAccount(Ctx(), Address(u), "", u.password));
  VL_ASSERT_OK_AND_ASSIGN(auto accounts, db_->ListAccounts(Ctx()));
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0].UUID, id);
  EXPECT_EQ(accounts[0].DisplayName, Address(u));
  EXPECT_TRUE(accounts[0].Connected);
  VL_ASSERT_OK(app_->SyncAccount(Ctx(), id));

  // Nowhere in clear: not in errors, log lines, the state database or the server's files.
  EXPECT_EQ(base::testing::ErrorText(bad).find(u.password), std::string::npos);
  for (const auto& l : logged) EXPECT_EQ(l.find(u.password), std::string::npos) << l;
  db_.reset();
  app_.reset();
  engine_.reset();
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir_)) {
    if (!e.is_regular_file()) continue;
    EXPECT_EQ(FileText(e.path()).find(u.password), std::string::npos) << e.path();
  }
}

// An address whose domain is in the provider table connects to the table's server and
// never runs discovery; an unknown domain takes the host discovery found.
TEST_F(AppTest, ProviderTableOrDiscovery) {
  auto u = NewMailUser();
  VL_ASSERT_OK_AND_ASSIGN(std::string known,
                          app_->ConnectAccount(Ctx(), Address(u, "gmx.net"), "Mine", u.password));
  EXPECT_EQ(detects_, 0);
  auto [provider, found] = imapclient::Detect(Address(u, "gmx.net"));
  ASSERT_TRUE(found);
  EXPECT_EQ(hosts_.at(0), base::Sprintf("%s:%d", provider.Host, provider.Port));

  VL_ASSERT_OK_AND_ASSIGN(std::string unknown,
                          app_->ConnectAccount(Ctx(), Address(u), "", u.password));
  EXPECT_EQ(detects_, 1);
  EXPECT_EQ(hosts_.at(1), "imap.example.test:993");

  std::map<std::string, changelog::AccountAddedPayload> added;
  for (const auto& [op, payload] : Records()) {
    if (op != "account_added") continue;
    changelog::AccountAddedPayload p;
    VL_ASSERT_OK(changelog::Decode(base::AsBytes(payload), &p));
    added[p.AccountUUID] = p;
  }
  ASSERT_EQ(added.size(), 2u);
  EXPECT_EQ(added[known].Provider, provider.Name);
  EXPECT_EQ(added[known].DisplayName, "Mine");
  EXPECT_EQ(added[known].CredentialType,
            provider.RequiresAppPassword ? "app_password" : "imap_password");
  EXPECT_EQ(added[unknown].Provider, "imap.example.test");
  EXPECT_EQ(added[unknown].Host, "imap.example.test");
  EXPECT_EQ(added[unknown].CredentialType, "imap_password");
  EXPECT_FALSE(added[unknown].RequiresAppPW);
}

// The mailboxes users have: messages without Message-ID or Date, encoded and 8-bit
// headers, a nested mailbox under a container, a non-ASCII name, the same message in two
// mailboxes, an empty mailbox and a 20 MB message. Everything is archived once, byte
// for byte; a second run appends nothing.
TEST_F(AppTest, ArchivesAwkwardMailboxesOnceAndExactly) {
  auto u = NewMailUser();
  auto s = Login(u);
  ASSERT_NE(s, nullptr);
  VL_ASSERT_OK(Create(*s, "Projects/2026"));  // "Projects" becomes a container
  VL_ASSERT_OK(Create(*s, "Reçus été"));
  VL_ASSERT_OK(Create(*s, "Empty"));
  std::string big = "Message-ID: <big@example.com>\r\nSubject: big\r\nFrom: a@b.c\r\n\r\n";
  while (big.size() < (size_t{20} << 20)) big += std::string(998, 'x') + "\r\n";
  std::vector<std::pair<std::string, std::string>> put = {
      {"INBOX", Mail(1, "one@example.com")},
      {"INBOX", Mail(2, "")},
      {"INBOX", Mail(3, "three@example.com", "")},
      {"INBOX",
       "Message-ID: <enc@example.com>\r\nFrom: =?UTF-8?B?SsO8cmdlbiBNw7xsbGVy?= <j@example.com>\r\n"
       "Subject: =?ISO-8859-2?Q?Za=BF=F3=B3=E6?= and Gr\xc3\xbc\xc3\x9f"
       "e\r\n"
       "Date: Mon, 14 Dec 2026 10:00:00 +0100\r\n\r\nText.\r\n"},
      {"INBOX", big},
      {"Projects/2026", Mail(5, "nested@example.com")},
      {"Reçus été", Mail(6, "recu@example.com")},
      {"Archive", Mail(1, "one@example.com")},  // the same message again
  };
  for (const auto& [mb, raw] : put) VL_ASSERT_OK(Append(*s, mb, raw));

  VL_ASSERT_OK_AND_ASSIGN(std::string acc, app_->ConnectAccount(Ctx(), Address(u), "", u.password));
  VL_ASSERT_OK_AND_ASSIGN(int64_t n, app_->SyncAccount(Ctx(), acc));
  EXPECT_EQ(n, 7);  // the copy in Archive is the same message
  EXPECT_EQ(CountOp("msg_added"), 7);

  // Byte for byte what the server holds: each message fetched again over IMAP, its
  // object downloaded from the archive and opened.
  for (const std::string mb : {"INBOX", "Projects/2026", "Reçus été"}) {
    VL_ASSERT_OK_AND_ASSIGN(auto fr, s->FetchSince(Ctx(), mb, 0, 0, 100));
    for (const auto& m : fr.Messages) {
      // A message without a Message-ID is known by its content.
      std::string identity =
          m.MessageID.empty() ? DigestIdentity(DigestMessage(m.Raw)) : m.MessageID;
      VL_ASSERT_OK_AND_ASSIGN(std::string id, sync::DeriveMessageUUID(acc, identity));
      cloudapi::BufferWriter got;
      VL_ASSERT_OK(client_->GetObject(Ctx(), id, got));
      VL_ASSERT_OK_AND_ASSIGN(auto opened, crypto::Open(crypto::kKindMsg, id, got.data, adk_));
      EXPECT_TRUE(opened == m.Raw) << mb << " uid " << m.UID;
      VL_ASSERT_OK_AND_ASSIGN(auto view, db_->GetMessage(Ctx(), id));
      EXPECT_EQ(view.FolderUUID, mb);
      if (m.MessageID == "enc@example.com") {
        EXPECT_EQ(view.Subject, "Zażółć and Grüße");
        EXPECT_EQ(view.Sender, "Jürgen Müller <j@example.com>");
      }
      if (m.MessageID == "three@example.com") {
        EXPECT_EQ(view.SentAt, -62135596800);
      }
    }
  }
  // Folders: every selectable mailbox, the container left out.
  VL_ASSERT_OK_AND_ASSIGN(auto folders, db_->ListMailFolders(Ctx(), acc));
  std::set<std::string> names;
  for (const auto& f : folders) names.insert(f.Name);
  EXPECT_TRUE(names.count("Projects/2026"));
  EXPECT_TRUE(names.count("Reçus été"));
  EXPECT_TRUE(names.count("Empty"));
  EXPECT_FALSE(names.count("Projects"));
  VL_ASSERT_OK_AND_ASSIGN(auto empty_cursor, db_->GetSyncCursor(Ctx(), acc, "Empty"));
  EXPECT_NE(empty_cursor.UIDValidity, 0u);
  EXPECT_EQ(empty_cursor.UIDNext, 0u);

  // Progress: one report per batch that held messages, counting up to the run's total.
  ASSERT_FALSE(progress_.empty());
  EXPECT_EQ(progress_.front().Folder, "INBOX");
  EXPECT_EQ(progress_.back().Archived, 7);
  EXPECT_EQ(progress_.back().Total, 8);

  size_t before = Records().size();
  VL_ASSERT_OK_AND_ASSIGN(int64_t again, app_->SyncAccount(Ctx(), acc));
  EXPECT_EQ(again, 0);
  EXPECT_EQ(Records().size(), before);
}

// Batches bounded by count and by bytes; each batch is one push, one cursor record and
// one pull, with a progress report.
TEST_F(AppTest, BatchesByCountAndBytes) {
  batch_limit_ = 2;
  batch_bytes_ = 3000;
  OpenDevice();
  auto u = NewMailUser();
  auto s = Login(u);
  ASSERT_NE(s, nullptr);
  for (int i = 0; i < 5; ++i) VL_ASSERT_OK(Append(*s, "INBOX", Mail(i, base::Sprintf("c%d@x", i))));
  std::string wide = "Message-ID: <wide@x>\r\nSubject: wide\r\n\r\n" + std::string(2500, 'w');
  VL_ASSERT_OK(Append(*s, "INBOX", wide));
  VL_ASSERT_OK(Append(*s, "INBOX", wide + "2"));  // two of these exceed the byte bound
  VL_ASSERT_OK_AND_ASSIGN(std::string acc, app_->ConnectAccount(Ctx(), Address(u), "", u.password));
  int appends = faulty_->Calls(sync::FaultyBackend::Op::AppendLog);
  VL_ASSERT_OK_AND_ASSIGN(int64_t n, app_->SyncAccount(Ctx(), acc));
  EXPECT_EQ(n, 7);  // the second wide message shares the Message-ID but not the content
  std::vector<int64_t> archived;
  for (const auto& p : progress_) {
    if (p.Folder == "INBOX") archived.push_back(p.Archived);
  }
  // 2 + 2 by count, then 1 small + 1 wide (the next wide one would pass 3000 bytes), then
  // the last wide one alone.
  EXPECT_EQ(archived, (std::vector<int64_t>{2, 4, 6, 7}));
  EXPECT_EQ(CountOp("cursor_advanced"), 4 + 5);  // INBOX's four batches, five empty mailboxes
  // INBOX: per batch one push and one cursor record, its folder record appended with
  // the first cursor record; the empty special mailboxes one append each, of a folder
  // and a cursor record.
  EXPECT_EQ(faulty_->Calls(sync::FaultyBackend::Op::AppendLog) - appends, 4 * 2 + 5);
}

// A message of about 20 MB: a text part and a 15 MB attachment in base64 lines.
std::string BigMail(int n) {
  base::Bytes blob = base::RandomBytes(size_t{15} << 20);
  std::string b64 = base::Base64Encode(blob);
  std::string m = base::Sprintf(
      "Message-ID: <big%d@example.com>\r\nFrom: a@example.com\r\nSubject: big %d\r\n"
      "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
      "--b\r\nContent-Type: text/plain\r\n\r\nSee the attachment.\r\n"
      "--b\r\nContent-Type: application/octet-stream; name=\"blob%d.bin\"\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\n",
      n, n, n);
  m.reserve(m.size() + b64.size() + b64.size() / 76 * 2 + 16);
  for (size_t at = 0; at < b64.size(); at += 76) m += b64.substr(at, 76) + "\r\n";
  m += "--b--\r\n";
  return m;
}

class ClientFetcher final : public ObjectFetcher {
 public:
  explicit ClientFetcher(cloudapi::Client* c) : c_(c) {}
  base::Result<base::Bytes> GetObject(const base::Context& ctx, std::string_view id) override {
    cloudapi::BufferWriter got;
    VL_TRY(c_->GetObject(ctx, id, got));
    return std::move(got.data);
  }

 private:
  cloudapi::Client* c_;
};

// Messages of 20 MB among small ones under the program's own byte bound: no batch holds
// more than the bound unless it is one message alone, and every message reads back as
// the IMAP server holds it.
TEST_F(AppTest, LargeMessagesSplitBatchesAtTheByteBound) {
  auto u = NewMailUser();
  auto s = Login(u);
  ASSERT_NE(s, nullptr);
  // s s B s B B s: with 32 MB a batch, [s s B s] [B] [B s].
  std::vector<std::string> put = {Mail(0, "s0@x"), Mail(1, "s1@x"), BigMail(1),     Mail(2, "s2@x"),
                                  BigMail(2),      BigMail(3),      Mail(3, "s3@x")};
  for (const auto& raw : put) VL_ASSERT_OK(Append(*s, "INBOX", raw));
  put.clear();
  VL_ASSERT_OK_AND_ASSIGN(std::string acc, app_->ConnectAccount(Ctx(), Address(u), "", u.password));
  VL_ASSERT_OK_AND_ASSIGN(int64_t n, app_->SyncAccount(Ctx(), acc));
  EXPECT_EQ(n, 7);
  std::vector<int64_t> archived;
  for (const auto& p : progress_) {
    if (p.Folder == "INBOX") archived.push_back(p.Archived);
  }
  EXPECT_EQ(archived, (std::vector<int64_t>{4, 5, 7}));

  ClientFetcher fetcher(client_.get());
  VL_ASSERT_OK_AND_ASSIGN(auto reader, MessageReader::New(&fetcher, adk_, db_.get()));
  uint32_t validity = 0, last = 0;
  int read = 0;
  for (bool done = false; !done;) {
    VL_ASSERT_OK_AND_ASSIGN(auto fr, s->FetchSince(Ctx(), "INBOX", validity, last, 1));
    done = fr.Done;
    validity = fr.UIDValidity;
    last = fr.LastUID;
    for (const auto& m : fr.Messages) {
      VL_ASSERT_OK_AND_ASSIGN(std::string id, sync::DeriveMessageUUID(acc, m.MessageID));
      VL_ASSERT_OK_AND_ASSIGN(auto body, reader->ReadMessage(Ctx(), id));
      EXPECT_TRUE(body.Raw == m.Raw) << m.MessageID;
      if (m.MessageID.starts_with("big")) {
        ASSERT_EQ(body.Attachments.size(), 1u) << m.MessageID;
        EXPECT_EQ(body.Attachments[0].Size, int64_t{15} << 20);
        EXPECT_EQ(body.Text, "See the attachment.");
      }
      ++read;
    }
  }
  EXPECT_EQ(read, 7);
}

TEST_F(AppTest, NewUIDValidityArchivesNothingTwice) {
  auto u = NewMailUser();
  auto s = Login(u);
  ASSERT_NE(s, nullptr);
  VL_ASSERT_OK(Create(*s, "Box"));
  VL_ASSERT_OK(Append(*s, "Box", Mail(1, "v1@x")));
  VL_ASSERT_OK(Append(*s, "Box", Mail(2, "v2@x")));
  VL_ASSERT_OK_AND_ASSIGN(std::string acc, app_->ConnectAccount(Ctx(), Address(u), "", u.password));
  VL_ASSERT_OK_AND_ASSIGN(int64_t n, app_->SyncAccount(Ctx(), acc));
  EXPECT_EQ(n, 2);
  VL_ASSERT_OK_AND_ASSIGN(auto before, db_->GetSyncCursor(Ctx(), acc, "Box"));

  VL_ASSERT_OK(apptest::Delete(*s, "Box"));
  VL_ASSERT_OK(Create(*s, "Box"));
  VL_ASSERT_OK(Append(*s, "Box", Mail(1, "v1@x")));
  VL_ASSERT_OK(Append(*s, "Box", Mail(2, "v2@x")));
  VL_ASSERT_OK(Append(*s, "Box", Mail(3, "v3@x")));
  VL_ASSERT_OK_AND_ASSIGN(int64_t m, app_->SyncAccount(Ctx(), acc));
  EXPECT_EQ(m, 1);
  EXPECT_EQ(CountOp("msg_added"), 3);
  VL_ASSERT_OK_AND_ASSIGN(auto after, db_->GetSyncCursor(Ctx(), acc, "Box"));
  EXPECT_NE(after.UIDValidity, before.UIDValidity);
  EXPECT_EQ(after.UIDNext, 3u);
}

// Two accounts that both have INBOX and "Shared": each lists both as its own with its
// own messages and counts, and the records still carry the bare mailbox names.
TEST_F(AppTest, AccountsSharingMailboxNamesKeepTheirFolders) {
  auto u1 = NewMailUser();
  auto u2 = NewMailUser();
  for (const auto* u : {&u1, &u2}) {
    auto s = Login(*u);
    ASSERT_NE(s, nullptr);
    VL_ASSERT_OK(Create(*s, "Shared"));
    VL_ASSERT_OK(Append(*s, "INBOX", Mail(1, u->login + "@in")));
    VL_ASSERT_OK(Append(*s, "Shared", Mail(2, u->login + "@sh")));
  }
  {
    // The second account's inbox holds two messages, the first's one.
    auto s = Login(u2);
    ASSERT_NE(s, nullptr);
    VL_ASSERT_OK(Append(*s, "INBOX", Mail(3, u2.login + "@in2")));
  }
  VL_ASSERT_OK_AND_ASSIGN(std::string a1,
                          app_->ConnectAccount(Ctx(), Address(u1), "", u1.password));
  VL_ASSERT_OK_AND_ASSIGN(std::string a2,
                          app_->ConnectAccount(Ctx(), Address(u2), "", u2.password));
  VL_ASSERT_OK_AND_ASSIGN(int64_t n, app_->SyncAll(Ctx()));
  EXPECT_EQ(n, 5);
  VL_ASSERT_OK_AND_ASSIGN(auto counts, db_->MessageCountsByFolder(Ctx()));
  EXPECT_EQ(counts.Total, (std::map<std::string, int64_t>{{"INBOX", 3}, {"Shared", 2}}));
  EXPECT_EQ(counts.ByAccount[a1], (std::map<std::string, int64_t>{{"INBOX", 1}, {"Shared", 1}}));
  EXPECT_EQ(counts.ByAccount[a2], (std::map<std::string, int64_t>{{"INBOX", 2}, {"Shared", 1}}));
  for (const auto& [acc, want] : {std::pair{a1, size_t{1}}, std::pair{a2, size_t{2}}}) {
    VL_ASSERT_OK_AND_ASSIGN(auto inbox, db_->ListMessages(Ctx(), "INBOX", 50, 0, acc));
    ASSERT_EQ(inbox.size(), want) << acc;
    for (const auto& m : inbox) EXPECT_EQ(m.AccountUUID, acc);
  }
  VL_ASSERT_OK_AND_ASSIGN(auto both, db_->ListMessages(Ctx(), "INBOX", 50, 0));
  EXPECT_EQ(both.size(), 3u);
  for (const auto& acc : {a1, a2}) {
    VL_ASSERT_OK_AND_ASSIGN(auto folders, db_->ListMailFolders(Ctx(), acc));
    std::set<std::string> names;
    for (const auto& f : folders) {
      names.insert(f.UUID);
      EXPECT_EQ(f.AccountID, acc);
    }
    EXPECT_TRUE(names.count("INBOX")) << acc;
    EXPECT_TRUE(names.count("Shared")) << acc;
  }
  for (const auto& [op, payload] : Records()) {
    if (op != "folder_created") continue;
    changelog::FolderCreatedPayload f;
    VL_ASSERT_OK(changelog::Decode(base::AsBytes(payload), &f));
    EXPECT_EQ(f.FolderUUID, f.Name);
  }
}

TEST_F(AppTest, SyncAllSkipsARevokedAccount) {
  auto u1 = NewMailUser();
  auto u2 = NewMailUser();
  for (const auto* u : {&u1, &u2}) {
    auto s = Login(*u);
    ASSERT_NE(s, nullptr);
    VL_ASSERT_OK(Append(*s, "INBOX", Mail(1, u->login + "@in")));
  }
  VL_ASSERT_OK_AND_ASSIGN(std::string a1,
                          app_->ConnectAccount(Ctx(), Address(u1), "", u1.password));
  VL_ASSERT_OK_AND_ASSIGN(std::string a2,
                          app_->ConnectAccount(Ctx(), Address(u2), "", u2.password));
  VL_ASSERT_OK(app_->DisconnectAccount(Ctx(), a1));
  VL_ASSERT_OK_AND_ASSIGN(int64_t n, app_->SyncAll(Ctx()));
  EXPECT_EQ(n, 1);
  VL_ASSERT_OK_AND_ASSIGN(int64_t c1, db_->MessageCountForAccount(Ctx(), a1));
  EXPECT_EQ(c1, 0);
  auto revoked = app_->SyncAccount(Ctx(), a1);
  EXPECT_THAT(revoked, FailedWith(statedb::ErrNotFound));
  EXPECT_THAT(base::testing::ErrorText(revoked), StartsWith("app: load credential: "));

  // A new password resumes it; a wrong one is refused and changes nothing.
  EXPECT_THAT(app_->UpdateAccountPassword(Ctx(), a1, "wrong"), FailedWith(ErrCredentialsRejected));
  VL_ASSERT_OK(app_->UpdateAccountPassword(Ctx(), a1, u1.password));
  VL_ASSERT_OK_AND_ASSIGN(int64_t m, app_->SyncAll(Ctx()));
  EXPECT_EQ(m, 1);
  EXPECT_THAT(app_->UpdateAccountPassword(Ctx(), "no-such", "x"),
              base::testing::FailedWithText("app: no account \"no-such\""));
}

}  // namespace
}  // namespace vellumark::app
