/*
 * Checks the retention queries against a small mailbox built by applying change-log operations, so
 * the rows come from the same apply step as synced data. The helpers build single operations, and
 * the fixture applies a fixed set of folders, messages, deletions and restores before each test.
 * The tests then compare rule selection, row contents, samples, stored rules, grace period, expiry
 * and audit entries with exact lists. Those lists depend on the fixture's dates and on the order
 * of its operations, so a change there can alter several expectations.
 */
#include "desktop/internal/statedb/retention.h"

#include "base/testing.h"
#include "desktop/internal/changelog/payloads.h"
#include "desktop/internal/statedb/state_testing.h"

namespace vellumark::statedb {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testutil::Op;

// A fixed time instead of the clock, so ages and cutoffs come out the same on each run.
constexpr int64_t kNow = 1'800'000'000;
// Defined again because the constant in retention.cpp is local to that file.
constexpr int64_t kDay = 86400;

// The key serves as the folder's UUID, which is what Msg refers to, so name and key can differ, as
// with "Stiri".
Op Folder(const std::string& key, const std::string& name) {
  return {"folder_created",
          changelog::Encode(changelog::FolderCreatedPayload{
              .Tree = "mail", .FolderUUID = key, .Name = name, .AccountUUID = "a1"})};
}

// The default size of 100 is what the expected candidates and binned messages show as Size.
Op Msg(const std::string& uuid, const std::string& folder, int64_t sent_at,
       const std::string& sender, int64_t size = 100) {
  return {"msg_added", changelog::Encode(changelog::MsgAddedPayload{.MsgUUID = uuid,
                                                                    .AccountUUID = "a1",
                                                                    .FolderUUID = folder,
                                                                    .Subject = "subject " + uuid,
                                                                    .Sender = sender,
                                                                    .SentAt = sent_at,
                                                                    .SizeCiphertext = size})};
}

// Without a rule this is a deletion by hand, which ExpiredBinnedMessages must not return.
Op Deleted(const std::string& uuid, const std::string& rule = "", int64_t binned_at = 0) {
  return {"msg_deleted", changelog::Encode(changelog::MsgDeletedPayload{
                             .MsgUUID = uuid, .RuleID = rule, .BinnedAt = binned_at})};
}

// A restore uses the deletion payload with only the message id set.
Op Restored(const std::string& uuid) {
  return {"msg_restored", changelog::Encode(changelog::MsgDeletedPayload{.MsgUUID = uuid})};
}

class RetentionQueryTest : public testutil::StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    // Operations are numbered from 1: folders take 1 to 5 with the deletion of "Old", and m01 to
    // m10 take 6 to 15. CandidateRowsAndSample expects 15 for m10, so an operation added before it
    // shifts that number.
    VL_ASSERT_OK(ApplyOps(
        {
            Folder("INBOX", "INBOX"),
            Folder("Newsletters", "Newsletters"),
            Folder("Stiri", "ȘTIRI"),
            Folder("Old", "Old"),
            {"folder_deleted", changelog::Encode(changelog::FolderDeletedPayload{
                                   .Tree = "mail", .FolderUUID = "Old"})},
            Msg("m01", "INBOX", kNow - 100 * kDay, "Ana <Ana@Example.COM>"),
            Msg("m02", "Newsletters", kNow - 10 * kDay, "news@Shop.example"),
            Msg("m03", "INBOX", 0, "ana@example.com"),               // no usable date
            Msg("m04", "gone", kNow - 400 * kDay, "bob@other.org"),  // no folder row
            Msg("m05", "Old", kNow - 50 * kDay, "bob@other.org"),
            Msg("m06", "Stiri", kNow - 200 * kDay, "x@news.ro"),
            Msg("m07", "INBOX", kNow - 300 * kDay, "eve@example.com"),   // binned by hand
            Msg("m08", "INBOX", kNow - 300 * kDay, "eve@example.com"),   // restored from a rule
            Msg("m09", "INBOX", kNow - 60 * kDay, "carol@example.com"),  // restored by hand
            Msg("m10", "INBOX", -5, "dan@example.com"),                  // a date before 1970
            Deleted("m07"),
            Deleted("m08", "r1", kNow - 5 * kDay),
            Restored("m08"),
            Deleted("m09"),
            Restored("m09"),
        },
        1));
  }

  std::vector<std::string> Match(const RetentionRule& rule) {
    auto got = RetentionMatches(*db_, ctx_, rule, RetentionAgeCutoff(rule, kNow));
    // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
    // function that returns one.
    EXPECT_TRUE(got.has_value()) << got.error().Text();
    std::vector<std::string> ids;
    if (got) {
      for (const auto& c : *got) ids.push_back(c.MsgUUID);
    }
    return ids;
  }
};

// For the 30-day case the ages in days are m04 400, m06 200, m01 100, m09 60 and m05 50, which is
// also the expected order, oldest first. m02 is only 10 days old, m03 and m10 have no positive
// date, m07 is deleted and m08 is exempt after its restore from a rule.
TEST_F(RetentionQueryTest, RulesSelectByAgeSenderAndFolder) {
  struct Case {
    const char* name;
    RetentionRule rule;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"older than 30 days; undated and restored-from-rule mail stays",
       {.MaxAgeDays = 30},
       {"m04", "m06", "m01", "m09", "m05"}},
      {"domain in capitals",
       {.SenderKind = "domain", .SenderValue = "EXAMPLE.COM"},
       {"m10", "m03", "m01", "m09"}},
      {"domain with spaces matches nothing",
       {.SenderKind = "domain", .SenderValue = " example.com "},
       {}},
      {"address", {.SenderKind = "address", .SenderValue = "Ana@Example.com"}, {"m03", "m01"}},
      {"folder in another case, any age", {.Folders = {"inbox"}}, {"m10", "m03", "m01", "m09"}},
      {"folder with a non-ASCII capital", {.Folders = {"știri"}}, {"m06"}},
      {"a deleted folder keeps its name", {.Folders = {"OLD"}}, {"m05"}},
      {"messages without a folder row have the empty name", {.Folders = {""}}, {"m04"}},
      {"age and folder", {.MaxAgeDays = 30, .Folders = {"INBOX", "Newsletters"}}, {"m01", "m09"}},
      {"age and sender",
       {.MaxAgeDays = 30, .SenderKind = "address", .SenderValue = "bob@other.org"},
       {"m04", "m05"}},
      {"no condition selects nothing", {}, {}},
      {"a sender kind without a value selects nothing", {.SenderKind = "domain"}, {}},
  };
  for (const auto& c : cases) {
    // The order is compared too, not just which ids are present.
    EXPECT_THAT(Match(c.rule), ElementsAreArray(c.want)) << c.name;
  }
}

TEST_F(RetentionQueryTest, CandidateRowsAndSample) {
  RetentionRule rule{.Folders = {"inbox"}};
  // Cutoff 0 sets no age condition, so m10 and m03 are selected in spite of their dates.
  auto got = RetentionMatches(*db_, ctx_, rule, 0);
  VL_ASSERT_OK(got);
  ASSERT_EQ(got->size(), 4u);
  // m10 comes first because its sent time of -5 sorts before the 0 of m03.
  EXPECT_EQ((*got)[0], (RetentionCandidate{"m10", "a1", "INBOX", -5, 15, 100}));

  auto sample = RetentionSample(*db_, ctx_, rule, 0, 2);
  VL_ASSERT_OK(sample);
  // Of the four matches, newest first, the limit of 2 keeps m09 and m01 and drops m03 and m10.
  EXPECT_THAT(
      *sample,
      ElementsAre(
          RetentionSampleRow{"carol@example.com", "subject m09", kNow - 60 * kDay, "INBOX"},
          RetentionSampleRow{"Ana <Ana@Example.COM>", "subject m01", kNow - 100 * kDay, "INBOX"}));
}

TEST_F(RetentionQueryTest, RulesGraceExpiryAndAudit) {
  auto rules = ListRetentionRules(*db_, ctx_);
  VL_ASSERT_OK(rules);
  EXPECT_THAT(*rules, IsEmpty());
  // Nothing has set a grace period yet, so this is the default.
  EXPECT_EQ(*RetentionGraceDays(*db_, ctx_), 30);

  // This rule and the next share a name, so only the id can order them. The third has the lowest
  // id but the name "z", which shows that the name is compared first.
  changelog::RetentionRulePayload b{
      .RuleID = "r-b", .Name = "same", .Enabled = true, .MaxAgeDays = 3};
  changelog::RetentionRulePayload a = b;
  a.RuleID = "r-a";
  changelog::RetentionRulePayload z{
      .RuleID = "r-0", .Name = "z", .Folders = std::vector<std::string>{"x"}};
  // Numbering starts at 100, above the 20 operations of the fixture.
  VL_ASSERT_OK(ApplyOps({{"retention_rule_set", changelog::Encode(b)},
                         {"retention_rule_set", changelog::Encode(a)},
                         {"retention_rule_set", changelog::Encode(z)},
                         {"retention_config_set",
                          changelog::Encode(changelog::RetentionConfigPayload{.GraceDays = 0})},
                         Deleted("m01", "r-a", kNow - 10),
                         Deleted("m02", "r-b", kNow - 20),
                         Deleted("m03", "r-a", kNow),
                         Deleted("m04")},
                        100));
  rules = ListRetentionRules(*db_, ctx_);
  VL_ASSERT_OK(rules);
  ASSERT_EQ(rules->size(), 3u);
  EXPECT_EQ((*rules)[0].RuleID, "r-a");
  EXPECT_EQ((*rules)[1].RuleID, "r-b");
  EXPECT_EQ((*rules)[2].Folders, std::vector<std::string>{"x"});
  EXPECT_THAT((*rules)[0].Folders, IsEmpty());  // stored null
  // A stored 0 must come back as 0, not as the default of 30.
  EXPECT_EQ(*RetentionGraceDays(*db_, ctx_), 0);

  // Only rule-binned mail expires, oldest bin first.
  auto expired = ExpiredBinnedMessages(*db_, ctx_, kNow);
  VL_ASSERT_OK(expired);
  // m02 was binned at kNow - 20 and m01 at kNow - 10, hence the order. m03 was binned exactly at
  // the cutoff and stays out, as do m04 and m07, which no rule binned.
  EXPECT_THAT(*expired,
              ElementsAre(BinnedMessage{"m02", "r-b", 100}, BinnedMessage{"m01", "r-a", 100}));

  // Two entries share the time 60 to test the tie, and 1 << 40 bytes checks that counts beyond 32
  // bits survive storage.
  for (const auto& e :
       {RetentionAuditEntry{"r1", "one", 1, 10, 50}, RetentionAuditEntry{"r2", "two", 2, 20, 60},
        RetentionAuditEntry{"r3", "", 3, int64_t{1} << 40, 60}}) {
    VL_ASSERT_OK(InsertRetentionAudit(*db_, ctx_, e));
  }
  auto audit = RetentionAudit(*db_, ctx_, 2);
  VL_ASSERT_OK(audit);
  // r3 precedes r2 at the same time because it was inserted later; the limit of 2 leaves out r1.
  EXPECT_THAT(*audit, ElementsAre(RetentionAuditEntry{"r3", "", 3, int64_t{1} << 40, 60},
                                  RetentionAuditEntry{"r2", "two", 2, 20, 60}));
}

}  // namespace
}  // namespace vellumark::statedb
