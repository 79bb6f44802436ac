/*
 * Tests purge planning over a state database filled with change-log records, and the parts of
 * Purger that need no database. The plan test checks the rows the query returns before the plan
 * made from them, so a wrong total can be traced to the query or to the eligibility rule. Its
 * clock is fixed at kNow, which keeps every age exact whenever the tests run.
 */
#include "desktop/internal/purge/purge.h"

#include "base/testing.h"
#include "desktop/internal/changelog/payloads.h"
#include "desktop/internal/statedb/state_testing.h"

namespace vellumark::purge {
namespace {

using statedb::testutil::Op;
using namespace std::chrono_literals;

constexpr int64_t kDay = 86400;
constexpr int64_t kNow = 1'800'000'000;

TimePoint At(int64_t unix) { return TimePoint(std::chrono::seconds(unix)); }

// The folder given here comes back as the candidate's Mailbox and the size as its SizeBytes, so
// both feed the per-mailbox totals checked below.
Op Added(std::string id, std::string folder, int64_t sent_at, int64_t size) {
  changelog::MsgAddedPayload p;
  p.MsgUUID = std::move(id);
  p.AccountUUID = "acct-1";
  p.FolderUUID = std::move(folder);
  p.SentAt = sent_at;
  p.SizeCiphertext = size;
  return Op{std::string(changelog::op::kMsgAdded), changelog::Encode(p)};
}

class PlanTest : public statedb::testutil::StateTest {};

// The plan over the real state database: which rows are candidates, which of them are
// eligible, and the per-mailbox counts and bytes.
TEST_F(PlanTest, SelectsOldDurableLiveMail) {
  changelog::MsgDeletedPayload del;
  del.MsgUUID = "m-binned";
  // Four of these must not become candidates: m-recent is too young, m-nodate and m-zero are not
  // after the epoch, and m-binned is old enough but deleted by the last record.
  VL_ASSERT_OK(ApplyOps(
      {
          Added("m-inbox-b", "INBOX", kNow - 100 * kDay, 1000),
          Added("m-inbox-a", "INBOX", kNow - 100 * kDay, 2000),  // same age: id order
          Added("m-sent", "Sent", kNow - 200 * kDay, 300),
          Added("m-nofolder", "", kNow - 95 * kDay, 50),
          Added("m-recent", "INBOX", kNow - 10 * kDay, 7),
          Added("m-nodate", "INBOX", -62135596800, 7),
          Added("m-zero", "INBOX", 0, 7),
          Added("m-binned", "INBOX", kNow - 300 * kDay, 7),
          Op{std::string(changelog::op::kMsgDeleted), changelog::Encode(del)},
      },
      1));
  // A row no applied record stands behind.
  {
    // Written directly because applied records leave a sequence above 0, and this row needs 0. The
    // inner block releases the connection before the queries below.
    base::sqlite::Conn c = db_->Acquire();
    VL_ASSERT_OK(c.Run(
        "INSERT INTO messages (msg_uuid, account_uuid, folder_uuid, sent_at, size_ciphertext, "
        "last_modified_seq) VALUES ('m-unapplied', 'acct-1', 'INBOX', ?, 99, 0)",
        {base::sqlite::Int(kNow - 400 * kDay)}));
  }

  auto rows = db_->PurgeCandidates(ctx_, kNow - 90 * kDay);
  VL_ASSERT_OK(rows);
  std::vector<std::string> ids;
  for (const auto& r : *rows) ids.push_back(r.MsgUUID);
  // Ages run 400, 200, 100, 100 and 95 days. The unapplied row is in the list, since the query
  // does not filter on the sequence; leaving it out is up to Eligible.
  EXPECT_EQ(ids, (std::vector<std::string>{"m-unapplied", "m-sent", "m-inbox-a", "m-inbox-b",
                                           "m-nofolder"}));

  auto source = StoreSource(db_.get());
  Options o;
  o.OlderThan = 90 * 24h;
  auto p = Purger::New(source.get(), nullptr, o, {WithClock([] { return At(kNow); })});
  VL_ASSERT_OK(p);
  EXPECT_EQ((*p)->Cutoff(), At(kNow - 90 * kDay));
  auto plan = (*p)->Plan(ctx_);
  VL_ASSERT_OK(plan);
  EXPECT_EQ(plan->Count, 4);
  EXPECT_EQ(plan->NotEligible, 1);  // the unapplied row
  // 300 + 2000 + 1000 + 50; the 99 bytes of the unapplied row are not counted.
  EXPECT_EQ(plan->FreedBytes, 3350);
  EXPECT_EQ(plan->ByMailbox, (std::map<std::string, int64_t>{{"", 1}, {"INBOX", 2}, {"Sent", 1}}));
  EXPECT_EQ(plan->BytesByMailbox,
            (std::map<std::string, int64_t>{{"", 50}, {"INBOX", 3000}, {"Sent", 300}}));
  ASSERT_EQ(plan->Eligible.size(), 4u);
  EXPECT_EQ(plan->Eligible[0].MsgUUID, "m-sent");
  EXPECT_EQ(plan->Eligible[0].SentAt, At(kNow - 200 * kDay));
  // m-sent was the third record applied, with numbering from 1.
  EXPECT_EQ(plan->Eligible[0].DurablySeq, 3u);
  EXPECT_EQ(plan->Eligible[0].AccountUUID, "acct-1");
  EXPECT_EQ(plan->Eligible[0].ProviderUID, 0u);
}

TEST_F(PlanTest, SettingsDefaultAndApplied) {
  auto s = db_->PurgeConfig(ctx_);
  VL_ASSERT_OK(s);
  // With no setting applied, the stored age equals kDefaultOlderThanDays.
  EXPECT_EQ(*s, (statedb::PurgeSettings{false, 90}));
  changelog::PurgeConfigPayload p;
  p.Enabled = true;
  p.OlderThanDays = 30;
  VL_ASSERT_OK(
      ApplyOps({Op{std::string(changelog::op::kPurgeConfigSet), changelog::Encode(p)}}, 1));
  s = db_->PurgeConfig(ctx_);
  VL_ASSERT_OK(s);
  EXPECT_EQ(*s, (statedb::PurgeSettings{true, 30}));
}

// Fails every listing, so that the test sees how Plan wraps a source's error.
class FailingSource final : public CandidateSource {
 public:
  base::Result<std::vector<Candidate>> PurgeCandidates(const base::Context&, TimePoint) override {
    return base::Fail(base::Error::New("disk gone"));
  }
};

TEST(Purger, ErrorsAndDefaults) {
  EXPECT_THAT(base::testing::ErrorText(Purger::New(nullptr, nullptr, Options{})),
              "purge: candidate source is null");
  FailingSource src;
  auto p = Purger::New(&src, nullptr, Options{});
  VL_ASSERT_OK(p);
  EXPECT_EQ((*p)->options().OlderThan, 90 * 24h);
  EXPECT_FALSE((*p)->options().Enabled);
  auto plan = (*p)->Plan(base::Context::Background());
  EXPECT_EQ(base::testing::ErrorText(plan), "purge: list candidates: disk gone");
}

TEST(Purger, EffectiveDaysAndCutoff) {
  struct Case {
    // A zero or negative value counts as not set: 0/30 falls through to the stored 30, and -3/-1
    // to the default 90. In 7/30 the request wins.
    int64_t requested, stored, want;
  } cases[] = {
      {0, 30, 30}, {0, 0, 90}, {-3, -1, 90}, {7, 30, 7}, {365, 0, 365},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EffectiveDays(c.requested, c.stored), c.want) << c.requested << "/" << c.stored;
  }
  EXPECT_EQ(CutoffFor(At(kNow), 2), At(kNow - 2 * kDay));
  // An absurd age selects nothing instead of wrapping around.
  EXPECT_LT(CutoffFor(At(kNow), INT64_MAX), At(0));
}

}  // namespace
}  // namespace vellumark::purge
