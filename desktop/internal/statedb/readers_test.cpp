// The read-only connections beside the writer: reads are answered while a write
// transaction is open, see exactly what was committed, and see a write as soon as it
// returned.
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "base/testing.h"
#include "desktop/internal/changelog/payloads.h"
#include "desktop/internal/statedb/state_testing.h"

namespace vellumark::statedb {
namespace {

using base::sqlite::Conn;
using base::sqlite::Tx;
using testutil::Op;
using testutil::StateTest;

Op Msg(const std::string& uuid, int64_t sent_at, const std::string& subject) {
  return {"msg_added", changelog::Encode(changelog::MsgAddedPayload{
                           .MsgUUID = uuid,
                           .AccountUUID = "a1",
                           .FolderUUID = "INBOX",
                           .RFC822MessageID = uuid + "@x.ro",
                           .Subject = subject,
                           .Sender = "Ana <ana@x.ro>",
                           .Snippet = "snippet of " + uuid,
                           .SentAt = sent_at,
                           .SizeCiphertext = 100,
                       })};
}

class ReaderTest : public StateTest {};

// What each read returns, as one comparable text; the reads are those of the
// interface's pages and of the archiving run's decisions.
struct Read {
  const char* name;
  std::function<std::string(DB&, const base::Context&)> run;
};

std::vector<Read> Reads() {
  auto subjects = [](const base::Result<std::vector<MessageView>>& r) {
    if (!r) return "error: " + r.error().Text();
    std::string out;
    for (const auto& m : *r) out += m.UUID + "=" + m.Subject + ";";
    return out;
  };
  return {
      {"folder page",
       [=](DB& db, const base::Context& ctx) {
         return subjects(db.ListMessages(ctx, "INBOX", 50, 0));
       }},
      {"message view",
       [](DB& db, const base::Context& ctx) {
         auto m = db.GetMessage(ctx, "m1");
         return m ? m->Subject : "error: " + m.error().Text();
       }},
      {"folder counts",
       [](DB& db, const base::Context& ctx) {
         auto c = db.MessageCountsByFolder(ctx);
         return c ? std::to_string(c->Total["INBOX"]) : "error: " + c.error().Text();
       }},
      {"search",
       [](DB& db, const base::Context& ctx) {
         auto r = db.Search(ctx, "quarterly", 50, 0);
         if (!r) return "error: " + r.error().Text();
         return std::to_string(r->Total);
       }},
      {"search by word start",
       [](DB& db, const base::Context& ctx) {
         auto r = db.Search(ctx, "quart", 50, 0);
         if (!r) return "error: " + r.error().Text();
         return std::to_string(r->Total);
       }},
      {"identity by Message-ID",
       [](DB& db, const base::Context& ctx) {
         auto r = db.MessagesByMessageID(ctx, "a1", "m2@x.ro");
         return r ? std::to_string(r->size()) : "error: " + r.error().Text();
       }},
      {"apply cursor",
       [](DB& db, const base::Context& ctx) {
         auto c = db.Cursor(ctx);
         return c ? std::to_string(c->Seq) : "error: " + c.error().Text();
       }},
      {"push state",
       [](DB& db, const base::Context& ctx) {
         std::vector<std::string> ids = {"m1", "o9"};
         auto r = db.LookupMany(ctx, ids);
         if (!r) return "error: " + r.error().Text();
         return std::to_string(static_cast<int>((*r)[0].State)) +
                std::to_string(static_cast<int>((*r)[1].State));
       }},
  };
}

// Runs `read` on another thread. A read that does not come back within the bound is
// reported as blocked; its future is kept in `pending` so that it finishes once the
// caller lets the writer go, rather than hanging the test here.
std::string ReadBeside(DB& db, const Read& read, std::vector<std::future<std::string>>& pending) {
  auto ctx = base::Context::Background();
  auto fut = std::async(std::launch::async, [&db, &read, ctx] { return read.run(db, ctx); });
  if (fut.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    pending.push_back(std::move(fut));
    return "blocked";
  }
  return fut.get();
}

TEST_F(ReaderTest, ReadsBesideAnOpenWriteTransactionSeeTheLastCommit) {
  VL_ASSERT_OK(ApplyOps({Msg("m1", 100, "quarterly figures")}, 1));
  std::vector<std::string> committed;
  for (const auto& r : Reads()) committed.push_back(r.run(*db_, ctx_));
  ASSERT_EQ(committed[0], "m1=quarterly figures;");

  auto reads = Reads();
  std::vector<std::string> during;
  std::vector<std::string> after;
  std::vector<std::future<std::string>> pending;
  {
    // The writer's transaction changes every row the reads look at and is left open.
    Conn c = db_->Acquire();
    VL_ASSERT_OK_AND_ASSIGN(auto tx, Tx::Begin(c, "BEGIN IMMEDIATE"));
    VL_ASSERT_OK(c.Run("UPDATE messages SET subject = 'renamed' WHERE msg_uuid = 'm1'"));
    VL_ASSERT_OK(
        c.Run("INSERT INTO messages (msg_uuid, account_uuid, folder_uuid, subject, "
              "sent_at, size_ciphertext, rfc822_message_id, "
              "last_modified_seq) VALUES ('m2', 'a1', 'INBOX', 'quarterly plan', 200, "
              "1, 'm2@x.ro', 2)"));
    VL_ASSERT_OK(
        c.Run("INSERT INTO messages_fts (rowid, msg_uuid, subject, sender, snippet) "
              "SELECT rowid, msg_uuid, subject, '', '' FROM messages WHERE msg_uuid = "
              "'m2'"));
    VL_ASSERT_OK(
        c.Run("INSERT INTO object_push_state (object_uuid, state, size) VALUES ('o9', "
              "2, 1)"));
    VL_ASSERT_OK(c.Run("UPDATE log_apply_state SET last_applied_seq = 99 WHERE id = 1"));
    for (const auto& r : reads) during.push_back(ReadBeside(*db_, r, pending));
    VL_ASSERT_OK(tx.Commit());
  }
  for (auto& f : pending) f.wait();
  for (const auto& r : reads) after.push_back(r.run(*db_, ctx_));

  for (size_t i = 0; i < reads.size(); ++i) {
    SCOPED_TRACE(reads[i].name);
    EXPECT_EQ(during[i], committed[i]);
    EXPECT_NE(after[i], committed[i]) << "the commit is not seen by the next read";
  }
  EXPECT_EQ(after[0], "m2=quarterly plan;m1=renamed;");
}

TEST_F(ReaderTest, EveryAppliedRowIsReadAtOnceWhileOthersRead) {
  // Other threads keep the read connections busy, so reads of the checking thread land
  // on each of them in turn; every read right after an apply must see it.
  std::atomic<bool> stop = false;
  std::atomic<int> failures = 0;
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      auto ctx = base::Context::Background();
      while (!stop) {
        if (!db_->ListMessages(ctx, "INBOX", 20, 0) || !db_->Search(ctx, "figures", 20, 0)) {
          ++failures;
        }
      }
    });
  }
  for (int i = 1; i <= 60; ++i) {
    std::string id = "m" + std::to_string(i);
    VL_ASSERT_OK(ApplyOps({Msg(id, 1000 + i, "figures " + id)}, i));
    VL_ASSERT_OK_AND_ASSIGN(auto page, db_->ListMessages(ctx_, "INBOX", 1, 0));
    ASSERT_EQ(page.size(), 1u);
    EXPECT_EQ(page[0].UUID, id);
    VL_ASSERT_OK_AND_ASSIGN(auto counts, db_->MessageCountsByFolder(ctx_));
    EXPECT_EQ(counts.Total["INBOX"], i);
    VL_ASSERT_OK_AND_ASSIGN(auto found, db_->Search(ctx_, id, 5, 0));
    EXPECT_EQ(found.Total, 1) << id;
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures, 0);
}

TEST_F(ReaderTest, ReadsFollowAResetAndFailOnceClosed) {
  VL_ASSERT_OK(ApplyOps({Msg("m1", 100, "quarterly figures")}, 1));
  // Read first, so the read connections hold prepared statements of the old schema.
  for (const auto& r : Reads()) (void)r.run(*db_, ctx_);
  VL_ASSERT_OK(db_->Reset(ctx_));
  VL_ASSERT_OK_AND_ASSIGN(auto page, db_->ListMessages(ctx_, "INBOX", 10, 0));
  EXPECT_TRUE(page.empty());
  VL_ASSERT_OK_AND_ASSIGN(auto found, db_->Search(ctx_, "quart", 10, 0));
  EXPECT_EQ(found.Total, 0);
  VL_ASSERT_OK(ApplyOps({Msg("m5", 100, "quarterly again")}, 1));
  VL_ASSERT_OK_AND_ASSIGN(auto again, db_->Search(ctx_, "quart", 10, 0));
  EXPECT_EQ(again.Total, 1);

  VL_ASSERT_OK(db_->Close());
  auto closed = db_->ListMessages(ctx_, "INBOX", 10, 0);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().Text(), "statedb: database is closed");
}

}  // namespace
}  // namespace vellumark::statedb
