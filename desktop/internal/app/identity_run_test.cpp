// Identity, completeness and refusals of the archiving run, against the private Dovecot
// and the project's archive server: twins under one Message-ID archived apart, copies in
// several mailboxes kept one, a message without Message-ID kept through a renumbering,
// the completeness report with its reasons, and refused messages left out of an account
// that goes on.
#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "desktop/internal/app/app.h"
#include "desktop/internal/app/app_testing.h"
#include "desktop/internal/app/mailbox_testing.h"
#include "desktop/internal/sync/message_uuid.h"

namespace vellumark::app {
namespace {

using apptest::Append;
using apptest::Create;
using apptest::Ctx;
using apptest::Login;
using apptest::Mail;
using apptest::NewMailUser;

// A message with its own body under a given Message-ID.
std::string Variant(std::string_view message_id, std::string_view subject, std::string_view body) {
  return base::Sprintf(
      "Message-ID: <%s>\r\nFrom: a@example.com\r\nDate: Tue, 15 Dec 2026 08:00:00 +0000\r\n"
      "Subject: %s\r\n\r\n%s\r\n",
      message_id, subject, body);
}

// Refuses appends that carry a msg_added record whose subject holds a marker: "REFUSE"
// as a bad request, "HUGE" as too large (what the archive server answers a record over
// its limit). Records are opened with the archive key the test holds.
class RefusingBackend final : public sync::Backend {
 public:
  RefusingBackend(sync::Backend* inner, base::Bytes adk) : inner_(inner), adk_(std::move(adk)) {}
  std::atomic<bool> on{true};

  base::Result<sync::HeadInfo> HeadObject(const base::Context& c, std::string_view id) override {
    return inner_->HeadObject(c, id);
  }
  base::Result<proto::UploadResponse> UploadObject(const base::Context& c, std::string_view id,
                                                   base::ByteView b) override {
    return inner_->UploadObject(c, id, b);
  }
  base::Result<sync::HeadInfo> HeadFile(const base::Context& c, std::string_view id) override {
    return inner_->HeadFile(c, id);
  }
  base::Result<proto::UploadResponse> UploadFile(const base::Context& c, std::string_view id,
                                                 base::ByteView b) override {
    return inner_->UploadFile(c, id, b);
  }
  base::Result<proto::LogAppendResponse> AppendLog(const base::Context& c,
                                                   const proto::LogAppendRequest& req) override {
    for (const auto& r : req.Records) {
      if (!on || r.Op != "msg_added") continue;
      auto payload = crypto::Open(crypto::kKindLog, r.RecordUUID, r.PayloadCiphertext, adk_);
      if (!payload) continue;
      std::string_view text = base::AsText(*payload);
      if (text.find("REFUSE") != std::string_view::npos) {
        return base::Fail(sync::ServerError(400, "bad_request", "record refused"));
      }
      if (text.find("HUGE") != std::string_view::npos) {
        return base::Fail(sync::ServerError(413, "too_large", "record too large"));
      }
    }
    return inner_->AppendLog(c, req);
  }
  base::Result<proto::LogPullResponse> PullLog(const base::Context& c, uint64_t since) override {
    return inner_->PullLog(c, since);
  }
  base::Result<proto::SnapshotResponse> PutSnapshot(const base::Context& c,
                                                    const proto::SnapshotRequest& m,
                                                    base::ByteView b) override {
    return inner_->PutSnapshot(c, m, b);
  }
  base::Result<proto::SnapshotRequest> GetSnapshot(const base::Context& c,
                                                   const sync::ByteSink& s) override {
    return inner_->GetSnapshot(c, s);
  }

 private:
  sync::Backend* inner_;
  base::Bytes adk_;
};

// A mailbox whose fetches can fail after a number of batches, or lose a UID from their
// answer (what a server does whose search of an open range is wrong).
class FaultyMailbox final : public apptest::ForwardingMailbox {
 public:
  FaultyMailbox(std::unique_ptr<Mailbox> inner, int fail_after, uint32_t drop_uid)
      : ForwardingMailbox(std::move(inner)), fail_after_(fail_after), drop_uid_(drop_uid) {}
  base::Result<imapclient::FetchResult> FetchSince(const base::Context& c, std::string_view m,
                                                   uint32_t v, uint32_t l, int limit,
                                                   int64_t bytes) override {
    if (m == "INBOX" && fail_after_ >= 0 && fetches_++ >= fail_after_) {
      return base::Fail(base::Error::New("imap: connection reset"));
    }
    auto r = VL_TRY(inner().FetchSince(c, m, v, l, limit, bytes));
    std::erase_if(r.Messages,
                  [&](const auto& msg) { return m == "INBOX" && msg.UID == drop_uid_; });
    return r;
  }
  // The default's one empty prefix, whatever the server has.
  base::Result<std::vector<imapclient::NamespacePrefix>> PersonalNamespaces(
      const base::Context& c) override {
    return Mailbox::PersonalNamespaces(c);
  }

 private:
  int fail_after_;
  uint32_t drop_uid_;
  int fetches_ = 0;
};

class IdentityRunTest : public apptest::ArchiveFixture {
 protected:
  std::string Id(const std::string& account, const std::string& identity) {
    auto id = sync::DeriveMessageUUID(account, identity);
    EXPECT_TRUE(id.has_value());
    return id ? *id : "";
  }
  // The archived bytes of a message, opened.
  std::string Archived(const std::string& id) {
    cloudapi::BufferWriter got;
    auto st = client_->GetObject(Ctx(), id, got);
    if (!st) return "(no object)";
    auto opened = crypto::Open(crypto::kKindMsg, id, got.data, adk_);
    return opened ? base::ToText(*opened) : "(unreadable)";
  }
  // mailbox -> (missing, refused, too large, not fetched) of the completeness report.
  std::map<std::string, std::vector<int64_t>> Gaps(const std::string& account) {
    std::map<std::string, std::vector<int64_t>> out;
    auto rows = db_->Incomplete(Ctx());
    EXPECT_TRUE(rows.has_value());
    if (!rows) return out;
    for (const auto& k : *rows) {
      if (k.AccountUUID == account) {
        out[k.Mailbox] = {k.Missing, k.Refused, k.TooLarge, k.NotFetched};
      }
    }
    return out;
  }
};

// Two different messages under one Message-ID are both archived; the same message in
// two more mailboxes (once byte for byte, once with the bookkeeping headers an mbox
// server adds) stays one; a device that starts from the log alone decides the same.
TEST_F(IdentityRunTest, TwinsApartAndCopiesTogether) {
  auto u = NewMailUser();
  auto s = Login(u);
  ASSERT_NE(s, nullptr);
  VL_ASSERT_OK(Create(*s, "Copies"));
  VL_ASSERT_OK(Create(*s, "Mbox"));
  std::string first = Variant("list@x", "Digest 1", "First issue.");
  std::string second = Variant("list@x", "Digest 2", "Second issue.");
  VL_ASSERT_OK(Append(*s, "INBOX", first));
  VL_ASSERT_OK(Append(*s, "INBOX", second));
  VL_ASSERT_OK(Append(*s, "Copies", first));
  VL_ASSERT_OK(Append(*s, "Mbox", "X-UID: 12\r\nStatus: RO\r\nX-Keywords: \r\n" + second));

  VL_ASSERT_OK_AND_ASSIGN(std::string acc, app_->ConnectAccount(Ctx(), Address(u), "", u.password));
  VL_ASSERT_OK_AND_ASSIGN(int64_t n, app_->SyncAccount(Ctx(), acc));
  EXPECT_EQ(n, 2);
  EXPECT_EQ(CountOp("msg_added"), 2);
  // The first of the id keeps the id archives always gave it; the twin's names its content.
  std::string first_id = Id(acc, "list@x");
  std::string twin_id = Id(acc, TwinIdentity("list@x", DigestMessage(base::AsBytes(second))));
  EXPECT_EQ(Archived(first_id), first);
  EXPECT_EQ(Archived(twin_id), second);
  VL_ASSERT_OK_AND_ASSIGN(auto view, db_->GetMessage(Ctx(), twin_id));
  EXPECT_EQ(view.Subject, "Digest 2");
  EXPECT_TRUE(Gaps(acc).empty());
  // The copies are the same messages in two more folders.
  EXPECT_EQ(CountOp("msg_folder_added"), 2);
  VL_ASSERT_OK_AND_ASSIGN(bool in_copies, db_->InFolder(Ctx(), first_id, "Copies"));
  EXPECT_TRUE(in_copies);
  VL_ASSERT_OK_AND_ASSIGN(bool in_mbox, db_->InFolder(Ctx(), twin_id, "Mbox"));
  EXPECT_TRUE(in_mbox);

  // A device with nothing but the log: a new mailbox holding both again adds nothing.
  VL_ASSERT_OK(db_->Reset(Ctx()));
  OpenDevice();
  VL_ASSERT_OK(engine_->PullAndApply(Ctx()));
  VL_ASSERT_OK(Create(*s, "Later"));
  VL_ASSERT_OK(Append(*s, "Later", second));
  VL_ASSERT_OK(Append(*s, "Later", first));
  size_t before = Records().size();
  VL_ASSERT_OK_AND_ASSIGN(int64_t again, app_->SyncAccount(Ctx(), acc));
  EXPECT_EQ(again, 0);
  EXPECT_EQ(CountOp("msg_added"), 2);
  // Only the new mailbox's folder, its cursor and the two messages' place in it.
  EXPECT_EQ(Records().size(), before + 4);
  EXPECT_EQ(CountOp("msg_folder_added"), 4);
  EXPECT_TRUE(Gaps(acc).empty());
}

// One message per batch: the next batch is decided before the one ahead of it is
// applied, yet a twin right after the first of its Message-ID still gets an id of its
// own, and a copy right after a message (with or without a Message-ID) stays one.
TEST_F(IdentityRunTest, TwinsAndCopiesInConsecutiveBatches) {
  batch_limit_ = 1;
  OpenDevice();
  auto u = NewMailUser();
  auto s = Login(u);
  ASSERT_NE(s, nullptr);
  std::string first = Variant("list@x", "Digest 1", "First issue.");
  std::string second = Variant("list@x", "Digest 2", "Second issue.");
  std::string bare = "Subject: no id\r\n\r\nA message without a Message-ID.\r\n";
  for (const auto& m : {first, second, bare, bare, first}) {
    VL_ASSERT_OK(Append(*s, "INBOX", m));
  }
  VL_ASSERT_OK_AND_ASSIGN(std::string acc, app_->ConnectAccount(Ctx(), Address(u), "", u.password));
  // Slow pulls: each batch is applied well after the next one is decided.
  faulty_->InjectFaults([](sync::FaultyBackend::Op op, int) -> std::optional<base::Error> {
    if (op == sync::FaultyBackend::Op::PullLog) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::nullopt;
  });
  VL_ASSERT_OK_AND_ASSIGN(int64_t n, app_->SyncAccount(Ctx(), acc));
  faulty_->InjectFaults(nullptr);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(CountOp("msg_added"), 3);
  EXPECT_EQ(Archived(Id(acc, "list@x")), first);
  EXPECT_EQ(Archived(Id(acc, TwinIdentity("list@x", DigestMessage(base::AsBytes(second))))),
            second);
  EXPECT_TRUE(Gaps(acc).empty());
}

// Archived copies downloaded from the archive server.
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

// Records written before digests were kept: an archived message without one is digested
// from its archived copy, so its copy in a new mailbox is recognised and a different
// message under its Message-ID (and one without a Message-ID) still gets an id of its own.
TEST_F(IdentityRunTest, OlderRecordsWithoutDigests) {
  ClientObjects objects(client_.get());
  object_fetcher_ = &objects;
  OpenDevice();
  auto u = NewMailUser();
  auto s = Login(u);
  ASSERT_NE(s, nullptr);
  std::string first = Variant("old@x", "Old", "Archived long ago.");
  std::string bare = Mail(9, "");
  VL_ASSERT_OK(Append(*s, "INBOX", first));
  VL_ASSERT_OK(Append(*s, "INBOX", bare));
  VL_ASSERT_OK_AND_ASSIGN(std::string acc, app_->ConnectAccount(Ctx(), Address(u), "", u.password));
  VL_ASSERT_OK_AND_ASSIGN(int64_t n, app_->SyncAccount(Ctx(), acc));
  EXPECT_EQ(n, 2);
  {
    base::sqlite::Conn c = db_->Acquire();
    VL_ASSERT_OK(c.Run("UPDATE messages SET content_digest = NULL, content_size = NULL"));
  }
  VL_ASSERT_OK(Create(*s, "Later"));
  VL_ASSERT_OK(Append(*s, "Later", first));
  VL_ASSERT_OK(Append(*s, "Later", bare));
  VL_ASSERT_OK(Append(*s, "Later", Variant("old@x", "Resent", "Not the same.")));
  VL_ASSERT_OK_AND_ASSIGN(int64_t later, app_->SyncAccount(Ctx(), acc));
  EXPECT_EQ(later, 1);  // only the different message under the old Message-ID
  EXPECT_EQ(CountOp("msg_added"), 3);
  // The digests read from the archived copies are kept on the device.
  {
    base::sqlite::Conn c = db_->Acquire();
    VL_EXPECT_OK(c.Query("SELECT msg_uuid FROM messages WHERE content_digest IS NULL", {},
                         [](const base::sqlite::Row& r) -> base::Status {
                           return base::Fail(base::Error::New("no digest: " + r.Text(0)));
                         }));
  }
  EXPECT_TRUE(Gaps(acc).empty());
}

// A message without a Message-ID is known by its content: after the mailbox is made
// again (a new UIDVALIDITY) it is not archived a second time.
TEST_F(IdentityRunTest, NoMessageIDKeepsItsIdentityThroughARenumbering) {
  auto u = NewMailUser();
  auto s = Login(u);
  ASSERT_NE(s, nullptr);
  VL_ASSERT_OK(Create(*s, "Box"));
  VL_ASSERT_OK(Append(*s, "Box", Mail(1, "")));
  VL_ASSERT_OK_AND_ASSIGN(std::string acc, app_->ConnectAccount(Ctx(), Address(u), "", u.password));
  VL_ASSERT_OK_AND_ASSIGN(int64_t n, app_->SyncAccount(Ctx(), acc));
  EXPECT_EQ(n, 1);
  VL_ASSERT_OK_AND_ASSIGN(auto before, db_->GetSyncCursor(Ctx(), acc, "Box"));

  VL_ASSERT_OK(apptest::Delete(*s, "Box"));
  VL_ASSERT_OK(Create(*s, "Box"));
  VL_ASSERT_OK(Append(*s, "Box", Mail(1, "")));
  VL_ASSERT_OK(Append(*s, "Box", Mail(2, "")));
  VL_ASSERT_OK_AND_ASSIGN(int64_t m, app_->SyncAccount(Ctx(), acc));
  EXPECT_EQ(m, 1);  // only the second, new one
  EXPECT_EQ(CountOp("msg_added"), 2);
  VL_ASSERT_OK_AND_ASSIGN(auto after, db_->GetSyncCursor(Ctx(), acc, "Box"));
  EXPECT_NE(after.UIDValidity, before.UIDValidity);
  EXPECT_TRUE(Gaps(acc).empty());
}

// One message of each of two mailboxes is refused (a bad request, too large) and a real
// 1.1 MB Subject is among them: every other message is archived, both mailboxes run, the
// run succeeds, and the report names what is missing and why. The next run offers them
// again.
TEST_F(IdentityRunTest, RefusedMessagesAreLeftOutAndReported) {
  RefusingBackend refusing(faulty_.get(), adk_);
  engine_server_ = &refusing;
  OpenDevice();
  auto u = NewMailUser();
  auto s = Login(u);
  ASSERT_NE(s, nullptr);
  VL_ASSERT_OK(Create(*s, "Other"));
  std::string big_subject(1100 * 1024, 's');
  VL_ASSERT_OK(Append(*s, "INBOX", Mail(1, "i1@x")));
  VL_ASSERT_OK(Append(*s, "INBOX", Variant("i2@x", "REFUSE me", "no")));
  VL_ASSERT_OK(Append(*s, "INBOX", Variant("i3@x", big_subject, "big subject")));
  VL_ASSERT_OK(Append(*s, "INBOX", Mail(4, "i4@x")));
  VL_ASSERT_OK(Append(*s, "Other", Mail(5, "o1@x")));
  VL_ASSERT_OK(Append(*s, "Other", Variant("o2@x", "HUGE one", "no")));
  VL_ASSERT_OK(Append(*s, "Other", Mail(7, "o3@x")));

  VL_ASSERT_OK_AND_ASSIGN(std::string acc, app_->ConnectAccount(Ctx(), Address(u), "", u.password));
  VL_ASSERT_OK_AND_ASSIGN(int64_t n, app_->SyncAccount(Ctx(), acc));
  for (const char* id : {"i1@x", "i4@x", "o1@x", "o3@x"}) {
    EXPECT_NE(Archived(Id(acc, id)), "(no object)") << id;
    EXPECT_TRUE(db_->GetMessage(Ctx(), Id(acc, id)).has_value()) << id;
  }
  for (const char* id : {"i2@x", "o2@x"}) {
    EXPECT_FALSE(db_->GetMessage(Ctx(), Id(acc, id)).has_value()) << id;
  }
  // The big Subject is archived where records are bounded, else refused as too large.
  bool big_archived = db_->GetMessage(Ctx(), Id(acc, "i3@x")).has_value();
  EXPECT_EQ(n, 4 + (big_archived ? 1 : 0));
  auto gaps = Gaps(acc);
  EXPECT_EQ(gaps["INBOX"],
            (std::vector<int64_t>{big_archived ? 1 : 2, 1, big_archived ? 0 : 1, 0}));
  EXPECT_EQ(gaps["Other"], (std::vector<int64_t>{1, 0, 1, 0}));

  // Nothing is stuck: the refused records were not left pending, and the next run offers
  // them again; a server that now takes them archives them and the report empties.
  refusing.on = false;
  VL_ASSERT_OK_AND_ASSIGN(int64_t later, app_->SyncAccount(Ctx(), acc));
  EXPECT_EQ(later, 2);
  for (const char* id : {"i2@x", "o2@x"}) {
    EXPECT_TRUE(db_->GetMessage(Ctx(), Id(acc, id)).has_value()) << id;
  }
  gaps = Gaps(acc);
  EXPECT_EQ(gaps.count("Other"), 0u);
  if (big_archived) {
    EXPECT_EQ(gaps.count("INBOX"), 0u);
  } else {
    EXPECT_EQ(gaps["INBOX"], (std::vector<int64_t>{1, 0, 1, 0}));
  }
  EXPECT_EQ(CountOp("msg_added"), 6 + (big_archived ? 1 : 0));
}

// A mailbox whose run breaks off reports the rest as not yet fetched and the run fails;
// a UID the cursor passed without the run meeting it is missing without a known reason;
// after a clean run the report is empty.
TEST_F(IdentityRunTest, GapsOfABrokenRunAndAWrongServer) {
  batch_limit_ = 2;
  mailbox_attempts_ = 1;  // the broken run is not mended inside the run
  int fail_after = 1;
  uint32_t drop = 0;
  wrap_mailbox_ = [&](std::unique_ptr<Mailbox> mb) -> std::unique_ptr<Mailbox> {
    return std::make_unique<FaultyMailbox>(std::move(mb), fail_after, drop);
  };
  OpenDevice();
  auto u = NewMailUser();
  auto s = Login(u);
  ASSERT_NE(s, nullptr);
  for (int i = 1; i <= 5; ++i)
    VL_ASSERT_OK(Append(*s, "INBOX", Mail(i, base::Sprintf("g%d@x", i))));
  VL_ASSERT_OK_AND_ASSIGN(std::string acc, app_->ConnectAccount(Ctx(), Address(u), "", u.password));

  // One batch of two, then the connection drops: not a clean success.
  EXPECT_FALSE(app_->SyncAccount(Ctx(), acc).has_value());
  EXPECT_EQ(Gaps(acc)["INBOX"], (std::vector<int64_t>{3, 0, 0, 3}));

  // The server "forgets" UID 4 in its answer: the cursor passes it, the check does not.
  fail_after = -1;
  drop = 4;
  VL_ASSERT_OK_AND_ASSIGN(int64_t n, app_->SyncAccount(Ctx(), acc));
  EXPECT_EQ(n, 2);
  EXPECT_EQ(Gaps(acc)["INBOX"], (std::vector<int64_t>{1, 0, 0, 0}));

  // A clean run over a clean mailbox leaves an empty report.
  auto v = NewMailUser();
  auto t = Login(v);
  ASSERT_NE(t, nullptr);
  VL_ASSERT_OK(Append(*t, "INBOX", Mail(1, "clean@x")));
  drop = 0;
  VL_ASSERT_OK_AND_ASSIGN(std::string other,
                          app_->ConnectAccount(Ctx(), Address(v), "", v.password));
  VL_ASSERT_OK(app_->SyncAccount(Ctx(), other));
  EXPECT_TRUE(Gaps(other).empty());
  VL_ASSERT_OK_AND_ASSIGN(auto all, db_->Incomplete(Ctx()));
  for (const auto& k : all) EXPECT_NE(k.AccountUUID, other);
}

}  // namespace
}  // namespace vellumark::app
