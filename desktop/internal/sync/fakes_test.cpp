/*
 * Checks the test doubles themselves, so that a failing engine test can be put down to the engine.
 * One test per fake: the in-memory server's head check, paging and error codes, the wrapper's
 * faults before and after the inner call, and the stores' push states and injected failures. Each
 * test builds its own fake, so no state carries over between them.
 */
#include "base/testing.h"
#include "desktop/internal/sync/fakes_testing.h"

namespace vellumark::sync {
namespace {

using base::testing::FailedWithText;
using Op = FaultyBackend::Op;

const base::Context kCtx = base::Context::Background();

proto::RecordEnvelope Rec(std::string uuid) {
  proto::RecordEnvelope r;
  r.RecordUUID = std::move(uuid);
  r.Op = "folder_created";
  return r;
}

// The fakes must fail where the real server and database fail, or the engine's tests
// prove nothing.
TEST(MemBackend, AppendChecksTheHeadAndPullsPage) {
  // Pages hold two records, so the three appended below need two pulls.
  MemBackend b(2);
  VL_ASSERT_OK_AND_ASSIGN(auto r1, b.AppendLog(kCtx, {{Rec("a"), Rec("b")}, true, 0}));
  EXPECT_EQ(r1.AssignedSeq, (std::vector<uint64_t>{1, 2}));
  auto stale = b.AppendLog(kCtx, {{Rec("c")}, true, 1});
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(ServerErrorCode(stale.error()), "seq_mismatch");
  // With the check off the expected head of 0 is ignored, and "c" lands as seq 3.
  VL_ASSERT_OK(b.AppendLog(kCtx, {{Rec("c")}, false, 0}));  // no head check
  VL_ASSERT_OK_AND_ASSIGN(auto page, b.PullLog(kCtx, 0));
  ASSERT_EQ(page.Records.size(), 2u);
  EXPECT_EQ(page.Records[0].Seq, 1u);
  // HighWater counts the whole log, not the page: 3 here, though the page ends at seq 2.
  EXPECT_EQ(page.HighWater, 3u);
  VL_ASSERT_OK_AND_ASSIGN(auto last, b.PullLog(kCtx, 2));
  ASSERT_EQ(last.Records.size(), 1u);
  EXPECT_EQ(last.Records[0].RecordUUID, "c");

  auto none = b.GetSnapshot(kCtx, [](base::ByteView) { return base::Ok(); });
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(ServerErrorCode(none.error()), "not_found");
  EXPECT_EQ(ServerErrorCode(base::Error::New("plain")), "");
}

TEST(FaultyBackend, FaultsBeforeAndAfterTheServerActs) {
  MemBackend inner;
  FaultyBackend b(&inner);
  b.FailNext(Op::UploadObject, base::Error::New("down"));
  EXPECT_THAT(b.UploadObject(kCtx, "o1", base::ToBytes("x")), FailedWithText("down"));
  EXPECT_FALSE(inner.Object("o1").has_value());
  b.LoseNextReply(Op::UploadObject, base::Error::New("lost"));
  EXPECT_THAT(b.UploadObject(kCtx, "o1", base::ToBytes("x")), FailedWithText("lost"));
  // The upload took effect although the caller saw an error.
  EXPECT_TRUE(inner.Object("o1").has_value());
  VL_EXPECT_OK(b.UploadObject(kCtx, "o1", base::ToBytes("x")));  // faults are one-shot
  // Failed calls count too: one refused, one with its reply lost, one clean.
  EXPECT_EQ(b.Calls(Op::UploadObject), 3);
  EXPECT_EQ(b.TotalCalls(), 3);
}

TEST(MemStores, PushStateRules) {
  MemStores s;
  VL_ASSERT_OK_AND_ASSIGN(auto unknown, s.Lookup(kCtx, "m1"));
  EXPECT_EQ(unknown.State, MessageState::Unknown);
  VL_ASSERT_OK(s.MarkPending(kCtx, {"m1", 10}, Rec("r1")));
  VL_ASSERT_OK(s.MarkPending(kCtx, {"m2", 20}, Rec("r2")));
  VL_ASSERT_OK(s.MarkPending(kCtx, {"m2", 20}, Rec("r2b")));  // replaced by a rebuild
  // "r1" matches m1's record, but m2 now waits for "r2b", so landing "r2" must leave it pending.
  VL_ASSERT_OK(s.ConfirmLanded(kCtx, {{"r1", 5}, {"r2", 6}}));
  EXPECT_EQ(s.Lookup(kCtx, "m1")->State, MessageState::Committed);
  EXPECT_EQ(s.Push("m1")->Seq, 5u);
  VL_ASSERT_OK_AND_ASSIGN(auto m2, s.Lookup(kCtx, "m2"));
  EXPECT_EQ(m2.State, MessageState::Pending);
  EXPECT_EQ(m2.PendingRecord.RecordUUID, "r2b");
  EXPECT_EQ(m2.Stored.Size, 20);

  s.FailNext(StoreOp::Advance, base::Error::New("disk full"));
  EXPECT_THAT(s.Advance(kCtx, base::Bytes(32, 1), 3), FailedWithText("disk full"));
  VL_ASSERT_OK_AND_ASSIGN(ChainHead head, s.Head(kCtx));
  // The failed Advance left the head unmoved.
  EXPECT_EQ(head.Seq, 0u);
  EXPECT_EQ(head.Hash, s.Cursor(kCtx)->ChainHash);  // both start at genesis
}

}  // namespace
}  // namespace vellumark::sync
