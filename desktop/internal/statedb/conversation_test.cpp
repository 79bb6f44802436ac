// Conversations from References/In-Reply-To, with the subject as the fallback.
#include "desktop/internal/statedb/conversation.h"

#include "base/testing.h"
#include "desktop/internal/changelog/payloads.h"
#include "desktop/internal/statedb/state_testing.h"

namespace vellumark::statedb {

using base::sqlite::Conn;
namespace {

using changelog::Encode;
using changelog::MsgAddedPayload;
using testutil::Op;

TEST(BaseSubject, TakesOffTagsAndReplyPrefixes) {
  const struct {
    const char* in;
    const char* base;
    bool reply;
  } cases[] = {
      {"Lunch on Friday", "lunch on friday", false},
      {"Re: Lunch on Friday", "lunch on friday", true},
      {"RE: Fwd: re:Lunch   on  Friday ", "lunch on friday", true},
      {"[team] Re: [team] Lunch on Friday", "lunch on friday", true},
      {"AW: Mittagessen", "mittagessen", true},
      {"Re[2]: Budget", "budget", true},
      {"Re (3): Budget", "budget", true},
      {"Odp: Łódź", "lodz", true},
      {"Regarding: the plan", "regarding: the plan", false},  // not a prefix
      {"Re:", "", true},
      {"", "", false},
  };
  for (const auto& c : cases) {
    bool reply = false;
    EXPECT_EQ(BaseSubject(c.in, &reply), c.base) << c.in;
    EXPECT_EQ(reply, c.reply) << c.in;
  }
}

class ConversationTest : public testutil::StateTest {
 protected:
  // A message of account a1 (unless given) with its Message-ID and the IDs it answers.
  void Add(const std::string& id, const std::string& message_id, const std::string& subject,
           int64_t sent_at, std::vector<std::string> refs, const std::string& account = "a1") {
    ASSERT_TRUE(ApplyOps({{"msg_added", Encode(MsgAddedPayload{.MsgUUID = id,
                                                               .AccountUUID = account,
                                                               .RFC822MessageID = message_id,
                                                               .Subject = subject,
                                                               .SentAt = sent_at,
                                                               .SizeCiphertext = 10})}},
                         ++seq_)
                    .has_value());
    VL_ASSERT_OK_AND_ASSIGN(
        bool added, db_->IndexMessageText(ctx_, id, {.Body = "x", .References = std::move(refs)}));
    EXPECT_TRUE(added);
  }

  std::string Thread(const std::string& id) {
    auto r = db_->Conversation(ctx_, id, 100);
    if (!r) return "error: " + r.error().Text();
    std::string out;
    for (const auto& m : *r) out += (out.empty() ? "" : " ") + m.UUID;
    return out;
  }

  uint64_t seq_ = 0;
};

TEST_F(ConversationTest, LinksMissingParentsLoopsAndSubjectChanges) {
  constexpr int64_t kDay = 86400, t = 1'700'000'000;
  // root <- r1 <- r2 (subject changed) ; r3 answers a root that was never archived.
  Add("root", "root@x", "Plan", t, {});
  Add("r2", "r2@x", "Something else entirely", t + 2 * kDay, {"root@x", "r1@x"});
  Add("r1", "r1@x", "Re: Plan", t + kDay, {"root@x"});
  Add("o1", "o1@x", "Re: Trip", t + 3 * kDay, {"gone@x"});
  Add("o2", "o2@x", "Re: Trip", t + 4 * kDay, {"gone@x", "o1@x"});
  // A loop: each names the other.
  Add("l1", "l1@x", "Loop", t + 5 * kDay, {"l2@x"});
  Add("l2", "l2@x", "Re: Loop", t + 6 * kDay, {"l1@x"});
  // The same Message-ID in another account is another conversation.
  Add("b1", "r1@x", "Re: Plan", t + kDay, {"root@x"}, "a2");
  // Subject fallback: a reply without headers, an unrelated mail of the same subject
  // long after, and an original that is no reply.
  Add("s1", "s1@x", "Lunch", t, {});
  Add("s2", "s2@x", "RE: lunch", t + kDay, {});
  Add("s3", "s3@x", "Re: Lunch", t + 200 * kDay, {});
  Add("n1", "n1@x", "Weekly report", t, {});
  Add("n2", "n2@x", "Weekly report", t + 7 * kDay, {});

  const std::pair<const char*, const char*> cases[] = {
      {"root", "root r1 r2"}, {"r2", "root r1 r2"}, {"o1", "o1 o2"}, {"l2", "l1 l2"},
      {"b1", "b1"},           {"s2", "s1 s2"},      {"s1", "s1 s2"}, {"s3", "s3"},
      {"n1", "n1"},           {"nosuch", ""},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(Thread(id), want) << id;

  // A binned message leaves the conversation; a purged one too, and its links go.
  ASSERT_TRUE(ApplyOps({{"msg_deleted", R"({"msg_uuid":"r1"})"}}, ++seq_).has_value());
  EXPECT_EQ(Thread("root"), "root r2");
  ASSERT_TRUE(ApplyOps({{"msg_purged", R"({"msg_uuid":"r2"})"}}, ++seq_).has_value());
  EXPECT_EQ(Thread("root"), "root");
}

TEST_F(ConversationTest, LinksOfTextIndexedEarlierAreReadOnce) {
  Add("a", "a@x", "Plan", 1000, {});
  // As after the upgrade: the text is indexed but its links were never read.
  {
    Conn c = db_->Acquire();
    ASSERT_TRUE(c.Run("UPDATE message_text_docs SET links = 0").has_value());
  }
  ASSERT_TRUE(ApplyOps({{"msg_added", Encode(MsgAddedPayload{.MsgUUID = "b",
                                                             .AccountUUID = "a1",
                                                             .RFC822MessageID = "b@x",
                                                             .Subject = "Other",
                                                             .SentAt = 2000,
                                                             .SizeCiphertext = 10})}},
                       ++seq_)
                  .has_value());
  VL_ASSERT_OK_AND_ASSIGN(auto todo, db_->MessagesWithoutText(ctx_, INT64_MAX, 10));
  ASSERT_EQ(todo.size(), 2u);
  VL_ASSERT_OK_AND_ASSIGN(bool again,
                          db_->IndexMessageText(ctx_, "a", {.Body = "changed", .References = {}}));
  EXPECT_TRUE(again);
  VL_ASSERT_OK_AND_ASSIGN(bool b,
                          db_->IndexMessageText(ctx_, "b", {.Body = "y", .References = {"a@x"}}));
  EXPECT_TRUE(b);
  EXPECT_EQ(Thread("a"), "a b");
  VL_ASSERT_OK_AND_ASSIGN(auto found, db_->Search(ctx_, "changed", 10, 0));
  EXPECT_TRUE(found.Messages.empty());  // the text itself was not indexed twice
  VL_ASSERT_OK_AND_ASSIGN(auto left, db_->MessagesWithoutText(ctx_, INT64_MAX, 10));
  EXPECT_TRUE(left.empty());
}

}  // namespace
}  // namespace vellumark::statedb
