// The engine against the project's own archive server on a loopback port (in-process,
// data in a temporary folder), through the real cloud client, with real state databases.
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sodium.h>
#include <sqlite3.h>

#include "base/testing.h"
#include "base/uuid.h"
#include "desktop/internal/changelog/payloads.h"
#include "desktop/internal/cloudapi/client.h"
#include "desktop/internal/statedb/db.h"
#include "desktop/internal/sync/adapters.h"
#include "desktop/internal/sync/engine.h"
#include "desktop/internal/sync/fakes_testing.h"
#include "desktop/internal/sync/runner.h"
#include "proto/testing.h"
#include "server/server.h"

namespace vellumark::sync {
namespace {

using base::testing::FailedWith;
using Op = FaultyBackend::Op;
using namespace std::chrono_literals;

const base::Context kCtx = base::Context::Background();

// One device: its keys, its own cloud client (same archive session), state database and
// engine. Faults can be injected between the engine and both the server and the database.
struct Device {
  std::string ID;
  base::Bytes Priv = base::Bytes(crypto_sign_SECRETKEYBYTES);
  base::Bytes Pub = base::Bytes(crypto_sign_PUBLICKEYBYTES);
  std::unique_ptr<cloudapi::Client> Client;
  std::unique_ptr<ClientBackend> Backend;
  std::unique_ptr<FaultyBackend> Server;
  std::unique_ptr<statedb::DB> DB;
  std::unique_ptr<DBStores> Stores;
  std::unique_ptr<FaultyStores> Local;
  std::unique_ptr<Engine> E;
  base::Bytes ADK;

  void Start() {
    EngineConfig cfg;
    cfg.ADK = ADK;
    cfg.DevicePriv = Priv;
    cfg.DeviceID = ID;
    cfg.Server = Server.get();
    cfg.Messages = Local.get();
    cfg.Chain = Local.get();
    cfg.State = Local.get();
    cfg.Devices = Local.get();
    auto e = Engine::New(std::move(cfg));
    ASSERT_TRUE(e.has_value()) << e.error().Text();
    E = std::move(*e);
  }
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("vl-sync-it-" + base::NewUUID());
    std::filesystem::create_directories(dir_);
    server::Options o;
    o.Listen = "127.0.0.1:0";
    o.DataDir = (dir_ / "server").string();
    o.LogRequests = false;
    o.PageSize = 500;
    auto srv = server::Server::Start(o);
    ASSERT_TRUE(srv.has_value()) << srv.error().Text();
    srv_ = std::move(*srv);

    adk_ = base::RandomBytes(32);
    auto c = cloudapi::Client::New(srv_->BaseURL());
    ASSERT_TRUE(c.has_value());
    proto::RegisterRequest reg =
        proto::testing::RandomRegistration("user-" + base::NewUUID().substr(0, 8) + "@example.org");
    auto r = (*c)->Register(kCtx, reg);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    token_ = r->SessionToken;
  }

  void TearDown() override {
    devices_.clear();
    if (srv_) srv_->Stop();
    srv_.reset();
    std::filesystem::remove_all(dir_);
  }

  // A device of the archive. The first one is the root every later device trusts (its
  // trust anchor); later ones are admitted by a device_paired record of the root.
  Device* NewDevice(std::string id) {
    auto d = std::make_unique<Device>();
    d->ID = std::move(id);
    crypto_sign_keypair(d->Pub.data(), d->Priv.data());
    d->ADK = adk_;
    auto c = cloudapi::Client::New(srv_->BaseURL());
    EXPECT_TRUE(c.has_value());
    d->Client = std::move(*c);
    d->Client->SetSessionToken(token_);
    d->Backend = std::make_unique<ClientBackend>(d->Client.get());
    d->Server = std::make_unique<FaultyBackend>(d->Backend.get());
    auto db = statedb::DB::Open((dir_ / (d->ID + ".db")).string());
    EXPECT_TRUE(db.has_value()) << db.error().Text();
    d->DB = std::move(*db);
    d->Stores = std::make_unique<DBStores>(d->DB.get());
    d->Local = std::make_unique<FaultyStores>(d->Stores.get());
    d->Start();
    Device* root = devices_.empty() ? d.get() : devices_.front().get();
    EXPECT_TRUE(d->DB->SeedRootDevice(kCtx, root->ID, root->Pub, "").has_value());
    devices_.push_back(std::move(d));
    return devices_.back().get();
  }

  // Pairs `d` through the root and lets `d` catch up.
  void Admit(Device* d) {
    Device* root = devices_.front().get();
    VL_ASSERT_OK(root->E->PullAndApply(kCtx));
    VL_ASSERT_OK(root->E->RegisterDevice(kCtx, d->ID, d->Pub));
    VL_ASSERT_OK(d->E->PullAndApply(kCtx));
  }

  static Message Msg(int i) {
    changelog::MsgAddedPayload p;
    p.MsgUUID = base::NewUUID();
    p.AccountUUID = "acc-1";
    p.FolderUUID = "INBOX";
    p.Subject = "message " + std::to_string(i);
    p.Sender = "Alice <alice@example.org>";
    p.SentAt = 1700000000 + i;
    return Message{p.MsgUUID, base::ToBytes("Subject: m" + std::to_string(i) + "\r\n\r\nx\r\n"),
                   base::ToBytes(changelog::Encode(p))};
  }

  // Retries an operation that fails with ErrChainConflict after pulling, as callers do.
  template <typename F>
  static auto WithPull(Device* d, F&& op) {
    for (int attempt = 0;; ++attempt) {
      auto r = op();
      if (r.has_value() || !base::Is(r, ErrChainConflict) || attempt > 200) return r;
      (void)d->E->PullAndApply(kCtx);
    }
  }

  std::filesystem::path dir_;
  std::unique_ptr<server::Server> srv_;
  base::Bytes adk_;
  std::string token_;
  std::vector<std::unique_ptr<Device>> devices_;
};

// Every record of the server's log, read through a fresh client.
std::vector<proto::RecordEnvelope> ServerLog(Device* d) {
  std::vector<proto::RecordEnvelope> out;
  uint64_t since = 0;
  while (true) {
    auto page = d->Client->PullLog(kCtx, since);
    EXPECT_TRUE(page.has_value());
    if (!page || page->Records.empty()) break;
    since = page->Records.back().Seq;
    out.insert(out.end(), page->Records.begin(), page->Records.end());
    if (since >= page->HighWater) break;
  }
  return out;
}

TEST_F(ServerTest, TwoDevicesAppendConcurrentlyAndEndIdentical) {
  Device* a = NewDevice("dev-a");
  Device* b = NewDevice("dev-b");
  Admit(b);

  constexpr int kEach = 25;
  auto work = [&](Device* d, int base) {
    for (int i = 0; i < kEach; ++i) {
      auto pushed = WithPull(d, [&] { return d->E->PushMessage(kCtx, Msg(base + i)); });
      EXPECT_TRUE(pushed.has_value()) << pushed.error().Text();
      if (i % 5 == 0) {
        std::string payload = R"({"folder_uuid":")" + base::NewUUID() +
                              R"(","tree":"mail","account_uuid":"acc-1","name":"F)" +
                              std::to_string(base + i) + R"("})";
        auto appended = WithPull(
            d, [&] { return d->E->AppendRecord(kCtx, "folder_created", base::ToBytes(payload)); });
        EXPECT_TRUE(appended.has_value()) << appended.error().Text();
      }
    }
  };
  std::thread ta(work, a, 0), tb(work, b, 1000);
  ta.join();
  tb.join();

  VL_ASSERT_OK(a->E->PullAndApply(kCtx));
  VL_ASSERT_OK(b->E->PullAndApply(kCtx));
  auto log = ServerLog(a);
  // The pairing, 2 × 25 messages and 2 × 5 folders, each exactly once.
  EXPECT_EQ(log.size(), 1u + 2 * kEach + 2 * 5);
  int added = 0;
  for (const auto& r : log) added += r.Op == "msg_added";
  EXPECT_EQ(added, 2 * kEach);

  VL_ASSERT_OK_AND_ASSIGN(auto ca, a->DB->Cursor(kCtx));
  VL_ASSERT_OK_AND_ASSIGN(auto cb, b->DB->Cursor(kCtx));
  EXPECT_EQ(ca, cb);
  EXPECT_EQ(ca.Seq, log.size());
  VL_ASSERT_OK_AND_ASSIGN(auto ia, a->DB->SnapshotImage(kCtx));
  VL_ASSERT_OK_AND_ASSIGN(auto ib, b->DB->SnapshotImage(kCtx));
  EXPECT_EQ(base::ToText(ia.first), base::ToText(ib.first));  // identical synced tables
  VL_ASSERT_OK_AND_ASSIGN(auto msgs, a->DB->ListMessages(kCtx, "", 1000, 0));
  EXPECT_EQ(msgs.size(), static_cast<size_t>(2 * kEach));
  // Both chain heads are at the end of the log.
  for (Device* d : {a, b}) {
    VL_ASSERT_OK_AND_ASSIGN(auto head, d->DB->Head(kCtx));
    EXPECT_EQ(head.second, log.size());
  }
}

// A push interrupted at each crash point and resumed by a restarted engine ends with the
// object on the server once, one msg_added record, and the object committed.
TEST_F(ServerTest, ExactlyOnceAcrossCrashes) {
  Device* a = NewDevice("dev-a");
  struct Case {
    const char* name;
    std::function<void(Device*)> crash;
  } cases[] = {
      {"after upload",
       [](Device* d) { d->Server->LoseNextReply(Op::UploadObject, base::Error::New("crash")); }},
      {"after MarkPending",
       [](Device* d) { d->Server->FailNext(Op::AppendLog, base::Error::New("crash")); }},
      {"after the append",
       [](Device* d) { d->Server->LoseNextReply(Op::AppendLog, base::Error::New("crash")); }},
      {"after Advance",
       [](Device* d) { d->Local->FailNext(StoreOp::MarkCommitted, base::Error::New("crash")); }},
  };
  std::vector<std::string> uuids;
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Message m = Msg(i++);
    uuids.push_back(m.UUID);
    c.crash(a);
    ASSERT_FALSE(a->E->PushMessage(kCtx, m).has_value());
    a->Start();  // a restarted process over the same database
    auto r = WithPull(a, [&] { return a->E->PushMessage(kCtx, m); });
    VL_ASSERT_OK(r);
    VL_ASSERT_OK_AND_ASSIGN(auto look, a->DB->Lookup(kCtx, m.UUID));
    EXPECT_EQ(look.State, statedb::PushState::Committed);
    VL_ASSERT_OK_AND_ASSIGN(auto head, a->Client->HeadObject(kCtx, m.UUID));
    EXPECT_TRUE(head.Present);
  }
  VL_ASSERT_OK(a->E->PullAndApply(kCtx));
  auto log = ServerLog(a);
  ASSERT_EQ(log.size(), uuids.size());
  for (const auto& r : log) EXPECT_EQ(r.Op, "msg_added");
  // A second device verifies the whole log and sees each message once.
  Device* b = NewDevice("dev-b");
  VL_ASSERT_OK(b->E->PullAndApply(kCtx));
  VL_ASSERT_OK_AND_ASSIGN(auto msgs, b->DB->ListMessages(kCtx, "", 100, 0));
  EXPECT_EQ(msgs.size(), uuids.size());
}

TEST_F(ServerTest, SnapshotPublishAndBootstrap) {
  Device* a = NewDevice("dev-a");
  EXPECT_THAT(a->E->BootstrapFromSnapshot(kCtx), FailedWith(ErrNoSnapshot));
  for (int i = 0; i < 30; ++i) VL_ASSERT_OK(a->E->PushMessage(kCtx, Msg(i)));
  VL_ASSERT_OK(a->E->PullAndApply(kCtx));
  VL_ASSERT_OK_AND_ASSIGN(SnapshotResult snap, a->E->PushSnapshot(kCtx));
  EXPECT_EQ(snap.SupersededSeq, 30u);

  Device* c = NewDevice("dev-c");
  VL_ASSERT_OK_AND_ASSIGN(BootstrapResult boot, c->E->BootstrapFromSnapshot(kCtx));
  EXPECT_EQ(boot.SupersededSeq, 30u);
  VL_ASSERT_OK_AND_ASSIGN(auto ia, a->DB->SnapshotImage(kCtx));
  VL_ASSERT_OK_AND_ASSIGN(auto ic, c->DB->SnapshotImage(kCtx));
  EXPECT_EQ(base::ToText(ia.first), base::ToText(ic.first));
  EXPECT_EQ(ia.second, ic.second);

  // The root admits c after the snapshot; c pulls the rest and can append at once.
  VL_ASSERT_OK(a->E->RegisterDevice(kCtx, c->ID, c->Pub));
  VL_ASSERT_OK_AND_ASSIGN(PullStats st, c->E->PullAndApply(kCtx));
  EXPECT_EQ(st.Applied, 1);
  VL_ASSERT_OK_AND_ASSIGN(PushResult pushed, c->E->PushMessage(kCtx, Msg(99)));
  EXPECT_EQ(pushed.Seq, 32u);
  VL_ASSERT_OK(a->E->PullAndApply(kCtx));
  VL_ASSERT_OK_AND_ASSIGN(auto msgs, a->DB->ListMessages(kCtx, "", 100, 0));
  EXPECT_EQ(msgs.size(), 31u);
}

// A stored record whose byte fields are not Base64 (a corrupt disk, a forging server) is
// a verification failure naming the record, not a transport error a caller would retry
// or shrug off.
TEST_F(ServerTest, UndecodableRecordFailsVerification) {
  Device* a = NewDevice("dev-a");
  for (int i = 0; i < 3; ++i) {
    VL_ASSERT_OK(a->E->RegisterDevice(kCtx, "dev-x" + std::to_string(i), base::Bytes(32, 1)));
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ / "server" / "server.db").c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 10000);
  ASSERT_EQ(sqlite3_exec(db,
                         "UPDATE log SET record = json_set(record, '$.device_signature', "
                         "'@@ not base64 @@') WHERE seq = 2",
                         nullptr, nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db);
  EXPECT_EQ(sqlite3_changes(db), 1);
  sqlite3_close(db);

  Device* b = NewDevice("dev-b");
  auto pulled = b->E->PullAndApply(kCtx);
  ASSERT_FALSE(pulled.has_value());
  EXPECT_TRUE(base::Is(pulled.error(), ErrVerification)) << pulled.error().Text();
  EXPECT_NE(pulled.error().Text().find("record 2: proto: device_signature: "), std::string::npos)
      << pulled.error().Text();
  // Nothing at or after the broken record is applied.
  VL_ASSERT_OK_AND_ASSIGN(auto cursor, b->DB->Cursor(kCtx));
  EXPECT_LT(cursor.Seq, 2u);
}

// The event syncer pulls as soon as the server announces another device's append.
TEST_F(ServerTest, SyncerPullsOnServerEvents) {
  Device* a = NewDevice("dev-a");
  Device* b = NewDevice("dev-b");
  Admit(b);

  // Observes every pull of b's syncer.
  struct Observed final : Puller {
    Engine* E;
    std::mutex mu;
    std::condition_variable cv;
    uint64_t seq = 0;
    base::Result<PullStats> PullAndApply(const base::Context& ctx) override {
      auto r = E->PullAndApply(ctx);
      std::lock_guard lock(mu);
      if (r) seq = r->Cursor.Seq;
      cv.notify_all();
      return r;
    }
  } puller;
  puller.E = b->E.get();
  auto syncer =
      Syncer::New(b->Backend.get(), &puller, 15min, {.Tick = std::make_shared<ManualTicks>()});
  ASSERT_TRUE(syncer.has_value());
  Task task = Task::Start([&](const base::Context& ctx) { (*syncer)->Run(ctx); });
  {
    std::unique_lock lock(puller.mu);
    ASSERT_TRUE(puller.cv.wait_for(lock, 30s, [&] { return puller.seq >= 1; }));
  }
  // Appends are announced once the subscription is up; an append that races the
  // subscription is picked up by the pull the next announcement causes. The fallback
  // timer never ticks.
  bool caught_up = false;
  for (int i = 0; i < 10 && !caught_up; ++i) {
    VL_ASSERT_OK_AND_ASSIGN(PushResult pushed, a->E->PushMessage(kCtx, Msg(i)));
    std::unique_lock lock(puller.mu);
    caught_up = puller.cv.wait_for(lock, 5s, [&] { return puller.seq >= pushed.Seq; });
  }
  EXPECT_TRUE(caught_up);
  task.Cancel();
  ASSERT_TRUE(task.WaitDone(30s));
}

}  // namespace
}  // namespace vellumark::sync
