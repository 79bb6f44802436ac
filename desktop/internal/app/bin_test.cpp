// Moving, the recycle bin, purge and account erasure against the project's archive
// server and real state databases. Object deletions go through the cloud client behind
// a seam that can fail chosen ids.
#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "base/log.h"
#include "desktop/internal/app/app.h"
#include "desktop/internal/app/app_testing.h"
#include "desktop/internal/changelog/payloads.h"

namespace vellumark::app {
namespace {

using apptest::Ctx;
using apptest::Mail;
using base::testing::FailedWith;
using Op = sync::FaultyBackend::Op;

// Deletes objects through the client; fails the ids in `fail`, and notes how many
// deletions ran at once.
class Remover final : public ObjectRemover {
 public:
  explicit Remover(cloudapi::Client* client) : client_(client) {}
  base::Status DeleteObject(const base::Context& ctx, std::string_view id) override {
    int now = ++inflight_;
    int seen = most_.load();
    while (now > seen && !most_.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    ++calls_;
    base::Status st = base::Ok();
    {
      std::lock_guard lock(mu_);
      if (fail_.count(std::string(id)) > 0) st = base::Fail(base::Error::New("remover: refused"));
    }
    if (st) st = client_->DeleteObject(ctx, id);
    --inflight_;
    return st;
  }
  void Fail(const std::string& id) {
    std::lock_guard lock(mu_);
    fail_.insert(id);
  }
  int Calls() const { return calls_; }
  int MostAtOnce() const { return most_; }

 private:
  cloudapi::Client* client_;
  std::mutex mu_;
  std::set<std::string> fail_;
  std::atomic<int> calls_{0}, inflight_{0}, most_{0};
};

class BinTest : public apptest::ArchiveFixture {
 protected:
  void SetUp() override {
    apptest::ArchiveFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    remover_ = std::make_unique<Remover>(client_.get());
    object_remover_ = remover_.get();
    OpenDevice();
  }

  std::string AddAccount(const std::string& name) {
    changelog::AccountAddedPayload p;
    p.AccountUUID = base::NewUUID();
    p.DisplayName = name;
    p.Email = name + "@example.test";
    std::string payload = changelog::Encode(p);
    EXPECT_TRUE(engine_->AppendRecord(Ctx(), changelog::op::kAccountAdded, base::AsBytes(payload)));
    EXPECT_TRUE(engine_->PullAndApply(Ctx()));
    return p.AccountUUID;
  }

  // Archives `n` messages of an account into `folder` (sealed objects and records).
  std::vector<std::string> AddMessages(const std::string& account, int n,
                                       const std::string& folder = "INBOX") {
    std::vector<sync::Message> msgs;
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) {
      changelog::MsgAddedPayload p;
      p.MsgUUID = base::NewUUID();
      p.AccountUUID = account;
      p.FolderUUID = folder;
      p.Subject = base::Sprintf("message %d", i);
      p.Sender = "sender@example.com";
      p.SentAt = 1700000000 + i;
      msgs.push_back({p.MsgUUID, base::ToBytes(Mail(i, p.MsgUUID + "@example.com")),
                      base::ToBytes(changelog::Encode(p))});
      ids.push_back(p.MsgUUID);
    }
    auto pushed = engine_->PushMessages(Ctx(), msgs);
    EXPECT_TRUE(pushed.has_value()) << base::testing::ErrorText(pushed);
    EXPECT_TRUE(engine_->PullAndApply(Ctx()));
    return ids;
  }

  enum class State { Absent, Live, Binned };

  State StateOf(statedb::DB& db, const std::string& id) {
    auto st = db.MessageState(Ctx(), id);
    EXPECT_TRUE(st.has_value());
    if (!st || !st->Exists) return State::Absent;
    return st->Deleted ? State::Binned : State::Live;
  }
  State StateOf(const std::string& id) { return StateOf(*db_, id); }

  bool OnServer(const std::string& id) {
    auto h = backend_->HeadObject(Ctx(), id);
    EXPECT_TRUE(h.has_value());
    return h && h->Present;
  }

  // A second device of the archive: its own state database, brought up to the log.
  std::unique_ptr<statedb::DB> SecondDevice() {
    auto db = statedb::DB::Open((dir_ / ("other-" + base::NewUUID() + ".db")).string());
    EXPECT_TRUE(db.has_value());
    auto other = std::move(*db);
    EXPECT_TRUE(other->SeedRootDevice(Ctx(), "dev-a", pub_, ""));
    sync::DBStores stores(other.get());
    base::Bytes priv(crypto_sign_SECRETKEYBYTES), pub(crypto_sign_PUBLICKEYBYTES);
    crypto_sign_keypair(pub.data(), priv.data());
    sync::EngineConfig ec;
    ec.ADK = adk_;
    ec.DevicePriv = priv;
    ec.DeviceID = "dev-b";
    ec.Server = backend_.get();
    ec.Messages = &stores;
    ec.Chain = &stores;
    ec.State = &stores;
    ec.Devices = &stores;
    auto e = sync::Engine::New(std::move(ec));
    EXPECT_TRUE(e.has_value());
    auto pulled = (*e)->PullAndApply(Ctx());
    EXPECT_TRUE(pulled.has_value()) << base::testing::ErrorText(pulled);
    return other;
  }

  std::set<std::string> Messages(statedb::DB& db, const std::string& account) {
    auto ids = db.AccountMessageUUIDs(Ctx(), account);
    EXPECT_TRUE(ids.has_value());
    return ids ? std::set<std::string>(ids->begin(), ids->end()) : std::set<std::string>{};
  }

  std::unique_ptr<Remover> remover_;
};

// Every operation of the bin against every state a message can be in: what it answers,
// how many records it appends, where it leaves the message and its object.
TEST_F(BinTest, EachOperationByMessageState) {
  std::string account = AddAccount("Work");
  enum class Do { Delete, Restore, Purge };
  struct Case {
    Do op;
    State from;
    const base::Sentinel* err;
    int records;
    State to;
  };
  const Case cases[] = {
      {Do::Delete, State::Absent, nullptr, 0, State::Absent},
      {Do::Delete, State::Live, nullptr, 1, State::Binned},
      {Do::Delete, State::Binned, nullptr, 0, State::Binned},
      {Do::Restore, State::Absent, &ErrPermanentlyDeleted, 0, State::Absent},
      {Do::Restore, State::Live, nullptr, 0, State::Live},
      {Do::Restore, State::Binned, nullptr, 1, State::Live},
      {Do::Purge, State::Absent, nullptr, 0, State::Absent},
      {Do::Purge, State::Live, &ErrNotInBin, 0, State::Live},
      {Do::Purge, State::Binned, nullptr, 1, State::Absent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "op " << static_cast<int>(c.op) << " from state " << static_cast<int>(c.from));
    std::string id = base::NewUUID();
    if (c.from != State::Absent) id = AddMessages(account, 1).at(0);
    if (c.from == State::Binned) VL_ASSERT_OK(app_->DeleteMessage(Ctx(), id));
    ASSERT_EQ(StateOf(id), c.from);

    int appends = faulty_->Calls(Op::AppendLog);
    int deletions = remover_->Calls();
    base::Status st = c.op == Do::Delete    ? app_->DeleteMessage(Ctx(), id)
                      : c.op == Do::Restore ? app_->RestoreMessage(Ctx(), id)
                                            : app_->PurgeMessage(Ctx(), id);
    if (c.err != nullptr) {
      EXPECT_THAT(st, FailedWith(*c.err));
      EXPECT_EQ(st.error().Text(), c.err->text);
    } else {
      VL_EXPECT_OK(st);
    }
    EXPECT_EQ(faulty_->Calls(Op::AppendLog) - appends, c.records);
    EXPECT_EQ(StateOf(id), c.to);
    // Only a purge that recorded something deletes an object, and only that one.
    bool purged = c.op == Do::Purge && c.records == 1;
    EXPECT_EQ(remover_->Calls() - deletions, purged ? 1 : 0);
    if (c.from != State::Absent) {
      EXPECT_EQ(OnServer(id), !purged);
    }
  }
}

// The record always comes before the object deletion: a refused append keeps the
// object, a failed deletion leaves an object nothing refers to and still succeeds.
TEST_F(BinTest, PurgeKeepsRecordBeforeObject) {
  std::string account = AddAccount("Work");
  auto ids = AddMessages(account, 2);
  for (const auto& id : ids) VL_ASSERT_OK(app_->DeleteMessage(Ctx(), id));

  faulty_->FailNext(Op::AppendLog, base::Error::New("server down"));
  auto refused = app_->PurgeMessage(Ctx(), ids[0]);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().Text(), ::testing::HasSubstr("server down"));
  EXPECT_EQ(StateOf(ids[0]), State::Binned);
  EXPECT_TRUE(OnServer(ids[0]));
  EXPECT_EQ(remover_->Calls(), 0);

  remover_->Fail(ids[1]);
  std::vector<std::string> failed;
  PurgeOptions o;
  o.DeleteFailed = [&](const std::string& id, const base::Error& err) {
    failed.push_back(id + ": " + err.Text());
  };
  VL_ASSERT_OK(app_->PurgeMessage(Ctx(), ids[1], o));
  EXPECT_EQ(StateOf(ids[1]), State::Absent);
  EXPECT_TRUE(OnServer(ids[1]));
  EXPECT_THAT(failed, ::testing::ElementsAre(ids[1] + ": remover: refused"));
  // Purged is final.
  EXPECT_THAT(app_->RestoreMessage(Ctx(), ids[1]), FailedWith(ErrPermanentlyDeleted));
}

TEST_F(BinTest, MoveMessage) {
  std::string account = AddAccount("Work");
  std::string id = AddMessages(account, 1).at(0);
  auto none = app_->MoveMessage(Ctx(), "", "Archive");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "app: message uuid is required");

  for (std::string folder : {"Archive", ""}) {
    VL_ASSERT_OK(app_->MoveMessage(Ctx(), id, folder));
    VL_ASSERT_OK(engine_->PullAndApply(Ctx()));
    VL_ASSERT_OK_AND_ASSIGN(auto m, db_->GetMessage(Ctx(), id));
    EXPECT_EQ(m.FolderUUID, folder);
  }
}

// Binning many messages is one append per batch; a rule's records name the rule.
TEST_F(BinTest, BinManyInOneAppend) {
  std::string account = AddAccount("Work");
  auto ids = AddMessages(account, 6);
  int appends = faulty_->Calls(Op::AppendLog);
  int64_t recorded = 0;
  VL_ASSERT_OK(app_->BinMessages(Ctx(), ids, "rule-1", 1700000000, &recorded));
  EXPECT_EQ(recorded, 6);
  EXPECT_EQ(faulty_->Calls(Op::AppendLog) - appends, 1);
  for (const auto& id : ids) EXPECT_EQ(StateOf(id), State::Binned);
  int with_rule = 0;
  for (const auto& [op, payload] : Records()) {
    if (op == "msg_deleted" && payload.find("\"rule-1\"") != std::string::npos) ++with_rule;
  }
  EXPECT_EQ(with_rule, 6);
}

// Erasure: one append per batch, objects deleted several at a time, progress for the
// appends and then for the deletions, other accounts untouched, and a second device
// ends in the same state.
TEST_F(BinTest, EraseAccountInBatches) {
  std::string a = AddAccount("Erased");
  std::string b = AddAccount("Kept");
  auto ids = AddMessages(a, 10);
  auto kept = AddMessages(b, 2);
  VL_ASSERT_OK(app_->DeleteMessage(Ctx(), ids[0]));  // binned ones go too

  int appends = faulty_->Calls(Op::AppendLog);
  progress_.clear();
  PurgeOptions o;
  o.Batch = 4;
  o.Deleters = 3;
  VL_ASSERT_OK(app_->EraseAccount(Ctx(), a, o));
  EXPECT_EQ(faulty_->Calls(Op::AppendLog) - appends, 3);  // 4 + 4 + 2
  EXPECT_EQ(CountOp("msg_purged"), 10);
  EXPECT_TRUE(Messages(*db_, a).empty());
  EXPECT_EQ(Messages(*db_, b), std::set<std::string>(kept.begin(), kept.end()));
  for (const auto& id : ids) EXPECT_FALSE(OnServer(id)) << id;
  for (const auto& id : kept) EXPECT_TRUE(OnServer(id)) << id;
  EXPECT_EQ(remover_->Calls(), 10);
  EXPECT_LE(remover_->MostAtOnce(), 3);
  EXPECT_GE(remover_->MostAtOnce(), 2);

  // Before and after each batch of records, then once the ten deletions are done; each
  // report names its step, so a count that starts again is the next step's.
  std::vector<std::pair<std::string, int64_t>> done;
  for (const auto& p : progress_) {
    EXPECT_EQ(p.AccountUUID, a);
    EXPECT_EQ(p.Folder, "");
    EXPECT_EQ(p.Total, 10);
    done.emplace_back(p.Phase, p.Archived);
  }
  using Step = std::pair<std::string, int64_t>;
  EXPECT_THAT(
      done, ::testing::ElementsAre(Step{"recording", 0}, Step{"recording", 4}, Step{"recording", 8},
                                   Step{"recording", 10}, Step{"deleting", 10}));

  // The account itself stays until it is removed.
  VL_ASSERT_OK_AND_ASSIGN(auto accounts, db_->ListAccounts(Ctx()));
  EXPECT_EQ(accounts.size(), 2u);

  auto other = SecondDevice();
  EXPECT_TRUE(Messages(*other, a).empty());
  EXPECT_EQ(Messages(*other, b), Messages(*db_, b));
}

// A server failure part-way stops the appends. What the server accepted stays and is
// applied; objects are deleted only for records known to have landed; the account
// stays; a second device sees the same.
TEST_F(BinTest, ErasureStoppedPartWay) {
  struct Case {
    const char* name;
    bool lost_reply;   // the failing append took effect on the server
    size_t gone;       // messages purged in the end
    int objects_gone;  // objects deleted
  };
  const Case cases[] = {
      {"refused append", false, 3, 3},
      {"lost reply", true, 6, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string a = AddAccount("Erased");
    auto ids = AddMessages(a, 7);
    PurgeOptions o;
    o.Batch = 3;
    o.Progress = [&](bool deleting, int64_t done, int64_t) {
      // The append after the first batch fails.
      if (!deleting && done == 3) {
        if (c.lost_reply) {
          faulty_->LoseNextReply(Op::AppendLog, base::Error::New("connection reset"));
        } else {
          faulty_->FailNext(Op::AppendLog, base::Error::New("server error"));
        }
      }
    };
    int deletions = remover_->Calls();
    auto st = app_->EraseAccount(Ctx(), a, o);
    ASSERT_FALSE(st.has_value());
    EXPECT_THAT(st.error().Text(), ::testing::StartsWith("app: record purges: "));

    std::set<std::string> left = Messages(*db_, a);
    EXPECT_EQ(left.size(), ids.size() - c.gone);
    EXPECT_EQ(remover_->Calls() - deletions, c.objects_gone);
    int on_server = 0;
    for (const auto& id : ids) on_server += OnServer(id);
    EXPECT_EQ(on_server, static_cast<int>(ids.size()) - c.objects_gone);
    // Every remaining message still has its object.
    for (const auto& id : left) EXPECT_TRUE(OnServer(id)) << id;
    VL_ASSERT_OK_AND_ASSIGN(auto accounts, db_->ListAccounts(Ctx()));
    EXPECT_TRUE(std::any_of(accounts.begin(), accounts.end(),
                            [&](const auto& acc) { return acc.UUID == a; }));
    auto other = SecondDevice();
    EXPECT_EQ(Messages(*other, a), left);

    // Erasing again finishes the work.
    VL_ASSERT_OK(app_->EraseAccount(Ctx(), a));
    EXPECT_TRUE(Messages(*db_, a).empty());
  }
}

}  // namespace
}  // namespace vellumark::app
