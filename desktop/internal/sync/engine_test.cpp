#include "desktop/internal/sync/engine.h"

#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sodium.h>

#include "base/testing.h"
#include "base/uuid.h"
#include "crypto/record.h"
#include "desktop/internal/changelog/changelog.h"
#include "desktop/internal/devices/devices.h"
#include "desktop/internal/sync/engine_testing.h"
#include "desktop/internal/sync/fakes_testing.h"

namespace vellumark::sync {
namespace {

using enginetest::Device;
using enginetest::Keys;
using enginetest::NewKeys;

using base::testing::ErrorText;
using base::testing::FailedWith;
using base::testing::FailedWithText;
using ::testing::HasSubstr;
using Op = FaultyBackend::Op;

// Never canceled itself; the cancellation test derives its own context from it, so the other calls
// are unaffected.
const base::Context kCtx = base::Context::Background();

template <typename R>
base::Status AsStatus(const R& r) {
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

// Gives a test one server and one archive key. The two devices stay null until TwoDevices runs, so
// tests that need other page sizes or a separate log build their own.
class EngineTest : public ::testing::Test {
 protected:
  // All devices of a test get this same key, because a reader can decrypt another device's
  // payloads only with the key they were sealed under.
  EngineTest() : adk_(base::RandomBytes(32)) {}

  // The device trusts itself because a pull also brings back its own records, and those are
  // verified like anyone else's. Trust in other devices is up to the caller.
  std::unique_ptr<Device> NewDevice(std::string id) {
    auto d = std::make_unique<Device>(std::move(id), adk_, &server_);
    d->Trust(*d);
    return d;
  }
  // Two devices that trust each other as roots.
  void TwoDevices() {
    // Trust is kept per device and has no automatic counterpart, so it is set in both directions;
    // otherwise one side would refuse the other's records as coming from an unknown signer.
    a_ = NewDevice("dev-a");
    b_ = NewDevice("dev-b");
    a_->Trust(*b_);
    b_->Trust(*a_);
  }
  // The payload is the same for every message; the body changes only the sealed object, not the
  // record that announces it.
  static Message Msg(std::string uuid, std::string body = "Subject: hi\r\n\r\nbody\r\n") {
    return Message{std::move(uuid), base::ToBytes(body), base::ToBytes(R"({"subject":"hi"})")};
  }
  // Counts in the server's log rather than in a device's store, so a second announcement of one
  // object shows up even if no device has pulled it.
  int CountOp(std::string_view op) {
    int n = 0;
    for (const auto& r : server_.Log()) n += r.Op == op;
    return n;
  }

  base::Bytes adk_;
  // The argument is the page size. At 4096, the largest page a pull accepts, the short logs of
  // these tests arrive in one page.
  MemBackend server_{4096};
  // Declared after the server because the devices keep a pointer to it: members are destroyed in
  // reverse order, so the devices go first.
  std::unique_ptr<Device> a_, b_;
};

// Each case starts from one valid configuration and breaks a single field, so the error can only
// come from that field.
TEST_F(EngineTest, NewChecksItsConfiguration) {
  MemStores s;
  EngineConfig ok;
  ok.ADK = adk_;
  ok.DevicePriv = NewKeys().Priv;
  ok.DeviceID = "d";
  ok.Server = &server_;
  ok.State = &s;
  ok.Devices = &s;
  // The unbroken configuration must pass first, or the cases below would prove nothing. It leaves
  // the message and chain stores null, which construction allows.
  VL_EXPECT_OK(Engine::New(ok));
  struct Case {
    const char* name;
    void (*mutate)(EngineConfig&);
    const char* want;
  } cases[] = {
      {"no backend", [](EngineConfig& c) { c.Server = nullptr; }, "sync: engine needs a backend"},
      {"no state", [](EngineConfig& c) { c.State = nullptr; }, "sync: engine needs a state store"},
      {"short adk", [](EngineConfig& c) { c.ADK.resize(31); },
       "sync: archive data key must be 32 bytes, got 31"},
      {"short key", [](EngineConfig& c) { c.DevicePriv.resize(32); },
       "sync: device private key must be 64 bytes, got 32"},
      {"no id", [](EngineConfig& c) { c.DeviceID.clear(); }, "sync: empty device id"},
  };
  for (const auto& c : cases) {
    // A fresh copy per case keeps one mutation from leaking into the next.
    EngineConfig cfg = ok;
    c.mutate(cfg);
    EXPECT_THAT(Engine::New(cfg), FailedWithText(c.want)) << c.name;
  }
}

TEST_F(EngineTest, PushSealsUploadsAppendsAndCommitsOnce) {
  TwoDevices();
  Message m = Msg("11111111-1111-4111-8111-111111111111");
  VL_ASSERT_OK_AND_ASSIGN(PushResult r, a_->E->PushMessage(kCtx, m));
  EXPECT_FALSE(r.AlreadyPresent);
  EXPECT_FALSE(r.Resumed);
  EXPECT_EQ(r.Seq, 1u);
  auto sealed = server_.Object(m.UUID);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(r.Size, static_cast<int64_t>(sealed->size()));
  VL_ASSERT_OK_AND_ASSIGN(auto opened, crypto::Open(crypto::kKindMsg, m.UUID, *sealed, adk_));
  EXPECT_EQ(opened, m.Raw);

  auto log = server_.Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].Op, "msg_added");
  EXPECT_EQ(log[0].CreatedDeviceID, "dev-a");
  VL_ASSERT_OK_AND_ASSIGN(auto genesis, a_->Stores.Cursor(kCtx));
  EXPECT_EQ(log[0].PrevHash, genesis.ChainHash);  // the first record builds on genesis

  // The second push of the same object makes no server call.
  int calls = a_->Server.TotalCalls();
  VL_ASSERT_OK_AND_ASSIGN(PushResult again, a_->E->PushMessage(kCtx, m));
  EXPECT_TRUE(again.AlreadyPresent);
  EXPECT_EQ(again.Seq, 0u);
  EXPECT_EQ(again.Size, r.Size);
  EXPECT_EQ(a_->Server.TotalCalls(), calls);

  // Both devices apply it; the pusher's head equals its cursor afterwards.
  for (Device* d : {a_.get(), b_.get()}) {
    VL_ASSERT_OK_AND_ASSIGN(PullStats st, d->E->PullAndApply(kCtx));
    EXPECT_EQ(st.Applied, 1);
    EXPECT_EQ(st.Cursor.Seq, 1u);
    ASSERT_EQ(d->Stores.Applied().size(), 1u);
    EXPECT_EQ(base::ToText(d->Stores.Applied()[0].Payload), R"({"subject":"hi"})");
  }
  VL_ASSERT_OK_AND_ASSIGN(ChainHead head, a_->Stores.Head(kCtx));
  VL_ASSERT_OK_AND_ASSIGN(changelog::Cursor cur, a_->Stores.Cursor(kCtx));
  EXPECT_EQ(head.Seq, cur.Seq);
  EXPECT_EQ(head.Hash, cur.ChainHash);
}

TEST_F(EngineTest, PushFileUsesTheFileOperations) {
  TwoDevices();
  Message f{"22222222-2222-4222-8222-222222222222", base::ToBytes("file bytes"),
            base::ToBytes(R"({"name":"a.txt"})")};
  VL_ASSERT_OK_AND_ASSIGN(PushResult r, a_->E->PushFile(kCtx, f));
  EXPECT_EQ(r.Seq, 1u);
  EXPECT_TRUE(server_.File(f.UUID).has_value());
  // Messages and files are stored apart on the server, so a file sent through the message upload
  // would be found here.
  EXPECT_FALSE(server_.Object(f.UUID).has_value());
  EXPECT_EQ(server_.Log()[0].Op, "file_added");
  VL_ASSERT_OK_AND_ASSIGN(auto opened,
                          crypto::Open(crypto::kKindFile, f.UUID, *server_.File(f.UUID), adk_));
  EXPECT_EQ(opened, f.Raw);
}

// Bad arguments are refused before the engine contacts the server, which the final call count of
// zero confirms.
TEST_F(EngineTest, InputErrors) {
  TwoDevices();
  EXPECT_THAT(a_->E->PushMessage(kCtx, Msg("")), FailedWithText("sync: object UUID is required"));
  EXPECT_THAT(a_->E->AppendRecord(kCtx, "", base::ToBytes("{}")),
              FailedWithText("sync: AppendRecord requires a non-empty op"));
  // The key has the right length here, so the empty id is what gets refused; the next check swaps
  // the two.
  EXPECT_THAT(a_->E->RegisterDevice(kCtx, "", base::Bytes(32)),
              FailedWithText("sync: RegisterDevice requires a non-empty device id"));
  EXPECT_THAT(a_->E->RegisterDevice(kCtx, "x", base::Bytes(31)),
              FailedWithText("sync: device signing key must be 32 bytes, got 31"));
  EXPECT_THAT(a_->E->RevokeDevice(kCtx, ""),
              FailedWithText("sync: RevokeDevice requires a non-empty device id"));
  EXPECT_EQ(server_.Calls(), 0);
}

// One limit for writers and verifiers: a payload whose sealed form is at the limit is
// appended and verifies on another device; one byte more is refused by every way of
// writing before anything reaches the server.
TEST_F(EngineTest, RecordPayloadLimitIsTheVerifiersLimit) {
  TwoDevices();
  auto payload = [](size_t n) { return base::Bytes(n, 'x'); };
  const size_t max = MaxRecordPayload();
  using Write = std::function<base::Status(Engine&, base::Bytes)>;
  const struct {
    const char* name;
    Write write;
  } kWays[] = {
      {"AppendRecord",
       [](Engine& e, base::Bytes p) {
         return AsStatus(e.AppendRecord(kCtx, "folder_created", p));
       }},
      {"AppendRecords",
       [](Engine& e, base::Bytes p) {
         std::vector<RecordInput> in{{"folder_created", base::ToBytes("{}")},
                                     {"folder_created", std::move(p)}};
         return AsStatus(e.AppendRecords(kCtx, in));
       }},
      {"PushMessage",
       [](Engine& e, base::Bytes p) {
         return AsStatus(
             e.PushMessage(kCtx, Message{base::NewUUID(), base::ToBytes("m"), std::move(p)}));
       }},
      {"PushMessages",
       [](Engine& e, base::Bytes p) {
         std::vector<Message> in{Message{base::NewUUID(), base::ToBytes("a"), base::ToBytes("{}")},
                                 Message{base::NewUUID(), base::ToBytes("b"), std::move(p)}};
         return AsStatus(e.PushMessages(kCtx, in));
       }},
  };
  for (const auto& w : kWays) {
    SCOPED_TRACE(w.name);
    int calls = a_->Server.TotalCalls();
    EXPECT_THAT(w.write(*a_->E, payload(max + 1)), FailedWith(ErrRecordTooLarge));
    EXPECT_EQ(a_->Server.TotalCalls(), calls) << "nothing may reach the server";
    VL_EXPECT_OK(w.write(*a_->E, payload(max)));
  }
  for (const auto& r : server_.Log()) {
    EXPECT_LE(r.PayloadCiphertext.size(), crypto::kMaxPayloadCiphertext);
  }
  // Every record at the limit verifies on the other device.
  VL_EXPECT_OK(b_->E->PullAndApply(kCtx));
}

// The crash points of a push: the process dies (here: the next step fails) at each
// point, a new engine over the same stores pushes the same object again, and in the end
// the object is on the server once, announced by exactly one record, and committed.
TEST_F(EngineTest, CrashTableOfThePush) {
  struct Case {
    const char* name;
    std::function<void(Device&)> inject;
    bool conflict_until_pull;  // the retried push first fails with ErrChainConflict
    bool resumed;
  } cases[] = {
      {"after upload, before MarkPending",
       [](Device& d) { d.Stores.FailNext(StoreOp::MarkPending, base::Error::New("crash")); }, false,
       false},
      {"after MarkPending, before the append reached the server",
       [](Device& d) { d.Server.FailNext(Op::AppendLog, base::Error::New("crash")); }, false, true},
      {"after the append, before Advance",
       [](Device& d) { d.Server.LoseNextReply(Op::AppendLog, base::Error::New("crash")); }, true,
       false},
      {"after Advance, before MarkCommitted",
       [](Device& d) { d.Stores.FailNext(StoreOp::MarkCommitted, base::Error::New("crash")); },
       false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemBackend server;
    Device d("dev-a", adk_, &server);
    d.Trust(d);
    Message m = Msg(base::NewUUID());
    c.inject(d);
    ASSERT_FALSE(d.E->PushMessage(kCtx, m).has_value());
    EXPECT_EQ(server.Uploads(), 1);

    d.Restart(adk_);
    auto r = d.E->PushMessage(kCtx, m);
    if (c.conflict_until_pull) {
      EXPECT_THAT(r, FailedWith(ErrChainConflict));
      VL_ASSERT_OK(d.E->PullAndApply(kCtx));
      r = d.E->PushMessage(kCtx, m);
      VL_ASSERT_OK(r);
      EXPECT_TRUE(r->AlreadyPresent);
    } else {
      VL_ASSERT_OK(r);
      EXPECT_EQ(r->Seq, 1u);
      EXPECT_EQ(r->Resumed, c.resumed);
    }
    EXPECT_EQ(server.Uploads(), 1);  // never uploaded twice
    auto log = server.Log();
    ASSERT_EQ(log.size(), 1u);
    auto row = d.Stores.Push(m.UUID);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->State, MessageState::Committed);
    EXPECT_EQ(row->Seq, 1u);
    VL_ASSERT_OK_AND_ASSIGN(PushResult third, d.E->PushMessage(kCtx, m));
    EXPECT_TRUE(third.AlreadyPresent);
    // The log verifies and applies.
    VL_ASSERT_OK(d.E->PullAndApply(kCtx));
    VL_ASSERT_OK_AND_ASSIGN(ChainHead head, d.Stores.Head(kCtx));
    EXPECT_EQ(head.Seq, 1u);
  }
}

TEST_F(EngineTest, ResumedAppendIsByteIdenticalToTheFirstAttempt) {
  TwoDevices();
  Message m = Msg(base::NewUUID());
  // FailNext stops the call before it reaches the server, so the log stays empty and the pending
  // record still fits the head.
  a_->Server.FailNext(Op::AppendLog, base::Error::New("network down"));
  EXPECT_THAT(a_->E->PushMessage(kCtx, m), FailedWithText("sync: append log: network down"));
  // Read before the retry, because a successful push turns this row from pending to committed.
  auto pending = a_->Stores.Push(m.UUID);
  ASSERT_TRUE(pending.has_value() && pending->Pending.has_value());
  EXPECT_EQ(pending->State, MessageState::Pending);
  VL_ASSERT_OK_AND_ASSIGN(PushResult r, a_->E->PushMessage(kCtx, m));
  EXPECT_TRUE(r.Resumed);
  proto::RecordEnvelope landed = server_.Log().at(0);
  // The server assigns the sequence when it places the record, while the pending copy was stored
  // before that with 0. Clearing it lets everything else, signature included, be compared.
  landed.Seq = 0;
  EXPECT_EQ(landed, *pending->Pending);
}

// A pending record whose chain head moved on before it reached the server: other
// devices' records were pulled meanwhile. It is rebuilt on the new head and the object
// ends committed once, with one msg_added record.
TEST_F(EngineTest, PendingRecordOnAMovedHeadIsRebuiltAfterThePull) {
  TwoDevices();
  Message m = Msg(base::NewUUID());
  // The append never reaches the server, unlike in the lost-reply test below, so rebuilding the
  // record cannot announce the object twice.
  a_->Server.FailNext(Op::AppendLog, base::Error::New("network down"));
  ASSERT_FALSE(a_->E->PushMessage(kCtx, m).has_value());
  // Kept to show later that the rebuilt record carries a new UUID.
  std::string first_record = a_->Stores.Push(m.UUID)->RecordUUID;

  // Device B needs no pull between its two appends, because each one moves its own chain head.
  // They take sequences 1 and 2, while A's pending record still builds on genesis.
  VL_ASSERT_OK(b_->E->AppendRecord(kCtx, "folder_created", base::ToBytes(R"({"x":1})")));
  VL_ASSERT_OK(b_->E->AppendRecord(kCtx, "folder_created", base::ToBytes(R"({"x":2})")));
  // Before a pull the server refuses the stale append.
  EXPECT_THAT(a_->E->PushMessage(kCtx, m), FailedWith(ErrChainConflict));
  // The conflict must not discard the pending row; the retry after the pull depends on it.
  EXPECT_EQ(a_->Stores.Push(m.UUID)->State, MessageState::Pending);

  VL_ASSERT_OK(a_->E->PullAndApply(kCtx));
  VL_ASSERT_OK_AND_ASSIGN(PushResult r, a_->E->PushMessage(kCtx, m));
  EXPECT_TRUE(r.Resumed);
  // Two records of device B come first, so the rebuilt one lands at 3.
  EXPECT_EQ(r.Seq, 3u);
  auto row = a_->Stores.Push(m.UUID);
  EXPECT_EQ(row->State, MessageState::Committed);
  EXPECT_EQ(row->Seq, 3u);
  EXPECT_NE(row->RecordUUID, first_record);  // the pending row was replaced
  EXPECT_EQ(CountOp("msg_added"), 1);
  // Rebuilding replaces only the record. The sealed object on the server is used again without
  // another upload.
  EXPECT_EQ(server_.Uploads(), 1);

  // The rebuilt record carries the same payload and both devices verify the log.
  for (Device* d : {a_.get(), b_.get()}) VL_ASSERT_OK(d->E->PullAndApply(kCtx));
  // Checked on device B, which knows the message only from the log, so the payload must have
  // survived the rebuild.
  auto applied = b_->Stores.Applied();
  ASSERT_EQ(applied.size(), 3u);
  EXPECT_EQ(applied[2].Op, "msg_added");
  EXPECT_EQ(applied[2].RecordUUID, row->RecordUUID);
  EXPECT_EQ(applied[2].Payload, m.MetadataPayload);
  VL_ASSERT_OK_AND_ASSIGN(PushResult again, a_->E->PushMessage(kCtx, m));
  EXPECT_TRUE(again.AlreadyPresent);
}

// A pending record that did land (its reply was lost) is confirmed by the pull even when
// other records follow it: it is never rebuilt into a second announcement.
TEST_F(EngineTest, LandedPendingRecordIsConfirmedNotRebuilt) {
  TwoDevices();
  Message m = Msg(base::NewUUID());
  // LoseNextReply lets the append land at sequence 1 and drops only the answer, so device A is
  // left with a pending row for a record that exists.
  a_->Server.LoseNextReply(Op::AppendLog, base::Error::New("reply lost"));
  ASSERT_FALSE(a_->E->PushMessage(kCtx, m).has_value());
  // Device B has to pull A's record first; otherwise its own append would build on genesis and be
  // refused.
  VL_ASSERT_OK(b_->E->PullAndApply(kCtx));
  VL_ASSERT_OK(b_->E->AppendRecord(kCtx, "folder_created", base::ToBytes("{}")));
  // The page holds A's own record at 1 and B's at 2. A's row must be confirmed by its record even
  // though the head moves on to 2.
  VL_ASSERT_OK(a_->E->PullAndApply(kCtx));
  VL_ASSERT_OK_AND_ASSIGN(PushResult r, a_->E->PushMessage(kCtx, m));
  EXPECT_TRUE(r.AlreadyPresent);
  // The row holds the sequence at which the record originally landed, not the newer head.
  EXPECT_EQ(a_->Stores.Push(m.UUID)->Seq, 1u);
  EXPECT_EQ(CountOp("msg_added"), 1);
}

TEST_F(EngineTest, ChainConflictsResolveByPull) {
  TwoDevices();
  VL_ASSERT_OK_AND_ASSIGN(uint64_t s1,
                          b_->E->AppendRecord(kCtx, "folder_created", base::ToBytes("{}")));
  EXPECT_EQ(s1, 1u);
  // Device A's head is still 0 while the log is at 1, so its record names genesis as predecessor
  // and is refused.
  auto stale = a_->E->AppendRecord(kCtx, "folder_created", base::ToBytes("{}"));
  EXPECT_THAT(stale, FailedWithText("sync: chain conflict (assigned seq is not contiguous): "
                                    "backend rejected stale append at head 0"));
  EXPECT_THAT(stale, FailedWith(ErrChainConflict));
  VL_ASSERT_OK(a_->E->PullAndApply(kCtx));
  // The pull moved A's head to 1, so the same append now lands at 2.
  VL_ASSERT_OK_AND_ASSIGN(uint64_t s2,
                          a_->E->AppendRecord(kCtx, "folder_created", base::ToBytes("{}")));
  EXPECT_EQ(s2, 2u);
  // Device B's own append had moved its head but not its cursor, so this pull applies both records
  // and ends at 2.
  VL_ASSERT_OK_AND_ASSIGN(PullStats st, b_->E->PullAndApply(kCtx));
  EXPECT_EQ(st.Cursor.Seq, 2u);
}

// A reply counts only if it holds exactly one sequence and that sequence directly follows the
// head. With the head at 0 only {1} would pass: {2} is a chain conflict, while a wrong number of
// entries is a plain error, since pulling would not cure it.
TEST_F(EngineTest, AppendRepliesThatBreakContiguityLeaveTheHead) {
  TwoDevices();
  struct Case {
    std::vector<uint64_t> assigned;
    const char* want;
    bool conflict;
  } cases[] = {
      {{2},
       "sync: chain conflict (assigned seq is not contiguous): assigned seq 2, head seq 0",
       true},
      {{1, 2}, "sync: expected 1 assigned seq, got 2", false},
      {{}, "sync: expected 1 assigned seq, got 0", false},
  };
  for (const auto& c : cases) {
    // A new server and device per case keep the head at 0, which the expected texts rely on.
    MemBackend fresh;
    Device d("dev-x", adk_, &fresh);
    d.Server.TamperAppend([&](proto::LogAppendResponse& r) { r.AssignedSeq = c.assigned; });
    auto r = d.E->AppendRecord(kCtx, "folder_created", base::ToBytes("{}"));
    EXPECT_THAT(r, FailedWithText(c.want));
    EXPECT_EQ(base::Is(r, ErrChainConflict), c.conflict);
    // A rejected reply must not move the head, or later records would build on a position nobody
    // confirmed.
    VL_ASSERT_OK_AND_ASSIGN(ChainHead head, d.Stores.Head(kCtx));
    EXPECT_EQ(head.Seq, 0u);
  }
}

TEST_F(EngineTest, DeviceRecords) {
  TwoDevices();
  Keys c = NewKeys();
  VL_ASSERT_OK_AND_ASSIGN(uint64_t s, a_->E->RegisterDevice(kCtx, "dev-c", c.Pub));
  EXPECT_EQ(s, 1u);
  VL_ASSERT_OK_AND_ASSIGN(uint64_t s2, a_->E->RevokeDevice(kCtx, "dev-c"));
  EXPECT_EQ(s2, 2u);
  VL_ASSERT_OK(b_->E->PullAndApply(kCtx));
  auto applied = b_->Stores.Applied();
  ASSERT_EQ(applied.size(), 2u);
  EXPECT_EQ(applied[0].Op, "device_paired");
  const int64_t after = static_cast<int64_t>(std::time(nullptr));
  VL_ASSERT_OK_AND_ASSIGN(auto paired, devices::DecodePaired(applied[0].Payload));
  EXPECT_EQ(paired.DeviceID, "dev-c");
  // The record tells when the device was linked (a time of this test run).
  EXPECT_GT(paired.PairedAt, after - 600);
  EXPECT_LE(paired.PairedAt, after);
  EXPECT_EQ(paired.PublicKey, base::Base64Encode(c.Pub));
  EXPECT_EQ(base::ToText(applied[0].Payload).find("name"), std::string::npos);
  EXPECT_EQ(applied[1].Op, "device_revoked");
  EXPECT_EQ(base::ToText(applied[1].Payload), devices::Encode(devices::RevokedPayload{"dev-c"}));
}

// --- Verification -----------------------------------------------------------------------

// A log of three records written by device A; device B pulls it through a tampering
// server. Every manipulation fails the whole page with ErrVerification (or the withheld
// error), applies nothing and leaves the cursor.
TEST_F(EngineTest, TamperedPagesAreRefusedWhole) {
  // The tampering happens in the answers device B receives. The log on the server stays intact, so
  // the same log can be pulled cleanly at the end.
  TwoDevices();
  for (int i = 0; i < 3; ++i) {
    VL_ASSERT_OK(a_->E->AppendRecord(kCtx, "folder_created", base::ToBytes("{}")));
  }
  Keys stranger = NewKeys();
  // Read while device B is still at sequence 0; the forged records below use it as their
  // predecessor.
  const base::Bytes genesis = b_->Stores.Cursor(kCtx)->ChainHash;

  struct Case {
    const char* name;
    std::function<void(proto::LogPullResponse&)> tamper;
    std::string want;  // substring of the error
    // False for the withheld and oversized pages: there the page as a whole is wrong, not a record
    // in it, so the error is not ErrVerification.
    bool verification;
  } cases[] = {
      {"withheld", [](auto& p) { p.Records.clear(); },
       "sync: server withheld records (high-water 3 > cursor 0)", false},
      {"gap", [](auto& p) { p.Records.erase(p.Records.begin()); },
       "crypto: gap or rollback at seq 1 (got 2)", true},
      {"reordered", [](auto& p) { std::swap(p.Records[0], p.Records[1]); },
       "crypto: gap or rollback at seq 1 (got 2)", true},
      {"renumbered", [](auto& p) { p.Records[1].Seq = 5; },
       "crypto: gap or rollback at seq 2 (got 5)", true},
      {"forged signature", [](auto& p) { p.Records[1].DeviceSignature[3] ^= 1; },
       "crypto: bad device signature at seq 2", true},
      {"replaced payload", [](auto& p) { p.Records[2].PayloadCiphertext.back() ^= 1; },
       "crypto: bad device signature at seq 3", true},
      {"missing signature", [](auto& p) { p.Records[0].DeviceSignature.clear(); },
       "crypto: missing or wrong-size signature at seq 1", true},
      {"unknown signer",
       [&](auto& p) {
         const base::Bytes payload = base::ToBytes("{}");
         changelog::MakeInput in{adk_, genesis, payload};
         // Correctly signed with the stranger's own key and chained to genesis, so the only thing
         // wrong is that nobody trusts the signer.
         auto r = changelog::Make(stranger.Priv, "dev-z", "folder_created", in);
         ASSERT_TRUE(r.has_value());
         // Numbered to fit its slot, so the record does not count as a gap and the signer is what
         // fails.
         r->Seq = 1;
         p.Records[0] = *r;
       },
       "crypto: unknown signer device \"dev-z\" at seq 1", true},
      {"broken chain",
       [&](auto& p) {
         // Validly signed by a trusted device, but built on the wrong predecessor.
         const base::Bytes payload = base::ToBytes("{}");
         // Genesis is the right predecessor for sequence 1, but this record takes the place of
         // sequence 2, which must build on record 1.
         changelog::MakeInput in{adk_, genesis, payload};
         auto r = changelog::Make(a_->K.Priv, "dev-a", "folder_created", in);
         ASSERT_TRUE(r.has_value());
         r->Seq = 2;
         p.Records[1] = *r;
       },
       "crypto: broken chain at seq 2", true},
      {"oversized page",
       [](auto& p) {
         // A copy is needed because assign replaces the vector's contents and must not be handed a
         // reference to one of its own elements.
         auto r = p.Records[0];
         // One record over the limit: 4096 + 1 = 4097.
         p.Records.assign(kMaxPullPage + 1, r);
       },
       "sync: oversized pull page (4097 > 4096)", false},
  };
  // All cases share one reader. That works because every refusal leaves it at sequence 0, so each
  // pull asks for the same page again.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    b_->Server.TamperPull(c.tamper);
    auto r = b_->E->PullAndApply(kCtx);
    // Must stop the test on success, since the next lines read the error.
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().Text(), HasSubstr(c.want));
    EXPECT_EQ(base::Is(r, ErrVerification), c.verification);
    if (c.verification) {
      // Searching with rfind from position 0 can only match at the start, so this checks a prefix:
      // the general error has to wrap the detailed one.
      EXPECT_EQ(r.error().Text().rfind("sync: change log verification failed: crypto: ", 0), 0u)
          << r.error().Text();
    }
    // The counter runs across all cases so far, so a single applied page in an earlier case would
    // also show.
    EXPECT_EQ(b_->Stores.ApplyCalls(), 0);
    EXPECT_EQ(b_->Stores.Cursor(kCtx)->Seq, 0u);
    EXPECT_EQ(b_->Stores.Head(kCtx)->Seq, 0u);
  }
  // Without tampering the same log applies.
  b_->Server.TamperPull(nullptr);
  VL_ASSERT_OK_AND_ASSIGN(PullStats st, b_->E->PullAndApply(kCtx));
  EXPECT_EQ(st.Applied, 3);
}

// Trust is a function of the position in the log: a pairing admits the records after it and a
// revocation shuts out the records after it, inside one page as well as across pages.
TEST_F(EngineTest, TrustFollowsDeviceRecordsWithinAPage) {
  TwoDevices();
  auto c = NewDevice("dev-c");
  c->Trust(*a_);
  VL_ASSERT_OK(a_->E->RegisterDevice(kCtx, "dev-c", c->K.Pub));
  // Brings dev-c's head to 1, so its first record lands right behind its own pairing.
  VL_ASSERT_OK(c->E->PullAndApply(kCtx));
  VL_ASSERT_OK(c->E->AppendRecord(kCtx, "folder_created", base::ToBytes("{}")));  // seq 2
  // B sees the pairing and the paired device's record in one page: accepted.
  VL_ASSERT_OK_AND_ASSIGN(PullStats st, b_->E->PullAndApply(kCtx));
  EXPECT_EQ(st.Applied, 2);
  // One apply call shows that both records came in a single page, so the trust had to change while
  // the page was being verified.
  EXPECT_EQ(b_->Stores.ApplyCalls(), 1);

  // Revoked, then a record by the revoked device in the same page: refused.
  VL_ASSERT_OK(a_->E->PullAndApply(kCtx));
  // The pull above was needed because dev-c's record at 2 had moved the log past device A's head.
  VL_ASSERT_OK(a_->E->RevokeDevice(kCtx, "dev-c"));  // seq 3
  // The server accepts anything dev-c signs; only readers can refuse it.
  VL_ASSERT_OK(c->E->PullAndApply(kCtx));
  VL_ASSERT_OK(c->E->AppendRecord(kCtx, "folder_created", base::ToBytes("{}")));  // seq 4
  auto r = b_->E->PullAndApply(kCtx);
  EXPECT_THAT(r, FailedWith(ErrVerification));
  EXPECT_THAT(base::testing::ErrorText(r), HasSubstr("unknown signer device \"dev-c\" at seq 4"));
  // The page held sequences 3 and 4. The valid revocation at 3 is dropped together with the bad
  // record, so the cursor stays at 2.
  EXPECT_EQ(b_->Stores.Cursor(kCtx)->Seq, 2u);

  // A device that pulled the revocation in an earlier page refuses it too (the device
  // table no longer lists it).
  auto d = NewDevice("dev-d");
  d->Trust(*a_);
  // Cuts the first page to sequences 1 to 3, so it ends with the revocation and sequence 4 arrives
  // in a later page. The test on sequence 1 leaves that later page alone.
  d->Server.TamperPull([](proto::LogPullResponse& p) {
    if (!p.Records.empty() && p.Records[0].Seq == 1) p.Records.resize(3);
  });
  EXPECT_THAT(d->E->PullAndApply(kCtx), FailedWith(ErrVerification));
  // Here the revocation's page was complete and good, so it is applied; only the page with
  // sequence 4 is refused.
  EXPECT_EQ(d->Stores.Cursor(kCtx)->Seq, 3u);
}

TEST_F(EngineTest, PairedDeviceMustPrecedeItsRecords) {
  TwoDevices();
  Keys c = NewKeys();
  const base::Bytes genesis = b_->Stores.Cursor(kCtx)->ChainHash;
  // A log in the wrong order: dev-c's record first, the pairing that admits it second.
  const base::Bytes empty = base::ToBytes("{}");
  // Signed with dev-c's real key and built on genesis, so apart from its position before the
  // pairing the record is in order.
  VL_ASSERT_OK_AND_ASSIGN(
      auto first, changelog::Make(c.Priv, "dev-c", "folder_created", {adk_, genesis, empty}));
  // Numbered as it will stand in the log while the chain hash for the next record is taken; set
  // back to 0 before sending, because the server assigns sequences.
  first.Seq = 1;
  VL_ASSERT_OK_AND_ASSIGN(base::Bytes after_first, changelog::ChainHash(first));
  const base::Bytes pairing = base::ToBytes(
      devices::Encode(devices::PairedPayload{"dev-c", base::Base64Encode(c.Pub), ""}));
  VL_ASSERT_OK_AND_ASSIGN(auto second, changelog::Make(a_->K.Priv, "dev-a", "device_paired",
                                                       {adk_, after_first, pairing}));
  first.Seq = 0;
  // Sent straight to the server, past the engine, as one append of two records.
  VL_ASSERT_OK(server_.AppendLog(kCtx, proto::LogAppendRequest{{first, second}}));
  auto r = b_->E->PullAndApply(kCtx);
  EXPECT_THAT(r, FailedWith(ErrVerification));
  // The pairing sits in the same page, but trust is never applied backwards: sequence 1 is judged
  // by the devices known before it.
  EXPECT_THAT(base::testing::ErrorText(r), HasSubstr("unknown signer device \"dev-c\" at seq 1"));
  EXPECT_EQ(b_->Stores.ApplyCalls(), 0);
}

TEST_F(EngineTest, RevokingTheOnlyTrustedDeviceKeepsItTrusted) {
  auto a = NewDevice("dev-a");
  // Lands at sequence 1, and the device's own head moves with it, so its next record lands at 2
  // without a pull.
  VL_ASSERT_OK(a->E->RevokeDevice(kCtx, "dev-a"));
  VL_ASSERT_OK(a->E->AppendRecord(kCtx, "folder_created", base::ToBytes("{}")));
  // A reader whose only trusted device is dev-a: the last trusted key is never removed,
  // so the record after the revocation still verifies.
  Device reader("dev-r", adk_, &server_);
  // The reader is built without NewDevice's self-trust on purpose. With its own key as a second
  // trusted one, dev-a would no longer be the last and could be removed.
  reader.Trust(*a);
  VL_ASSERT_OK_AND_ASSIGN(PullStats st, reader.E->PullAndApply(kCtx));
  EXPECT_EQ(st.Applied, 2);
}

TEST_F(EngineTest, LaterPageFailureKeepsEarlierPagesApplied) {
  // Pages hold two records, so the five below arrive as 1-2, 3-4 and 5.
  MemBackend small(2);
  Device a("dev-a", adk_, &small);
  a.Trust(a);
  for (int i = 0; i < 5; ++i) {
    VL_ASSERT_OK(a.E->AppendRecord(kCtx, "folder_created", base::ToBytes("{}")));
  }
  Device b("dev-b", adk_, &small);
  b.Trust(a);
  b.Server.TamperPull([](proto::LogPullResponse& p) {
    // The hook sees each page in turn, so the record is found by its sequence rather than by its
    // index.
    for (auto& r : p.Records) {
      if (r.Seq == 4) r.DeviceSignature[0] ^= 1;
    }
  });
  PullStats progress;
  auto r = b.E->PullAndApply(kCtx, &progress);
  EXPECT_THAT(r, FailedWith(ErrVerification));
  // Sequence 3 is good but shares its page with the bad 4, so only the first page counts. The
  // stats must be filled in although the call failed.
  EXPECT_EQ(progress.Applied, 2);
  EXPECT_EQ(progress.Cursor.Seq, 2u);
  EXPECT_EQ(b.Stores.Cursor(kCtx)->Seq, 2u);
  b.Server.TamperPull(nullptr);
  VL_ASSERT_OK_AND_ASSIGN(PullStats st, b.E->PullAndApply(kCtx));
  EXPECT_EQ(st.Applied, 3);
  // One apply came from the failed pull and two from this one, so the first page was not applied
  // again.
  EXPECT_EQ(b.Stores.ApplyCalls(), 3);  // pages of 2, 2 and 1 records
}

// Pages whose signatures are checked on several threads, and fetched ahead while the
// page before is applied, are still refused whole at the first bad record, in log order.
TEST_F(EngineTest, ParallelCheckedPagesAreRefusedWholeAtTheFirstBadRecord) {
  constexpr int kRecords = 300;
  MemBackend server(120);  // pages of 120, 120 and 60 records
  Device a("dev-a", adk_, &server);
  a.Trust(a);
  // Each payload carries its own number, so a payload decrypted on a helper thread and attached to
  // the wrong record would be noticed below.
  for (int i = 1; i <= kRecords; ++i) {
    VL_ASSERT_OK(a.E->AppendRecord(kCtx, "folder_created",
                                   base::ToBytes("{\"n\":" + std::to_string(i) + "}")));
  }
  // Builds a tamper hook that acts on the record with the given sequence and leaves pages without
  // it alone. It hands over the index so that a case can also reach the neighbour, and returns
  // right after the change because fn may erase from the vector being walked.
  auto at = [](uint64_t seq, auto fn) {
    return [seq, fn](proto::LogPullResponse& p) {
      for (size_t i = 0; i < p.Records.size(); ++i) {
        if (p.Records[i].Seq == seq) {
          fn(p, i);
          return;
        }
      }
    };
  };
  struct Case {
    const char* name;
    std::function<void(proto::LogPullResponse&)> tamper;
    std::string want;
    // Always a whole number of pages: a fault at 60 gives 0, at 121 or 200 it gives 120, and at
    // 250 or 299 it gives 240.
    uint64_t applied;  // records of the good pages before the bad one
  } cases[] = {
      {"bad signature mid-page",
       at(60, [](auto& p, size_t i) { p.Records[i].DeviceSignature[7] ^= 1; }),
       "crypto: bad device signature at seq 60", 0},
      {"two bad signatures: the first one is named",
       [&](auto& p) {
         // The later record is damaged first, so the error naming 65 follows from log order and
         // not from the order of tampering.
         at(70, [](auto& q, size_t i) { q.Records[i].DeviceSignature[0] ^= 1; })(p);
         at(65, [](auto& q, size_t i) { q.Records[i].DeviceSignature[0] ^= 1; })(p);
       },
       "crypto: bad device signature at seq 65", 0},
      {"replaced payload on the last record of a page",
       at(120, [](auto& p, size_t i) { p.Records[i].PayloadCiphertext[30] ^= 1; }),
       "crypto: bad device signature at seq 120", 0},
      {"bad first record of a fetched-ahead page",
       at(121, [](auto& p, size_t i) { p.Records[i].DeviceSignature[1] ^= 1; }),
       "crypto: bad device signature at seq 121", 120},
      {"record dropped mid-page (valid signatures)",
       at(200, [](auto& p, size_t i) { p.Records.erase(p.Records.begin() + i); }),
       "crypto: gap or rollback at seq 200 (got 201)", 120},
      {"two records swapped mid-page (valid signatures)",
       at(250, [](auto& p, size_t i) { std::swap(p.Records[i], p.Records[i + 1]); }),
       "crypto: gap or rollback at seq 250 (got 251)", 240},
      {"bad signature in the short last page",
       at(299, [](auto& p, size_t i) { p.Records[i].DeviceSignature[63] ^= 1; }),
       "crypto: bad device signature at seq 299", 240},
  };
  // 1 checks on the calling thread while a helper fetches ahead; 2 and 4 add checking threads.
  // Errors and applied pages must not depend on the number.
  for (int threads : {1, 2, 4}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
      Device b("dev-b", adk_, &server);
      b.Trust(a);
      // Rebuilds the engine with the wanted thread count; the snapshot limit is passed only
      // because it comes before that argument.
      b.Restart(adk_, kMaxSnapshotBytes, threads);
      b.Server.TamperPull(c.tamper);
      PullStats progress;
      auto r = b.E->PullAndApply(kCtx, &progress);
      ASSERT_THAT(r, FailedWith(ErrVerification));
      EXPECT_EQ(r.error().Text(), "sync: change log verification failed: " + c.want);
      // Only the pages before the bad one were applied, each whole and in order.
      EXPECT_EQ(progress.Cursor.Seq, c.applied);
      EXPECT_EQ(b.Stores.Cursor(kCtx)->Seq, c.applied);
      // Pages before the fault are full ones of 120, so 240 applied records mean two calls.
      EXPECT_EQ(b.Stores.ApplyCalls(), static_cast<int>(c.applied / 120));
      auto applied = b.Stores.Applied();
      ASSERT_EQ(applied.size(), c.applied);
      for (size_t i = 0; i < applied.size(); ++i) ASSERT_EQ(applied[i].Seq, i + 1);
      EXPECT_EQ(b.Stores.Head(kCtx)->Seq, c.applied);

      // Untampered, the rest follows in order and ends where the writer is.
      b.Server.TamperPull(nullptr);
      VL_ASSERT_OK_AND_ASSIGN(PullStats st, b.E->PullAndApply(kCtx));
      // For a fault in the second page this is 300 - 120 = 180: the good page is not fetched into
      // the state twice.
      EXPECT_EQ(st.Applied, static_cast<int64_t>(kRecords - c.applied));
      applied = b.Stores.Applied();
      ASSERT_EQ(applied.size(), static_cast<size_t>(kRecords));
      for (size_t i = 0; i < applied.size(); ++i) {
        ASSERT_EQ(applied[i].Seq, i + 1);
        ASSERT_EQ(std::string(applied[i].Payload.begin(), applied[i].Payload.end()),
                  "{\"n\":" + std::to_string(i + 1) + "}");
      }
      // The writer's appends moved only its head, so it must pull before its cursor can serve as
      // the reference. In later rounds it is already current.
      VL_ASSERT_OK(a.E->PullAndApply(kCtx));
      EXPECT_EQ(*b.Stores.Cursor(kCtx), *a.Stores.Cursor(kCtx));
    }
  }
}

// A page fetched ahead is checked against the trust as the page before leaves it; at its
// turn only the devices the state store lists count.
TEST_F(EngineTest, FetchedAheadChecksYieldToTheStoredDevices) {
  // Pages of three make the pairing the last record of page 1 and dev-c's record the first of page
  // 2, so the change of trust falls exactly between two pages.
  MemBackend server(3);
  Device a("dev-a", adk_, &server);
  a.Trust(a);
  Device c("dev-c", adk_, &server);
  c.Trust(a);
  VL_ASSERT_OK(a.E->AppendRecord(kCtx, "folder_created", base::ToBytes("{}")));
  VL_ASSERT_OK(a.E->AppendRecord(kCtx, "folder_created", base::ToBytes("{}")));
  VL_ASSERT_OK(a.E->RegisterDevice(kCtx, "dev-c", c.K.Pub));  // seq 3, end of page 1
  // Moves dev-c's head to 3, which it needs to append at 4.
  VL_ASSERT_OK(c.E->PullAndApply(kCtx));
  VL_ASSERT_OK(c.E->AppendRecord(kCtx, "folder_created", base::ToBytes("{}")));  // seq 4

  // A reader whose store lists dev-c after page 1 accepts dev-c's record in page 2.
  for (int threads : {1, 2}) {
    Device b("dev-b", adk_, &server);
    b.Trust(a);
    b.Restart(adk_, kMaxSnapshotBytes, threads);
    VL_ASSERT_OK_AND_ASSIGN(PullStats st, b.E->PullAndApply(kCtx));
    EXPECT_EQ(st.Applied, 4);
  }

  // A store that never lists dev-c: the check made ahead (which trusted the pairing of
  // page 1) does not stand in for the store's verdict.
  struct OnlyA final : DeviceProvider {
    base::Bytes pub;
    base::Result<std::vector<crypto::DeviceKey>> Devices(const base::Context&) override {
      return std::vector<crypto::DeviceKey>{{"dev-a", pub}};
    }
  } only_a;
  only_a.pub = a.K.Pub;
  for (int threads : {1, 2}) {
    Device b("dev-b", adk_, &server);
    // The provider passed here is the engine's source of trusted devices, so the reader needs no
    // Trust call.
    b.Restart(adk_, kMaxSnapshotBytes, threads, &only_a);
    auto r = b.E->PullAndApply(kCtx);
    EXPECT_THAT(r, FailedWith(ErrVerification));
    EXPECT_THAT(base::testing::ErrorText(r), HasSubstr("unknown signer device \"dev-c\" at seq 4"));
    // Page 1 is signed by dev-a throughout and is applied; only the page with dev-c's record is
    // refused.
    EXPECT_EQ(b.Stores.Cursor(kCtx)->Seq, 3u);
  }
}

TEST_F(EngineTest, CanceledPullAppliesNothing) {
  TwoDevices();
  for (int i = 0; i < 3; ++i) {
    VL_ASSERT_OK(a_->E->AppendRecord(kCtx, "folder_created", base::ToBytes("{}")));
  }
  base::Context ctx = kCtx.WithCancel();
  // Canceled before the pull starts, so the result does not depend on timing.
  ctx.Cancel();
  auto r = b_->E->PullAndApply(ctx);
  EXPECT_THAT(r, FailedWith(base::ErrCanceled));
  EXPECT_EQ(b_->Stores.ApplyCalls(), 0);
  // The canceled attempt must leave the engine usable: the same one now applies the whole log.
  VL_ASSERT_OK_AND_ASSIGN(PullStats st, b_->E->PullAndApply(kCtx));
  EXPECT_EQ(st.Applied, 3);
}

TEST_F(EngineTest, EmptyPageAtTheCursorIsCurrent) {
  TwoDevices();
  // Log and cursor are both at 0, so an empty page is the normal end. It is an error only when the
  // server reports a higher position, as in the withheld case above.
  VL_ASSERT_OK_AND_ASSIGN(PullStats st, a_->E->PullAndApply(kCtx));
  EXPECT_EQ(st.Applied, 0);
  EXPECT_EQ(st.Cursor.Seq, 0u);
  EXPECT_EQ(a_->Stores.ApplyCalls(), 0);
}

// A server that ends its log below what this device was already given hides or rolls
// back records, this device's own among them: a verification failure, also after a
// restart, never "up to date".
TEST_F(EngineTest, LogEndingBelowWhatTheDeviceWasGivenIsAVerificationFailure) {
  struct Case {
    const char* name;
    bool restart;  // a new engine over the same stores before the lying pull
    bool b_pulls;  // the rollback is seen by the device that pulled, not the one that wrote
    std::string want;
  } cases[] = {
      {"below the device's own chain head", false, false,
       "sync: change log verification failed: the server's log ends at seq 2, below this "
       "device's chain head (3)"},
      {"below the chain head after a restart", true, false,
       "sync: change log verification failed: the server's log ends at seq 2, below this "
       "device's chain head (3)"},
      {"below what it pulled before, after a restart", true, true,
       "sync: change log verification failed: the server's log ends at seq 2, below this "
       "device's chain head (3)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemBackend server;
    Device a("dev-a", adk_, &server), b("dev-b", adk_, &server);
    a.Trust(a);
    b.Trust(a);
    for (int i = 0; i < 3; ++i) {
      VL_ASSERT_OK(a.E->AppendRecord(kCtx, "folder_created", base::ToBytes("{}")));
    }
    Device& victim = c.b_pulls ? b : a;
    if (c.b_pulls) VL_ASSERT_OK(victim.E->PullAndApply(kCtx));
    // The server now answers as if its log ended at 2 (no records after it).
    victim.Server.TamperPull([](proto::LogPullResponse& p) {
      while (!p.Records.empty() && p.Records.back().Seq > 2) p.Records.pop_back();
      p.HighWater = 2;
    });
    if (c.restart) victim.Restart(adk_);
    auto pulled = victim.E->PullAndApply(kCtx);
    EXPECT_THAT(pulled, FailedWith(ErrVerification));
    EXPECT_EQ(ErrorText(pulled), c.want);
  }
  // Nor may it end below the highest seq it ever announced, even with the cursor and
  // head behind it (a device that had seen high water 3 but applied nothing).
  MemBackend server;
  Device a("dev-a", adk_, &server), b("dev-b", adk_, &server);
  a.Trust(a);
  b.Trust(a);
  for (int i = 0; i < 3; ++i) {
    VL_ASSERT_OK(a.E->AppendRecord(kCtx, "folder_created", base::ToBytes("{}")));
  }
  b.Server.FailNext(FaultyBackend::Op::PullLog, base::Error::New("lost"));
  EXPECT_FALSE(b.E->PullAndApply(kCtx).has_value());
  VL_ASSERT_OK(b.Stores.NoteSeen(kCtx, 3));
  b.Server.TamperPull([](proto::LogPullResponse& p) {
    p.Records.clear();
    p.HighWater = 0;
  });
  b.Restart(adk_);
  EXPECT_EQ(ErrorText(b.E->PullAndApply(kCtx)),
            "sync: change log verification failed: the server's log ends at seq 0, below the "
            "highest seq this device was given (3)");
}

// --- Snapshots ----------------------------------------------------------------------------

TEST_F(EngineTest, SnapshotPublishAndBootstrap) {
  TwoDevices();
  VL_ASSERT_OK(a_->E->PushMessage(kCtx, Msg(base::NewUUID())));
  VL_ASSERT_OK(a_->E->AppendRecord(kCtx, "folder_created", base::ToBytes(R"({"n":1})")));
  // A snapshot is taken at the apply cursor, not at the chain head. Without this pull it would
  // describe sequence 0 although two records were written.
  VL_ASSERT_OK(a_->E->PullAndApply(kCtx));
  VL_ASSERT_OK_AND_ASSIGN(SnapshotResult snap, a_->E->PushSnapshot(kCtx));
  EXPECT_EQ(snap.SupersededSeq, 2u);
  EXPECT_EQ(snap.AcceptedSeq, 2u);
  EXPECT_TRUE(base::IsUUID(snap.SnapshotUUID));

  auto fresh = NewDevice("dev-f");
  // Needed to accept the snapshot's signature; the trust in the other direction below lets device
  // A verify the record the new device appends.
  fresh->Trust(*a_);
  a_->Trust(*fresh);
  VL_ASSERT_OK_AND_ASSIGN(BootstrapResult boot, fresh->E->BootstrapFromSnapshot(kCtx));
  EXPECT_EQ(boot.SupersededSeq, 2u);
  // The new device never pulled, so both records can only have come from the snapshot.
  EXPECT_EQ(fresh->Stores.Applied().size(), 2u);
  EXPECT_EQ(*fresh->Stores.Cursor(kCtx), *a_->Stores.Cursor(kCtx));
  // The chain head followed the snapshot, so the new device can append at once.
  VL_ASSERT_OK_AND_ASSIGN(ChainHead head, fresh->Stores.Head(kCtx));
  EXPECT_EQ(head.Seq, 2u);
  // Works without a pull because the bootstrap moved the head from 0 to 2, so the record builds on
  // the right predecessor.
  VL_ASSERT_OK_AND_ASSIGN(uint64_t seq,
                          fresh->E->AppendRecord(kCtx, "folder_created", base::ToBytes("{}")));
  EXPECT_EQ(seq, 3u);
  VL_ASSERT_OK(a_->E->PullAndApply(kCtx));
  EXPECT_EQ(a_->Stores.Cursor(kCtx)->Seq, 3u);
}

TEST_F(EngineTest, BootstrapFailuresChangeNothing) {
  TwoDevices();
  auto fresh = NewDevice("dev-f");
  fresh->Trust(*a_);
  EXPECT_THAT(fresh->E->BootstrapFromSnapshot(kCtx), FailedWithText("sync: no snapshot available"));
  // Checked once by text and once by identity, since callers tell a missing snapshot from other
  // failures by the error value.
  EXPECT_THAT(fresh->E->BootstrapFromSnapshot(kCtx), FailedWith(ErrNoSnapshot));

  for (int i = 0; i < 3; ++i) {
    VL_ASSERT_OK(a_->E->AppendRecord(kCtx, "folder_created", base::ToBytes("{}")));
  }
  VL_ASSERT_OK(a_->E->PullAndApply(kCtx));
  VL_ASSERT_OK(a_->E->PushSnapshot(kCtx));
  auto stranger = NewDevice("dev-z");  // publishes with a key nobody trusts
  // Published after device A's snapshot and therefore the one being served, which the first case
  // relies on. That case must run before any call of own_snapshot.
  VL_ASSERT_OK(stranger->E->PushSnapshot(kCtx));
  auto own_snapshot = [&] { VL_ASSERT_OK(a_->E->PushSnapshot(kCtx)); };

  // The cases fail at different stages: oversized or malformed fields while the metadata is
  // decoded, the rest during verification. Rewinding the position from 3 to 2 breaks the
  // signature, because the signature covers the position.
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::function<void(proto::SnapshotRequest&, base::Bytes&)> tamper;
    std::string want;
  } cases[] = {
      {"unknown signer", [] {}, nullptr,
       "sync: verify snapshot: crypto: unknown snapshot signer \"dev-z\""},
      {"replaced body", own_snapshot, [](auto&, base::Bytes& body) { body[body.size() / 2] ^= 1; },
       "sync: verify snapshot: crypto: snapshot body does not match signed BodyHash (server may "
       "be swapping bodies)"},
      {"field too large", own_snapshot,
       [](proto::SnapshotRequest& m, auto&) { m.BodyHash = std::string(257, 'A'); },
       "sync: decode snapshot meta: sync: snapshot field body_hash too large (257)"},
      {"bad base64", own_snapshot,
       [](proto::SnapshotRequest& m, auto&) { m.DeviceSignature = "!!"; },
       "sync: decode snapshot meta: device_signature: "},
      {"rewound", own_snapshot,
       [](proto::SnapshotRequest& m, auto&) { m.SupersedesThroughSeq = 2; },
       "sync: verify snapshot: crypto: bad snapshot signature from device \"dev-a\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The snapshot has to be in place before the hook and the download; cases after the first put
    // device A's trusted one back.
    c.setup();
    fresh->Server.TamperSnapshot(c.tamper);
    auto r = fresh->E->BootstrapFromSnapshot(kCtx);
    EXPECT_THAT(base::testing::ErrorText(r), HasSubstr(c.want));
    // The new device stays at 0 through all cases, so a partial load in any of them would show
    // here.
    EXPECT_EQ(fresh->Stores.Cursor(kCtx)->Seq, 0u);
    EXPECT_TRUE(fresh->Stores.Applied().empty());
    EXPECT_EQ(fresh->Stores.Head(kCtx)->Seq, 0u);
  }

  // Too large: one byte over the limit fails as a download failure.
  fresh->Server.TamperSnapshot(nullptr);
  // A limit of 16 bytes, far below the size of the published image, avoids having to build a huge
  // snapshot.
  fresh->Restart(adk_, 16);
  auto big = fresh->E->BootstrapFromSnapshot(kCtx);
  EXPECT_THAT(big, FailedWith(ErrSnapshotTooLarge));
  EXPECT_THAT(base::testing::ErrorText(big),
              HasSubstr("sync: get snapshot: sync: snapshot body exceeds maximum size"));
}

TEST_F(EngineTest, BootstrapRefusesASnapshotBehindTheCursor) {
  TwoDevices();
  for (int i = 0; i < 3; ++i) {
    VL_ASSERT_OK(a_->E->AppendRecord(kCtx, "folder_created", base::ToBytes("{}")));
  }
  VL_ASSERT_OK(a_->E->PullAndApply(kCtx));
  VL_ASSERT_OK(a_->E->PushSnapshot(kCtx));  // at 3
  // Moves the log to 4 while the server's snapshot stays at 3, so device B, pulling next, ends up
  // ahead of it.
  VL_ASSERT_OK(a_->E->AppendRecord(kCtx, "folder_created", base::ToBytes("{}")));
  VL_ASSERT_OK(b_->E->PullAndApply(kCtx));  // b at 4
  EXPECT_THAT(b_->E->BootstrapFromSnapshot(kCtx),
              FailedWithText("sync: crypto: snapshot at seq 3 would regress local high-water 4 "
                             "(server may be rolling back)"));
  // Loading the older image would have taken sequence 4 away from a state that already had it.
  EXPECT_EQ(b_->Stores.Cursor(kCtx)->Seq, 4u);
  // At the same sequence it is accepted, and bound to this device's own chain hash.
  VL_ASSERT_OK(a_->E->PullAndApply(kCtx));
  // The pull before it is required: device A's own append had moved only its head, and the
  // snapshot would have been published at 3 again.
  VL_ASSERT_OK(a_->E->PushSnapshot(kCtx));  // at 4
  VL_ASSERT_OK_AND_ASSIGN(BootstrapResult boot, b_->E->BootstrapFromSnapshot(kCtx));
  // Only a snapshot behind the cursor is refused; an equal position, 4 against 4, loses nothing.
  EXPECT_EQ(boot.SupersededSeq, 4u);
}

}  // namespace
}  // namespace vellumark::sync
