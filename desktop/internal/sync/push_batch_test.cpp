#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/testing.h"
#include "base/uuid.h"
#include "crypto/crypto.h"
#include "desktop/internal/sync/engine_testing.h"
#include "desktop/internal/sync/fakes_testing.h"

namespace vellumark::sync {
namespace {

using base::testing::FailedWith;
using base::testing::FailedWithText;
using enginetest::Device;
using Op = FaultyBackend::Op;

const base::Context kCtx = base::Context::Background();

// Makes n messages with fresh UUIDs, so no two calls share an object. The index goes into the body
// and the metadata: message 0 carries the payload {"subject":"m0"}.
std::vector<Message> Batch(int n) {
  std::vector<Message> out;
  for (int i = 0; i < n; ++i) {
    std::string body = "Subject: m" + std::to_string(i) + "\r\n\r\nbody " + std::to_string(i);
    out.push_back(Message{base::NewUUID(), base::ToBytes(body),
                          base::ToBytes(R"({"subject":"m)" + std::to_string(i) + R"("})")});
  }
  return out;
}

class PushBatchTest : public ::testing::Test {
 protected:
  PushBatchTest() : adk_(base::RandomBytes(32)) {}

  std::unique_ptr<Device> NewDevice(std::string id) {
    auto d = std::make_unique<Device>(std::move(id), adk_, server_.get());
    d->Trust(*d);
    return d;
  }
  int CountOp(std::string_view op) {
    int n = 0;
    for (const auto& r : server_->Log()) n += r.Op == op;
    return n;
  }
  // Every message is on the server once, announced by exactly one msg_added, committed
  // locally, and the log verifies and applies with the head at the cursor.
  void ExpectArchivedOnce(Device& d, const std::vector<Message>& msgs) {
    std::map<std::string, int> announced;
    for (const auto& r : server_->Log()) {
      if (r.Op == "msg_added") ++announced[r.RecordUUID];
    }
    EXPECT_EQ(CountOp("msg_added"), static_cast<int>(msgs.size()));
    for (const auto& m : msgs) {
      auto sealed = server_->Object(m.UUID);
      ASSERT_TRUE(sealed.has_value()) << m.UUID;
      VL_ASSERT_OK_AND_ASSIGN(auto opened, crypto::Open(crypto::kKindMsg, m.UUID, *sealed, adk_));
      EXPECT_EQ(opened, m.Raw);
      auto row = d.Stores.Push(m.UUID);
      ASSERT_TRUE(row.has_value());
      EXPECT_EQ(row->State, MessageState::Committed) << m.UUID;
    }
    VL_ASSERT_OK(d.E->PullAndApply(kCtx));
    std::set<std::string> applied;
    for (const auto& rec : d.Stores.Applied()) {
      if (rec.Op == "msg_added") {
        EXPECT_TRUE(applied.insert(rec.RecordUUID).second);
      }
    }
    EXPECT_EQ(applied.size(), msgs.size());
    VL_ASSERT_OK_AND_ASSIGN(ChainHead head, d.Stores.Head(kCtx));
    VL_ASSERT_OK_AND_ASSIGN(changelog::Cursor cur, d.Stores.Cursor(kCtx));
    EXPECT_EQ(head.Seq, cur.Seq);
    EXPECT_EQ(head.Hash, cur.ChainHash);
  }

  base::Bytes adk_;
  std::unique_ptr<MemBackend> server_ = std::make_unique<MemBackend>(4096);
};

TEST_F(PushBatchTest, OneAppendCarriesTheWholeBatchAtContiguousSequences) {
  auto d = NewDevice("dev-a");
  VL_ASSERT_OK(d->E->AppendRecord(kCtx, "folder_created", base::ToBytes(R"({"x":1})")));
  auto msgs = Batch(50);
  msgs.push_back(msgs[3]);  // the same object twice in one batch
  VL_ASSERT_OK_AND_ASSIGN(auto results, d->E->PushMessages(kCtx, msgs));
  ASSERT_EQ(results.size(), msgs.size());
  EXPECT_EQ(d->Server.Calls(Op::AppendLog), 2);  // the folder record and the batch
  for (size_t i = 0; i < 50; ++i) {
    EXPECT_FALSE(results[i].AlreadyPresent);
    // The folder record holds sequence 1, so message i lands at 2 + i, and the last of the fifty
    // at 51.
    EXPECT_EQ(results[i].Seq, 2 + i);
    // The reported size is that of the sealed object on the server, not of the raw message.
    EXPECT_EQ(results[i].Size, static_cast<int64_t>(server_->Object(msgs[i].UUID)->size()));
  }
  // The repeated message gets no record of its own; its result takes the size from the first
  // occurrence at index 3.
  EXPECT_TRUE(results[50].AlreadyPresent);
  EXPECT_EQ(results[50].Size, results[3].Size);
  // The duplicate is dropped because ExpectArchivedOnce compares the number of messages with the
  // number of records.
  msgs.pop_back();
  ExpectArchivedOnce(*d, msgs);

  // Again: nothing reaches the server.
  int calls = d->Server.TotalCalls();
  // All rows are committed by now, so the batch is answered from the local store: no upload, no
  // HEAD and no append. The call count was read after ExpectArchivedOnce, whose pull reaches the
  // server too.
  VL_ASSERT_OK_AND_ASSIGN(auto again, d->E->PushMessages(kCtx, msgs));
  for (const auto& r : again) EXPECT_TRUE(r.AlreadyPresent);
  EXPECT_EQ(d->Server.TotalCalls(), calls);
}

TEST_F(PushBatchTest, MixOfCommittedPendingAndNewObjects) {
  auto d = NewDevice("dev-a");
  auto msgs = Batch(6);
  VL_ASSERT_OK(d->E->PushMessage(kCtx, msgs[0]));
  // Message 1 is left uploaded with a pending record chained on sequence 1, while messages 2 to 5
  // are still unknown to the device.
  d->Server.FailNext(Op::AppendLog, base::Error::New("network down"));
  ASSERT_FALSE(d->E->PushMessage(kCtx, msgs[1]).has_value());
  VL_ASSERT_OK_AND_ASSIGN(auto results, d->E->PushMessages(kCtx, msgs));
  EXPECT_TRUE(results[0].AlreadyPresent);
  EXPECT_TRUE(results[1].Resumed);
  EXPECT_EQ(results[1].Seq, 2u);  // its unchanged record comes first
  EXPECT_EQ(results[5].Seq, 6u);
  // One upload each for messages 0 and 1 by the single pushes, plus four for the new ones. The
  // pending object is not uploaded again.
  EXPECT_EQ(server_->Uploads(), 6);
  ExpectArchivedOnce(*d, msgs);
}

// The crash points of a batched push: the process dies (the next step fails) at each
// point; a new engine over the same stores pushes again, in one of three ways (the
// same batch, part of it in another order followed by the rest, or one by one), pulling
// whenever the engine asks for it. In the end every object is on the server once,
// announced by exactly one record.
TEST_F(PushBatchTest, CrashTableOfTheBatch) {
  // Small objects are uploaded without asking the server first, so those uploaded
  // before the crash but not yet marked pending go up once more (the server keeps the
  // copy it holds); once pending, an object is never uploaded again.
  struct Crash {
    const char* name;
    std::function<void(Device&)> inject;
    int max_uploads;
  } crashes[] = {
      {"during the uploads",
       [](Device& d) { d.Server.FailNext(Op::UploadObject, base::Error::New("crash")); }, 6 + 6},
      {"after the uploads, before the pending rows",
       [](Device& d) { d.Stores.FailNext(StoreOp::MarkPending, base::Error::New("crash")); },
       6 + 6},
      {"after the pending rows, before the append reached the server",
       [](Device& d) { d.Server.FailNext(Op::AppendLog, base::Error::New("crash")); }, 6},
      {"after the append, before the commit",
       [](Device& d) { d.Server.LoseNextReply(Op::AppendLog, base::Error::New("crash")); }, 6},
      {"after the commit, before the head moved",
       [](Device& d) { d.Stores.FailNext(StoreOp::Advance, base::Error::New("crash")); }, 6},
  };
  using Retry = std::function<base::Status(Device&, const std::vector<Message>&)>;
  auto retry_conflicts = [](Device& d, const std::function<base::Status()>& push) -> base::Status {
    for (int attempt = 0;; ++attempt) {
      auto st = push();
      if (st || !base::Is(st.error(), ErrChainConflict) || attempt == 3) return st;
      VL_TRY(d.E->PullAndApply(kCtx));
    }
  };
  struct Way {
    const char* name;
    Retry retry;
  } ways[] = {
      {"same batch",
       [&](Device& d, const std::vector<Message>& m) {
         return retry_conflicts(d, [&]() -> base::Status {
           VL_TRY(d.E->PushMessages(kCtx, m));
           return base::Ok();
         });
       }},
      {"a reordered part, then the rest",
       [&](Device& d, const std::vector<Message>& m) -> base::Status {
         std::vector<Message> part = {m[4], m[2], m[3]};
         VL_TRY(retry_conflicts(d, [&]() -> base::Status {
           VL_TRY(d.E->PushMessages(kCtx, part));
           return base::Ok();
         }));
         return retry_conflicts(d, [&]() -> base::Status {
           VL_TRY(d.E->PushMessages(kCtx, m));
           return base::Ok();
         });
       }},
      {"one by one, last first",
       [&](Device& d, const std::vector<Message>& m) -> base::Status {
         for (auto it = m.rbegin(); it != m.rend(); ++it) {
           VL_TRY(retry_conflicts(d, [&]() -> base::Status {
             VL_TRY(d.E->PushMessage(kCtx, *it));
             return base::Ok();
           }));
         }
         return base::Ok();
       }},
  };
  for (const auto& crash : crashes) {
    for (const auto& way : ways) {
      SCOPED_TRACE(std::string(crash.name) + " / " + way.name);
      server_ = std::make_unique<MemBackend>(4096);
      auto d = NewDevice("dev-a");
      // Another device's record first, so that the head is not at genesis.
      VL_ASSERT_OK(d->E->AppendRecord(kCtx, "folder_created", base::ToBytes(R"({"x":1})")));
      auto msgs = Batch(6);
      crash.inject(*d);
      ASSERT_FALSE(d->E->PushMessages(kCtx, msgs).has_value());
      d->Restart(adk_);
      VL_ASSERT_OK(way.retry(*d, msgs));
      EXPECT_LE(server_->Uploads(), crash.max_uploads);
      ExpectArchivedOnce(*d, msgs);
    }
  }
}

// Large objects are looked for before they are uploaded: after a crash that left them
// on the server but not yet pending, the next push finds them there and sends nothing.
TEST_F(PushBatchTest, LargeObjectsOnTheServerAreNotUploadedAgain) {
  server_ = std::make_unique<MemBackend>(4096);
  auto d = NewDevice("dev-a");
  std::vector<Message> msgs;
  for (int i = 0; i < 2; ++i) {
    std::string body = "Subject: big " + std::to_string(i) + "\r\n\r\n" +
                       std::string(300 * 1024, static_cast<char>('a' + i));
    msgs.push_back(Message{base::NewUUID(), base::ToBytes(body), base::ToBytes(R"({"big":1})")});
  }
  d->Stores.FailNext(StoreOp::MarkPending, base::Error::New("crash"));
  ASSERT_FALSE(d->E->PushMessages(kCtx, msgs).has_value());
  EXPECT_EQ(server_->Uploads(), 2);
  d->Restart(adk_);
  VL_ASSERT_OK(d->E->PushMessages(kCtx, msgs));
  EXPECT_EQ(server_->Uploads(), 2);
  ExpectArchivedOnce(*d, msgs);
}

// Small objects travel in groups of bounded count, one request each; a large one is
// asked for and uploaded alone.
TEST_F(PushBatchTest, SmallObjectsAreUploadedInGroupsLargeOnesAlone) {
  auto d = NewDevice("dev-a");
  auto msgs = Batch(150);
  msgs.insert(msgs.begin() + 70,
              Message{base::NewUUID(), base::Bytes(300 * 1024, 'x'), base::ToBytes("{}")});
  VL_ASSERT_OK(d->E->PushMessages(kCtx, msgs));
  auto groups = d->Server.UploadGroups();
  size_t grouped = 0;
  for (size_t n : groups) {
    EXPECT_GT(n, 1u);
    EXPECT_LE(n, 64u);
    grouped += n;
  }
  EXPECT_EQ(grouped, 150u);
  EXPECT_LE(groups.size(), 4u);
  EXPECT_EQ(d->Server.Calls(Op::HeadObject), 1);
  EXPECT_EQ(d->Server.Calls(Op::UploadObject), 151);
  ExpectArchivedOnce(*d, msgs);
}

// Objects uploaded ahead of their push: the push then only records them. A message
// already committed is not uploaded ahead; an upload ahead that fails part way leaves
// the push to upload what is missing; an engine that never saw the upload ahead (the
// process restarted) uploads again, and the server keeps the copy it holds.
TEST_F(PushBatchTest, UploadAheadLeavesTheRecordsToThePush) {
  struct Case {
    const char* name;
    bool fail_ahead;  // the first upload request of the upload ahead fails
    bool restart;     // the push runs on a new engine over the same stores
  };
  const Case cases[] = {
      {"uploaded ahead", false, false},
      {"upload ahead failed part way", true, false},
      {"restarted between", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_ = std::make_unique<MemBackend>(4096);
    auto d = NewDevice("dev-a");
    auto msgs = Batch(100);
    msgs.insert(msgs.begin() + 40,
                Message{base::NewUUID(), base::Bytes(300 * 1024, 'y'), base::ToBytes("{}")});
    VL_ASSERT_OK(d->E->PushMessage(kCtx, msgs[0]));
    int uploads = d->Server.Calls(Op::UploadObject);
    if (c.fail_ahead) d->Server.FailNext(Op::UploadObject, base::Error::New("connection reset"));
    auto ahead = d->E->UploadAhead(kCtx, msgs);
    EXPECT_EQ(ahead.has_value(), !c.fail_ahead);
    EXPECT_EQ(CountOp("msg_added"), 1);  // nothing recorded ahead
    int ahead_uploads = d->Server.Calls(Op::UploadObject) - uploads;
    EXPECT_LE(ahead_uploads, 100);  // never the committed one
    if (!c.fail_ahead) {
      EXPECT_EQ(ahead_uploads, 100);
    }
    if (c.restart) d->Restart(adk_);

    uploads = d->Server.Calls(Op::UploadObject);
    int heads = d->Server.Calls(Op::HeadObject);
    int appends = d->Server.Calls(Op::AppendLog);
    VL_ASSERT_OK_AND_ASSIGN(auto results, d->E->PushMessages(kCtx, msgs));
    int push_uploads = d->Server.Calls(Op::UploadObject) - uploads;
    if (c.restart) {
      EXPECT_EQ(push_uploads, 99);  // the large one is found by its HEAD
    } else if (c.fail_ahead) {
      EXPECT_GT(push_uploads, 0);
    } else {
      EXPECT_EQ(push_uploads, 0);
      EXPECT_EQ(d->Server.Calls(Op::HeadObject), heads);
    }
    EXPECT_EQ(d->Server.Calls(Op::AppendLog) - appends, 1);
    EXPECT_TRUE(results[0].AlreadyPresent);
    for (size_t i = 1; i < msgs.size(); ++i) {
      EXPECT_EQ(results[i].Size, static_cast<int64_t>(server_->Object(msgs[i].UUID)->size()));
    }
    ExpectArchivedOnce(*d, msgs);
  }
}

// Records of a batch made pending but never appended, while another device appended
// meanwhile: the head moved past them, the server's log ends at the pulled head, so they
// are rebuilt and the objects still end with one record each.
TEST_F(PushBatchTest, PendingBatchRebuiltAfterAnotherDeviceAppended) {
  auto a = NewDevice("dev-a");
  auto b = NewDevice("dev-b");
  a->Trust(*b);
  b->Trust(*a);
  auto msgs = Batch(4);
  a->Server.FailNext(Op::AppendLog, base::Error::New("network down"));
  ASSERT_FALSE(a->E->PushMessages(kCtx, msgs).has_value());
  VL_ASSERT_OK(b->E->AppendRecord(kCtx, "folder_created", base::ToBytes(R"({"x":2})")));
  // The pending records still continue a's head at 0, so they are sent unchanged, and the server
  // refuses them because b's record already holds sequence 1.
  EXPECT_THAT(a->E->PushMessages(kCtx, msgs), FailedWith(ErrChainConflict));
  VL_ASSERT_OK(a->E->PullAndApply(kCtx));
  // After the pull the head is at 1 and no pending record continues it. The log ends there too, so
  // the four are rebuilt and land at 2 to 5.
  VL_ASSERT_OK_AND_ASSIGN(auto results, a->E->PushMessages(kCtx, msgs));
  for (const auto& r : results) EXPECT_TRUE(r.Resumed);
  EXPECT_EQ(results[0].Seq, 2u);
  ExpectArchivedOnce(*a, msgs);
}

TEST_F(PushBatchTest, AppendRecordsPlacesManyRecordsInOneCall) {
  auto a = NewDevice("dev-a");
  auto b = NewDevice("dev-b");
  a->Trust(*b);
  b->Trust(*a);
  std::vector<RecordInput> recs;
  for (int i = 0; i < 300; ++i) {
    recs.push_back({"msg_deleted", base::ToBytes(R"({"msg_uuid":")" + std::to_string(i) + "\"}")});
  }
  VL_ASSERT_OK_AND_ASSIGN(auto seqs, a->E->AppendRecords(kCtx, recs));
  ASSERT_EQ(seqs.size(), 300u);
  EXPECT_EQ(seqs.front(), 1u);
  EXPECT_EQ(seqs.back(), 300u);
  EXPECT_EQ(a->Server.Calls(Op::AppendLog), 1);
  VL_ASSERT_OK_AND_ASSIGN(PullStats st, b->E->PullAndApply(kCtx));
  EXPECT_EQ(st.Applied, 300);
  EXPECT_EQ(base::ToText(b->Stores.Applied()[299].Payload), R"({"msg_uuid":"299"})");

  // A stale head is refused whole; nothing is placed.
  VL_ASSERT_OK(b->E->AppendRecord(kCtx, "folder_created", base::ToBytes("{}")));
  // Here a still has its head at 300 while b's record took 301. The log size below shows that no
  // part of the refused call was kept.
  EXPECT_THAT(a->E->AppendRecords(kCtx, recs), FailedWith(ErrChainConflict));
  EXPECT_EQ(server_->Log().size(), 301u);
  VL_ASSERT_OK(a->E->PullAndApply(kCtx));
  VL_ASSERT_OK_AND_ASSIGN(auto more, a->E->AppendRecords(kCtx, std::span(recs).first(2)));
  EXPECT_EQ(more, (std::vector<uint64_t>{302, 303}));

  struct Case {
    const char* name;
    std::vector<RecordInput> in;
    const char* want;
  } cases[] = {
      {"empty op", {{"msg_deleted", {}}, {"", {}}}, "sync: AppendRecords requires a non-empty op"},
      {"too many", std::vector<RecordInput>(kMaxAppendBatch + 1, RecordInput{"x", {}}),
       "sync: 4097 records exceed one append of 4096"},
  };
  int calls = a->Server.TotalCalls();
  for (const auto& c : cases)
    EXPECT_THAT(a->E->AppendRecords(kCtx, c.in), FailedWithText(c.want)) << c.name;
  VL_ASSERT_OK_AND_ASSIGN(auto none, a->E->AppendRecords(kCtx, {}));
  EXPECT_TRUE(none.empty());
  // Neither the rejected inputs nor the empty list may reach the server.
  EXPECT_EQ(a->Server.TotalCalls(), calls);
}

TEST_F(PushBatchTest, ServerThatMisplacesTheBatchIsAConflict) {
  auto d = NewDevice("dev-a");
  // Three messages on an empty log should get 1, 2 and 3; the altered reply says 1, 2 and 4. The
  // mismatch is found before the commit and the head update, so the head stays at 0.
  d->Server.TamperAppend([](proto::LogAppendResponse& r) { r.AssignedSeq.back() += 1; });
  EXPECT_THAT(d->E->PushMessages(kCtx, Batch(3)), FailedWith(ErrChainConflict));
  VL_ASSERT_OK_AND_ASSIGN(ChainHead head, d->Stores.Head(kCtx));
  EXPECT_EQ(head.Seq, 0u);
}

}  // namespace
}  // namespace vellumark::sync
