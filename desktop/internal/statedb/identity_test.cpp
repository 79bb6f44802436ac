// What the archiving run reads to tell messages apart, and the device-local mailbox map
// and completeness rows.
#include "base/testing.h"
#include "desktop/internal/statedb/state_testing.h"

namespace vellumark::statedb {

using base::sqlite::Conn;
namespace {

using testutil::StateTest;

MATCHER_P(HoldsValue, want, "succeeds with the value") { return arg.has_value() && *arg == want; }

class IdentityStoreTest : public StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    VL_ASSERT_OK(ApplyOps(
        {
            {"account_added", R"({"account_uuid":"a1","email":"a@x.org"})"},
            {"account_added", R"({"account_uuid":"a2","email":"b@x.org"})"},
            {"msg_added", R"({"msg_uuid":"m1","account_uuid":"a1","rfc822_message_id":"id@x",)"
                          R"("size_ciphertext":50,"content_digest":"d1","content_size":30})"},
            {"msg_added", R"({"msg_uuid":"m2","account_uuid":"a1","rfc822_message_id":"id@x",)"
                          R"("size_ciphertext":60})"},
            {"msg_added", R"({"msg_uuid":"m3","account_uuid":"a2","rfc822_message_id":"id@x",)"
                          R"("size_ciphertext":50,"content_digest":"d1"})"},
            {"msg_added", R"({"msg_uuid":"n1","account_uuid":"a1","size_ciphertext":70,)"
                          R"("content_digest":"d9"})"},
            {"msg_added", R"({"msg_uuid":"n2","account_uuid":"a1","size_ciphertext":80})"},
            {"msg_added", R"({"msg_uuid":"n3","account_uuid":"a1","size_ciphertext":80,)"
                          R"("content_digest":"d8"})"},
            {"msg_deleted", R"({"msg_uuid":"m2"})"},
        },
        1));
  }
};

TEST_F(IdentityStoreTest, LooksUpCopiesByMessageIDAndDigestWithinTheAccount) {
  // Binned copies count: their ids stay taken.
  VL_ASSERT_OK_AND_ASSIGN(auto copies, db_->MessagesByMessageID(ctx_, "a1", "id@x"));
  EXPECT_EQ(copies, (std::vector<ArchivedCopy>{{"m1", "d1", 30, 50}, {"m2", "", 0, 60}}));
  VL_ASSERT_OK_AND_ASSIGN(auto none, db_->MessagesByMessageID(ctx_, "a1", "other@x"));
  EXPECT_TRUE(none.empty());

  // Only messages without a Message-ID are found by digest.
  EXPECT_THAT(db_->MessageByDigest(ctx_, "a1", "d9"), HoldsValue(std::string("n1")));
  EXPECT_THAT(db_->MessageByDigest(ctx_, "a1", "d1"), HoldsValue(std::string()));
  EXPECT_THAT(db_->MessageByDigest(ctx_, "a2", "d9"), HoldsValue(std::string()));

  VL_ASSERT_OK_AND_ASSIGN(auto older, db_->UndigestedWithoutMessageID(ctx_, "a1", 80));
  EXPECT_EQ(older, std::vector<std::string>{"n2"});
  // A digest filled in on the device is kept; a known one is not overwritten.
  VL_ASSERT_OK(db_->SetContentDigest(ctx_, "n2", "d7", 11));
  VL_ASSERT_OK(db_->SetContentDigest(ctx_, "n1", "zz", 1));
  EXPECT_EQ(Dump("SELECT msg_uuid, content_digest, content_size FROM messages WHERE msg_uuid "
                 "IN ('n1', 'n2') ORDER BY 1"),
            "n1|d9|NULL\nn2|d7|11\n");
}

// Older messages without a digest and without a Message-ID, stored as NULL or as '':
// both found, in the order they were archived, and only within the account and size.
TEST_F(IdentityStoreTest, UndigestedCopiesWithEitherFormOfNoMessageID) {
  VL_ASSERT_OK(ApplyOps(
      {
          {"msg_added", R"({"msg_uuid":"n4","account_uuid":"a1","size_ciphertext":80})"},
          {"msg_added", R"({"msg_uuid":"n5","account_uuid":"a2","size_ciphertext":80})"},
          {"msg_added", R"({"msg_uuid":"n6","account_uuid":"a1","size_ciphertext":81})"},
      },
      100));
  {
    Conn c = db_->Acquire();
    VL_ASSERT_OK(
        c.Exec("UPDATE messages SET rfc822_message_id = NULL WHERE msg_uuid IN ('n2', 'n5'); "
               "UPDATE messages SET rfc822_message_id = '' WHERE msg_uuid IN ('n4', 'n6')"));
  }
  VL_ASSERT_OK_AND_ASSIGN(auto older, db_->UndigestedWithoutMessageID(ctx_, "a1", 80));
  EXPECT_EQ(older, (std::vector<std::string>{"n2", "n4"}));
}

TEST_F(IdentityStoreTest, MailboxMapFollowsTheUIDValidity) {
  VL_ASSERT_OK(db_->TrackMailbox(ctx_, "a1", "INBOX", 7, 1));
  std::vector<MailboxUID> met = {{1, "m1", "", 0}, {2, "", "too_large", 9000}};
  VL_ASSERT_OK(db_->NoteMailboxUIDs(ctx_, "a1", "INBOX", 7, met));
  // Tracking again under the same UIDVALIDITY keeps where it began and what it met.
  VL_ASSERT_OK(db_->TrackMailbox(ctx_, "a1", "INBOX", 7, 3));
  EXPECT_THAT(db_->MailboxTracking(ctx_, "a1", "INBOX"),
              HoldsValue(std::optional(std::pair<uint32_t, uint32_t>{7, 1})));
  EXPECT_THAT(db_->MailboxUIDs(ctx_, "a1", "INBOX", 7), HoldsValue(met));
  // A new UIDVALIDITY starts over.
  VL_ASSERT_OK(db_->TrackMailbox(ctx_, "a1", "INBOX", 8, 1));
  EXPECT_THAT(db_->MailboxUIDs(ctx_, "a1", "INBOX", 7), HoldsValue(std::vector<MailboxUID>{}));
  EXPECT_THAT(db_->MailboxTracking(ctx_, "a1", "Other"),
              HoldsValue(std::optional<std::pair<uint32_t, uint32_t>>()));
}

TEST_F(IdentityStoreTest, CompletenessRowsAndIncompleteMailboxes) {
  std::vector<Completeness> first = {{"a1", "INBOX", 7, 10, 3, 1, 1, 1, 100},
                                     {"a1", "Old", 8, 5, 0, 0, 0, 0, 100}};
  VL_ASSERT_OK(
      db_->ReplaceCompleteness(ctx_, "a1", first, std::vector<std::string>{"INBOX", "Old"}));
  VL_ASSERT_OK(db_->ReplaceCompleteness(
      ctx_, "a2", std::vector<Completeness>{{"a2", "INBOX", 1, 2, 2, 0, 0, 2, 100}},
      std::vector<std::string>{"INBOX"}));
  EXPECT_THAT(db_->Incomplete(ctx_),
              HoldsValue(std::vector<Completeness>{{"a1", "INBOX", 7, 10, 3, 1, 1, 1, 100},
                                                   {"a2", "INBOX", 1, 2, 2, 0, 0, 2, 100}}));
  // A mailbox no longer listed is dropped; one not checked this time keeps its row.
  VL_ASSERT_OK(db_->ReplaceCompleteness(ctx_, "a1", std::vector<Completeness>{},
                                        std::vector<std::string>{"INBOX"}));
  EXPECT_EQ(Dump("SELECT account_uuid, mailbox FROM mailbox_completeness ORDER BY 1, 2"),
            "a1|INBOX\na2|INBOX\n");
  // A removed account's gaps are not reported.
  VL_ASSERT_OK(ApplyOps({{"account_removed", R"({"account_uuid":"a2"})"}}, 20));
  VL_ASSERT_OK_AND_ASSIGN(auto left, db_->Incomplete(ctx_));
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].AccountUUID, "a1");
}

TEST_F(IdentityStoreTest, ForgetPendingLeavesCommittedObjects) {
  proto::RecordEnvelope rec{0, "r1", "msg_added", {}, {}, "dev", {}, {}};
  VL_ASSERT_OK(db_->MarkPending(ctx_, {"o1", 1}, rec));
  VL_ASSERT_OK(db_->MarkPending(ctx_, {"o2", 2}, rec));
  VL_ASSERT_OK(db_->MarkCommitted(ctx_, "o2", 5));
  VL_ASSERT_OK(db_->ForgetPending(ctx_, "o1"));
  VL_ASSERT_OK(db_->ForgetPending(ctx_, "o2"));
  EXPECT_EQ(Dump("SELECT object_uuid, state FROM object_push_state ORDER BY 1"), "o2|2\n");
}

}  // namespace
}  // namespace vellumark::statedb
