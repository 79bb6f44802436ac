// The same contract run against the in-memory stores and the state database, so the
// fakes the engine is tested with fail and succeed where the real stores do.
#include <filesystem>
#include <memory>

#include "base/testing.h"
#include "base/uuid.h"
#include "desktop/internal/sync/adapters.h"
#include "desktop/internal/sync/fakes_testing.h"

namespace vellumark::sync {
namespace {

const base::Context kCtx = base::Context::Background();

// The four pointers are views of one backend object, which the fixture owns. Seed is a function
// because each backend registers its first device through a different call.
struct Stores {
  MessageStore* Messages;
  ChainStore* Chain;
  StateStore* State;
  DeviceProvider* Devices;
  std::function<void(std::string, base::Bytes)> Seed;
};

class StoresContract : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "mem") {
      mem_ = std::make_unique<MemStores>();
      s_ = {mem_.get(), mem_.get(), mem_.get(), mem_.get(),
            [this](std::string id, base::Bytes pub) { mem_->SeedDevice(id, pub); }};
      return;
    }
    // A new UUID in the folder name keeps repeated or parallel runs from opening each other's
    // state.db.
    dir_ = std::filesystem::temp_directory_path() / ("vl-sync-stores-" + base::NewUUID());
    std::filesystem::create_directories(dir_);
    auto db = statedb::DB::Open((dir_ / "state.db").string());
    // A fatal failure here skips the test body but not TearDown, so the folder is still removed
    // although db_ was not set.
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    db_ = std::move(*db);
    adapter_ = std::make_unique<DBStores>(db_.get());
    s_ = {adapter_.get(), adapter_.get(), adapter_.get(), adapter_.get(),
          [this](std::string id, base::Bytes pub) {
            ASSERT_TRUE(db_->SeedRootDevice(kCtx, id, pub, "").has_value());
          }};
  }
  void TearDown() override {
    // The adapter was built on the raw database pointer, so it goes first, and the folder goes
    // only after the database is destroyed. For "mem" dir_ is empty and nothing is removed.
    adapter_.reset();
    db_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Records made here differ only in their UUID; hashes and signature are fixed filler of 32 and
  // 64 bytes. That makes the UUID the one thing ConfirmLanded can tell them apart by.
  static proto::RecordEnvelope Rec(std::string uuid) {
    proto::RecordEnvelope r;
    r.RecordUUID = std::move(uuid);
    r.Op = "msg_added";
    r.PrevHash = base::Bytes(32, 7);
    r.PayloadHash = base::Bytes(32, 8);
    r.CreatedDeviceID = "dev-a";
    r.PayloadCiphertext = base::ToBytes("sealed");
    r.DeviceSignature = base::Bytes(64, 9);
    return r;
  }

  Stores s_;
  std::unique_ptr<MemStores> mem_;
  std::filesystem::path dir_;
  std::unique_ptr<statedb::DB> db_;
  std::unique_ptr<DBStores> adapter_;
};

TEST_P(StoresContract, PushStateLifecycle) {
  VL_ASSERT_OK_AND_ASSIGN(auto none, s_.Messages->Lookup(kCtx, "m1"));
  EXPECT_EQ(none.State, MessageState::Unknown);

  proto::RecordEnvelope r1 = Rec("r1");
  VL_ASSERT_OK(s_.Messages->MarkPending(kCtx, {"m1", 123}, r1));
  VL_ASSERT_OK_AND_ASSIGN(auto pending, s_.Messages->Lookup(kCtx, "m1"));
  EXPECT_EQ(pending.State, MessageState::Pending);
  EXPECT_EQ(pending.Stored.Size, 123);
  EXPECT_EQ(pending.PendingRecord, r1);  // stored exactly, to be re-appended unchanged

  // A rebuilt record replaces the pending one; only its UUID confirms the object.
  proto::RecordEnvelope r1b = Rec("r1b");
  VL_ASSERT_OK(s_.Messages->MarkPending(kCtx, {"m1", 123}, r1b));
  // Since r1b took the place of r1, confirming r1 succeeds but matches nothing, and m1 stays
  // pending until r1b is named.
  VL_ASSERT_OK(s_.Messages->ConfirmLanded(kCtx, {{"r1", 4}}));
  EXPECT_EQ(s_.Messages->Lookup(kCtx, "m1")->State, MessageState::Pending);
  VL_ASSERT_OK(s_.Messages->ConfirmLanded(kCtx, {{"r1b", 5}}));
  VL_ASSERT_OK_AND_ASSIGN(auto committed, s_.Messages->Lookup(kCtx, "m1"));
  EXPECT_EQ(committed.State, MessageState::Committed);
  EXPECT_EQ(committed.Stored.Size, 123);
  // An empty list is a valid call, not an error.
  VL_ASSERT_OK(s_.Messages->ConfirmLanded(kCtx, {}));

  VL_ASSERT_OK(s_.Messages->MarkPending(kCtx, {"m2", 7}, Rec("r2")));
  // This commits the object by its own id, without its record r2 having been confirmed.
  VL_ASSERT_OK(s_.Messages->MarkCommitted(kCtx, "m2", 9));
  EXPECT_EQ(s_.Messages->Lookup(kCtx, "m2")->State, MessageState::Committed);
}

TEST_P(StoresContract, HeadCursorApplyAndDevices) {
  VL_ASSERT_OK_AND_ASSIGN(ChainHead head, s_.Chain->Head(kCtx));
  VL_ASSERT_OK_AND_ASSIGN(changelog::Cursor cur, s_.State->Cursor(kCtx));
  // Stores that hold nothing yet report sequence 0 with the genesis hash, not an error or an empty
  // hash.
  EXPECT_EQ(head.Seq, 0u);
  EXPECT_EQ(cur.Seq, 0u);
  EXPECT_EQ(head.Hash, changelog::GenesisHash());
  EXPECT_EQ(cur.ChainHash, changelog::GenesisHash());
  // The head may jump from 0 to 3 in one call. It is kept apart from the cursor, which Apply later
  // moves to 2, behind the head.
  VL_ASSERT_OK(s_.Chain->Advance(kCtx, base::Bytes(32, 1), 3));
  VL_ASSERT_OK_AND_ASSIGN(head, s_.Chain->Head(kCtx));
  EXPECT_EQ(head.Seq, 3u);
  EXPECT_EQ(head.Hash, base::Bytes(32, 1));

  base::Bytes key_a(32, 0xaa), key_c(32, 0xcc);
  s_.Seed("dev-a", key_a);
  std::string paired = R"({"device_id":"dev-c","public_key":")" + base::Base64Encode(key_c) + "\"}";
  // The second operation is unknown to the stores. It must be passed over without failing the
  // batch, and the cursor still moves beyond it to 2.
  changelog::Decoded batch[] = {
      {1, "u1", "device_paired", base::ToBytes(paired)},
      {2, "u2", "op_of_a_later_version", base::ToBytes("{}")},
  };
  VL_ASSERT_OK(s_.State->Apply(kCtx, batch, {2, base::Bytes(32, 2)}));
  VL_ASSERT_OK_AND_ASSIGN(cur, s_.State->Cursor(kCtx));
  EXPECT_EQ(cur, (changelog::Cursor{2, base::Bytes(32, 2)}));
  VL_ASSERT_OK_AND_ASSIGN(auto devs, s_.Devices->Devices(kCtx));
  // One device was seeded (dev-a) and one paired by the batch (dev-c).
  EXPECT_EQ(devs.size(), 2u);

  // A bad record fails the whole batch: the revocation before it is not kept.
  changelog::Decoded bad[] = {
      {3, "u3", "device_revoked", base::ToBytes(R"({"device_id":"dev-c"})")},
      {4, "u4", "device_paired", base::ToBytes("not json")},
  };
  // Both effects are checked after the failure: the cursor stays at 2, not 3 or 4, and dev-c is
  // still among the two devices.
  EXPECT_FALSE(s_.State->Apply(kCtx, bad, {4, base::Bytes(32, 4)}).has_value());
  EXPECT_EQ(s_.State->Cursor(kCtx)->Seq, 2u);
  EXPECT_EQ(s_.Devices->Devices(kCtx)->size(), 2u);
  // The span holds just the revocation, the same record that was undone above. It now succeeds,
  // which shows that the second record caused the failure and that a failed batch can be applied
  // again in part.
  VL_ASSERT_OK(s_.State->Apply(kCtx, std::span(bad, 1), {3, base::Bytes(32, 3)}));
  VL_ASSERT_OK_AND_ASSIGN(devs, s_.Devices->Devices(kCtx));
  ASSERT_EQ(devs.size(), 1u);
  EXPECT_EQ(devs[0].DeviceID, "dev-a");
  EXPECT_EQ(devs[0].Pub, key_a);
}

// Each test above runs once per name; SetUp reads the name through GetParam, and anything but
// "mem" opens the database.
INSTANTIATE_TEST_SUITE_P(Stores, StoresContract, ::testing::Values("mem", "statedb"));

}  // namespace
}  // namespace vellumark::sync
