// Provider purge against the private Dovecot (both instances: with UID MOVE and with the
// copy-flag-expunge fallback), the project's archive server and a real state database.
// After every run the provider's mailboxes are compared with what the run reported.
#include <climits>
#include <map>
#include <set>

#include "desktop/internal/app/app.h"
#include "desktop/internal/app/app_testing.h"
#include "desktop/internal/statedb/sql_testing.h"
#include "desktop/internal/sync/message_uuid.h"

namespace vellumark::app {
namespace {

using apptest::Ctx;
using apptest::Env;
using apptest::Mail;
using apptest::NewMailUser;

constexpr const char* kOld = "Mon, 01 Jun 2020 10:00:00 +0000";

std::chrono::sys_seconds Cutoff(int days = 90) {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) -
         std::chrono::days(days);
}

// Archived copies read from the archive server.
class ClientObjects final : public ObjectFetcher {
 public:
  explicit ClientObjects(cloudapi::Client* c) : c_(c) {}
  base::Result<base::Bytes> GetObject(const base::Context& ctx, std::string_view id) override {
    cloudapi::BufferWriter got;
    VL_TRY(c_->GetObject(ctx, id, got));
    return std::move(got.data);
  }

 private:
  cloudapi::Client* c_;
};

class ProviderPurgeTest : public apptest::ArchiveFixture,
                          public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    imap_port_var_ = GetParam();
    ArchiveFixture::SetUp();
  }

  // A session of `u` on the instance under test.
  std::unique_ptr<imapclient::Session> Login(const apptest::MailUser& u) {
    auto s = imapclient::Connect(Ctx(), Env("IMAP_HOST"), std::atoi(Env(imap_port_var_).c_str()),
                                 u.login, u.password);
    EXPECT_TRUE(s.has_value()) << base::testing::ErrorText(s);
    return s ? std::move(*s) : nullptr;
  }

  // The Message-IDs of the mailbox's messages ("(none)" for a message without one).
  std::multiset<std::string> IDs(imapclient::Session& s, const std::string& mailbox) {
    std::multiset<std::string> out;
    imapclient::Command ex("EXAMINE");
    ex.Mailbox(mailbox);
    EXPECT_TRUE(s.client().Execute(Ctx(), ex).has_value());
    imapclient::Command fetch("FETCH");
    fetch.Raw("1:* (ENVELOPE)");
    auto r = s.client().Execute(Ctx(), fetch, [&](imapclient::Response& r) -> base::Status {
      if (r.name != "FETCH" || r.fields.empty() || !r.fields[0].IsList()) return base::Ok();
      const auto& items = r.fields[0].list;
      for (size_t i = 0; i + 1 < items.size(); i += 2) {
        if (!items[i].IsAtom("ENVELOPE")) continue;
        auto e = imapclient::ParseEnvelope(items[i + 1]);
        if (!e) continue;
        std::string id = e->messageID;
        if (id.size() >= 2 && id.front() == '<' && id.back() == '>')
          id = id.substr(1, id.size() - 2);
        out.insert(id.empty() ? "(none)" : id);
      }
      return base::Ok();
    });
    // An empty mailbox answers FETCH 1:* with an error; that is no message.
    (void)r;
    return out;
  }

  std::string Connect(const apptest::MailUser& u) {
    auto id = app_->ConnectAccount(Ctx(), Address(u), "", u.password);
    EXPECT_TRUE(id.has_value()) << base::testing::ErrorText(id);
    return id ? *id : "";
  }

  int64_t Sizes(const std::string& account, const std::string& folder) {
    base::sqlite::Conn c = db_->Acquire();
    int64_t n = 0;
    EXPECT_TRUE(c.QueryRow("SELECT COALESCE(SUM(size_ciphertext), 0) FROM messages WHERE "
                           "account_uuid = ? AND folder_uuid = ? AND sent_at < ?",
                           {base::sqlite::Text(account), base::sqlite::Text(folder),
                            base::sqlite::Int(Cutoff().time_since_epoch().count())},
                           [&](const base::sqlite::Row& r) -> base::Status {
                             n = r.Int(0);
                             return base::Ok();
                           })
                    .has_value());
    return n;
  }

  std::string Snapshot() {
    base::sqlite::Conn c = db_->Acquire();
    return statedb::testutil::Dump(
        c,
        "SELECT msg_uuid, folder_uuid, deleted_seq, last_modified_seq FROM messages "
        "ORDER BY msg_uuid");
  }
};

// 450 old messages move in slices of 200, 200 and 50 with progress after each; recent
// mail stays; Trash and Junk are left out; a second run moves nothing and says so; the
// archive does not change.
TEST_P(ProviderPurgeTest, MovesOldArchivedMailInSlicesOnce) {
  auto u = NewMailUser();
  auto s = Login(u);
  ASSERT_TRUE(s);
  std::set<std::string> old_ids;
  for (int i = 1; i <= 450; ++i) {
    std::string id = base::Sprintf("old-%d@purge.test", i);
    old_ids.insert(id);
    VL_ASSERT_OK(apptest::Append(*s, "INBOX", Mail(i, id, kOld)));
  }
  VL_ASSERT_OK(apptest::Append(*s, "INBOX", Mail(1001, "new-1@purge.test")));
  VL_ASSERT_OK(apptest::Append(*s, "INBOX", Mail(1002, "new-2@purge.test")));
  VL_ASSERT_OK(apptest::Append(*s, "Trash", Mail(2001, "trashed@purge.test", kOld)));
  VL_ASSERT_OK(apptest::Append(*s, "Junk", Mail(2002, "junk@purge.test", kOld)));

  std::string account = Connect(u);
  VL_ASSERT_OK(app_->SyncAccount(Ctx(), account));
  VL_ASSERT_OK(app_->BackfillProviderUIDs(Ctx(), account));
  int64_t inbox_bytes = Sizes(account, "INBOX");
  ASSERT_GT(inbox_bytes, 0);
  size_t records = Records().size();
  std::string archive = Snapshot();
  progress_.clear();

  ProviderPurgeResult res;
  std::vector<SyncProgress> reports;
  VL_ASSERT_OK(app_->RunProviderPurge(
      Ctx(), account, Cutoff(), [&](const SyncProgress& p) { reports.push_back(p); }, &res));
  EXPECT_EQ(res.Moved, 450);
  EXPECT_EQ(res.Skipped, 2);  // the old messages of Trash and Junk
  EXPECT_EQ(res.FreedBytes, inbox_bytes);
  EXPECT_EQ(res.MovedByMailbox, (std::map<std::string, int64_t>{{"INBOX", 450}}));
  EXPECT_EQ(reports, (std::vector<SyncProgress>{{account, "INBOX", 200, 450},
                                                {account, "INBOX", 400, 450},
                                                {account, "INBOX", 450, 450}}));

  auto check_provider = [&] {
    EXPECT_EQ(IDs(*s, "INBOX"),
              (std::multiset<std::string>{"new-1@purge.test", "new-2@purge.test"}));
    std::multiset<std::string> trash(old_ids.begin(), old_ids.end());
    trash.insert("trashed@purge.test");
    EXPECT_EQ(IDs(*s, "Trash"), trash);
    EXPECT_EQ(IDs(*s, "Junk"), (std::multiset<std::string>{"junk@purge.test"}));
  };
  check_provider();

  // Again right away: the moved messages are no longer in INBOX, so nothing moves.
  reports.clear();
  VL_ASSERT_OK(app_->BackfillProviderUIDs(Ctx(), account));
  VL_ASSERT_OK(app_->RunProviderPurge(
      Ctx(), account, Cutoff(), [&](const SyncProgress& p) { reports.push_back(p); }, &res));
  EXPECT_EQ(res.Moved, 0);
  EXPECT_EQ(res.FreedBytes, 0);
  EXPECT_EQ(res.Skipped, 452);
  EXPECT_TRUE(res.MovedByMailbox.empty());
  check_provider();

  // The archive: no record written, every message still live where it was.
  EXPECT_EQ(Records().size(), records);
  EXPECT_EQ(Snapshot(), archive);
  VL_ASSERT_OK(s->Logout(Ctx()));
}

// Messages found again after the mailbox was renumbered (a new UIDVALIDITY), by exact
// Message-ID; what cannot be matched safely, or has no safe archived copy, stays.
TEST_P(ProviderPurgeTest, RenumberedMailboxAndUnsafeMessages) {
  auto u = NewMailUser();
  auto s = Login(u);
  ASSERT_TRUE(s);
  VL_ASSERT_OK(apptest::Create(*s, "Box"));
  std::map<std::string, std::string> raw = {
      {"a@purge.test", Mail(1, "a@purge.test", kOld)},
      {"b-unapplied@purge.test", Mail(2, "b-unapplied@purge.test", kOld)},
      {"c-no-copy@purge.test", Mail(3, "c-no-copy@purge.test", kOld)},
      {"d-twice@purge.test", Mail(4, "d-twice@purge.test", kOld)},
      {"", Mail(5, "", kOld)},
      // Gone from the provider later; another message's id contains its id.
      {"gone@purge.test", Mail(6, "gone@purge.test", kOld)},
  };
  for (const auto& [id, m] : raw) VL_ASSERT_OK(apptest::Append(*s, "Box", m));
  std::string account = Connect(u);
  VL_ASSERT_OK(app_->SyncAccount(Ctx(), account));

  // The provider renumbers the mailbox; the twice-seen id now really is there twice.
  VL_ASSERT_OK(apptest::Delete(*s, "Box"));
  VL_ASSERT_OK(apptest::Create(*s, "Box"));
  for (const auto& [id, m] : raw) {
    if (id != "gone@purge.test") VL_ASSERT_OK(apptest::Append(*s, "Box", m));
  }
  VL_ASSERT_OK(apptest::Append(*s, "Box", raw["d-twice@purge.test"]));
  VL_ASSERT_OK(apptest::Append(*s, "Box", Mail(7, "xgone@purge.test", kOld)));

  auto id_of = [&](std::string_view message_id) {
    auto id = sync::DeriveMessageUUID(account, message_id);
    EXPECT_TRUE(id.has_value());
    return id ? *id : "";
  };
  {
    base::sqlite::Conn c = db_->Acquire();
    // Archived, but its record not applied here.
    VL_ASSERT_OK(c.Run("UPDATE messages SET last_modified_seq = 0 WHERE msg_uuid = ?",
                       {base::sqlite::Text(id_of("b-unapplied@purge.test"))}));
  }
  // Archived, but the archive server no longer holds the copy.
  VL_ASSERT_OK(client_->DeleteObject(Ctx(), id_of("c-no-copy@purge.test")));

  ProviderPurgeResult res;
  VL_ASSERT_OK(app_->RunProviderPurge(Ctx(), account, Cutoff(), nullptr, &res));
  EXPECT_EQ(res.Moved, 1);
  // c (no archived copy), d (ambiguous), the message without an id, and the one gone
  // (xgone, never archived, is not it).
  EXPECT_EQ(res.Skipped, 4);
  EXPECT_EQ(res.MovedByMailbox, (std::map<std::string, int64_t>{{"Box", 1}}));
  EXPECT_EQ(IDs(*s, "Box"),
            (std::multiset<std::string>{"b-unapplied@purge.test", "c-no-copy@purge.test",
                                        "d-twice@purge.test", "d-twice@purge.test", "(none)",
                                        "xgone@purge.test"}));
  EXPECT_EQ(IDs(*s, "Trash"), (std::multiset<std::string>{"a@purge.test"}));

  // The back-fill stores the new numbering for every unambiguous archived message.
  VL_ASSERT_OK(app_->BackfillProviderUIDs(Ctx(), account));
  auto map = s->MessageIDMap(Ctx(), "Box");
  VL_ASSERT_OK(map);
  VL_ASSERT_OK_AND_ASSIGN(auto rows, db_->PurgeCandidates(Ctx(), INT64_MAX));
  int checked = 0;
  for (const auto& r : rows) {
    if (r.MessageID == "b-unapplied@purge.test" || r.MessageID == "c-no-copy@purge.test") {
      EXPECT_EQ(r.ProviderUID, map->IDs.at(r.MessageID)) << r.MessageID;
      EXPECT_EQ(r.UIDValidity, map->UIDValidity);
      ++checked;
    }
    if (r.MessageID == "d-twice@purge.test") {
      EXPECT_NE(r.UIDValidity, map->UIDValidity);
    }
  }
  EXPECT_EQ(checked, 2);
  VL_ASSERT_OK(s->Logout(Ctx()));
}

// Two different messages under one Message-ID, the second not yet archived, and the
// archived one's stored UID gone: neither the search by Message-ID nor a back-filled UID
// moves the unarchived twin. Once archived itself it moves, also when its digest must be
// read from its archived copy (a record written before digests were kept).
TEST_P(ProviderPurgeTest, UnarchivedTwinStays) {
  auto u = NewMailUser();
  auto s = Login(u);
  ASSERT_TRUE(s);
  VL_ASSERT_OK(apptest::Create(*s, "Box"));
  std::string first = "Message-ID: <twin@purge.test>\r\nFrom: a@x\r\nDate: " + std::string(kOld) +
                      "\r\nSubject: one\r\n\r\nFirst.\r\n";
  std::string second = "Message-ID: <twin@purge.test>\r\nFrom: a@x\r\nDate: " + std::string(kOld) +
                       "\r\nSubject: two\r\n\r\nSecond.\r\n";
  VL_ASSERT_OK(apptest::Append(*s, "Box", first));
  std::string account = Connect(u);
  VL_ASSERT_OK(app_->SyncAccount(Ctx(), account));

  // The second arrives; the first is expunged at the provider.
  VL_ASSERT_OK(apptest::Append(*s, "Box", second));
  {
    imapclient::Command sel("SELECT");
    sel.Mailbox("Box");
    VL_ASSERT_OK(s->client().Execute(Ctx(), sel));
    imapclient::Command store("UID STORE");
    store.Raw("1 +FLAGS.SILENT (\\Deleted)");
    VL_ASSERT_OK(s->client().Execute(Ctx(), store));
    VL_ASSERT_OK(s->client().Execute(Ctx(), imapclient::Command("EXPUNGE")));
  }
  for (bool backfill : {false, true}) {
    SCOPED_TRACE(backfill ? "after a back-fill" : "by Message-ID");
    if (backfill) VL_ASSERT_OK(app_->BackfillProviderUIDs(Ctx(), account));
    ProviderPurgeResult res;
    VL_ASSERT_OK(app_->RunProviderPurge(Ctx(), account, Cutoff(), nullptr, &res));
    EXPECT_EQ(res.Moved, 0);
    EXPECT_EQ(res.Skipped, 1);
    EXPECT_EQ(IDs(*s, "Box"), (std::multiset<std::string>{"twin@purge.test"}));
    EXPECT_TRUE(IDs(*s, "Trash").empty());
  }

  // Archived, the second one is the archived copy of what the provider holds.
  ClientObjects objects(client_.get());
  object_fetcher_ = &objects;
  OpenDevice();
  VL_ASSERT_OK_AND_ASSIGN(int64_t n, app_->SyncAccount(Ctx(), account));
  EXPECT_EQ(n, 1);
  {
    base::sqlite::Conn c = db_->Acquire();
    VL_ASSERT_OK(c.Run("UPDATE messages SET content_digest = NULL, content_size = NULL"));
  }
  ProviderPurgeResult res;
  VL_ASSERT_OK(app_->RunProviderPurge(Ctx(), account, Cutoff(), nullptr, &res));
  EXPECT_EQ(res.Moved, 1);
  EXPECT_EQ(res.Skipped, 1);  // the first, gone from the provider
  EXPECT_TRUE(IDs(*s, "Box").empty());
  EXPECT_EQ(IDs(*s, "Trash"), (std::multiset<std::string>{"twin@purge.test"}));
  VL_ASSERT_OK(s->Logout(Ctx()));
}

INSTANTIATE_TEST_SUITE_P(Servers, ProviderPurgeTest,
                         ::testing::Values("IMAPS_PORT", "IMAP_NOMOVE_PORT"), [](const auto& info) {
                           return std::string(info.param) == "IMAPS_PORT" ? "Move" : "NoMove";
                         });

}  // namespace
}  // namespace vellumark::app
