#include "desktop/internal/statedb/search.h"

#include <random>

#include "base/testing.h"
#include "desktop/internal/changelog/payloads.h"
#include "desktop/internal/statedb/state_testing.h"

namespace vellumark::statedb {

using base::sqlite::Conn;
using base::sqlite::SQLiteError;
namespace {

using testutil::Op;

std::vector<std::string> UUIDs(const std::vector<MessageView>& v) {
  std::vector<std::string> out;
  for (const auto& m : v) out.push_back(m.UUID);
  return out;
}

constexpr int64_t kHuge = int64_t{1} << 40;

struct Plan {
  const char* name;
  SearchTuning tuning;
};

// Every path of SearchNewestFirst: the defaults, sorting the known matches, walking
// with the whole match set, windows of candidates (read as one range or split at
// gaps), windows that give up for the whole match set, and a walk that gives up for
// sorting.
const Plan kPlans[] = {
    {"defaults", {}},
    {"sort matches", {.walk_per_match = 0}},
    {"walk with whole set", {.walk_per_match = kHuge}},
    {"windows",
     {.count_cap = 2, .walk_per_match = kHuge, .first_window = 3, .window_match_budget = kHuge}},
    {"windows read in split ranges",
     {.count_cap = 2,
      .walk_per_match = kHuge,
      .first_window = 40,
      .window_match_budget = kHuge,
      .split_gap = 1,
      .split_share = kHuge}},
    {"windows, then whole set",
     {.count_cap = 2, .walk_per_match = kHuge, .first_window = 2, .window_match_budget = 6}},
    {"windows, then sorting",
     {.count_cap = 2, .walk_per_match = 1, .first_window = 2, .window_match_budget = 6}},
};

// A fixture made to trip an ordering or filtering fault: three accounts, dates from a
// small range (many ties, some missing), rowids in no relation to dates, messages
// binned (no full-text row), in a deleted folder (full-text row kept, not live),
// restored, and re-added with a new date (same rowid).
class SearchTest : public testutil::StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    std::mt19937 rng(7);
    auto chance = [&](int percent) { return static_cast<int>(rng() % 100) < percent; };
    std::vector<int> order(400);
    for (int i = 0; i < 400; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    std::vector<Op> ops;
    for (int i : order) ops.push_back(Message(i, chance, rng));
    for (int i = 0; i < 400; i += 9) {
      ops.push_back({"msg_deleted", R"({"msg_uuid":"m)" + std::to_string(i) + R"("})"});
    }
    for (int i = 0; i < 400; i += 27) {
      ops.push_back({"msg_restored", R"({"msg_uuid":"m)" + std::to_string(i) + R"("})"});
    }
    ops.push_back({"folder_deleted", R"({"tree":"mail","folder_uuid":"f3"})"});
    for (int i = 5; i < 400; i += 50) ops.push_back(Message(i, chance, rng));  // new dates
    ASSERT_TRUE(ApplyOps(ops, 1).has_value());
    // The fixture has what it should: ties, missing dates, non-live full-text rows.
    ASSERT_EQ(Dump("SELECT count(*) > 50 FROM messages m JOIN messages_fts f ON f.rowid = "
                   "m.rowid WHERE m.deleted_seq IS NOT NULL"),
              "1\n");
    ASSERT_EQ(Dump("SELECT count(*) > 20 FROM messages WHERE sent_at IS NULL"), "1\n");
  }

  template <typename Chance>
  Op Message(int i, Chance& chance, std::mt19937& rng) {
    std::string subject;
    for (auto [word, percent] :
         {std::pair{"alpha", 70}, {"beta", 40}, {"gamma", 10}, {"delta", 2}, {"Ștefan", 15}}) {
      if (chance(percent)) subject += std::string(word) + " ";
    }
    subject += "s" + std::to_string(i);
    int64_t sent_at = chance(8) ? 0 : 1000 + static_cast<int64_t>(rng() % 12);
    return {"msg_added",
            changelog::Encode(changelog::MsgAddedPayload{.MsgUUID = "m" + std::to_string(i),
                                                         .AccountUUID = "a" + std::to_string(i % 3),
                                                         .FolderUUID = "f" + std::to_string(i % 5),
                                                         .Subject = subject,
                                                         .Snippet = "snippet",
                                                         .SentAt = sent_at,
                                                         .SizeCiphertext = 1})};
  }

  // The answer worked out without the full-text index: live messages whose subject
  // holds every word, newest first, missing dates last, then in order of first apply.
  std::vector<std::string> Expected(Conn& c, const std::vector<std::string>& words, int64_t limit) {
    std::string sql = "SELECT msg_uuid FROM messages WHERE deleted_seq IS NULL";
    for (const auto& w : words) sql += " AND (' ' || subject || ' ') LIKE '% " + w + " %'";
    sql += " ORDER BY sent_at DESC, rowid LIMIT " + std::to_string(limit);
    std::vector<std::string> out;
    std::string rows = testutil::Dump(c, sql);
    for (size_t at = 0; at < rows.size();) {
      size_t nl = rows.find('\n', at);
      out.push_back(rows.substr(at, nl - at));
      at = nl + 1;
    }
    return out;
  }
};

TEST_F(SearchTest, EveryPlanGivesTheRowsOfSortingAllMatches) {
  struct Query {
    const char* text;
    std::vector<std::string> words;  // what the text matches, for the oracle
  };
  const Query queries[] = {
      {"alpha", {"alpha"}},
      {"alpha beta", {"alpha", "beta"}},
      {"beta gamma", {"beta", "gamma"}},
      {"subject:gamma", {"gamma"}},
      {"delta", {"delta"}},
      {"stefan ALPHA", {"Ștefan", "alpha"}},
      {"nothing", {"nothing"}},
  };
  Conn c = db_->Acquire();
  for (const Query& q : queries) {
    for (int64_t limit : {1, 7, 100, 1000}) {
      SCOPED_TRACE(std::string(q.text) + ", limit " + std::to_string(limit));
      std::vector<std::string> want = Expected(c, q.words, limit);
      if (std::string(q.text) == "alpha" && limit == 100) {
        ASSERT_EQ(want.size(), 100u);  // the limit cuts a long list
      }
      VL_ASSERT_OK_AND_ASSIGN(auto sorted, SearchBySorting(c, q.text, limit));
      EXPECT_EQ(UUIDs(sorted), want);
      for (const Plan& plan : kPlans) {
        SCOPED_TRACE(plan.name);
        VL_ASSERT_OK_AND_ASSIGN(auto got, SearchNewestFirst(ctx_, c, q.text, limit, plan.tuning));
        EXPECT_EQ(got, sorted);
      }
    }
  }
}

TEST_F(SearchTest, TiesKeepTheOrderOfTheEarlierPlainQuery) {
  // Before the date walk, the query was the join sorted by date alone; ties came out
  // in rowid order. The tiebreak is now explicit and must not have changed.
  Conn c = db_->Acquire();
  for (const char* q : {"alpha", "beta", "alpha beta"}) {
    std::string plain = testutil::Dump(
        c, std::string("SELECT m.msg_uuid FROM messages_fts f JOIN messages m ON m.rowid = "
                       "f.rowid WHERE messages_fts MATCH '") +
               q + "' AND m.deleted_seq IS NULL ORDER BY m.sent_at DESC LIMIT 1000");
    VL_ASSERT_OK_AND_ASSIGN(auto got, SearchNewestFirst(ctx_, c, q, 1000));
    std::string joined;
    for (const auto& id : UUIDs(got)) joined += id + "\n";
    EXPECT_EQ(joined, plain) << q;
  }
}

TEST_F(SearchTest, RejectedQueriesFailWithTheEnginesErrorOnEveryPlan) {
  Conn c = db_->Acquire();
  for (const char* bad : {"\"unbalanced", "AND", "nosuchcolumn:x", "(alpha", "alpha NEAR("}) {
    SCOPED_TRACE(bad);
    auto want = SearchBySorting(c, bad, 10);
    ASSERT_FALSE(want.has_value());
    for (const Plan& plan : kPlans) {
      SCOPED_TRACE(plan.name);
      auto got = SearchNewestFirst(ctx_, c, bad, 10, plan.tuning);
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), want.error().Text());
      EXPECT_NE(base::As<SQLiteError>(got.error()), nullptr);
    }
  }
  // No transaction is left open by a failed search.
  EXPECT_NE(sqlite3_get_autocommit(c.raw()), 0);
}

TEST_F(SearchTest, CancelledSearchStops) {
  base::Context ctx = ctx_.WithCancel();
  ctx.Cancel();
  EXPECT_THAT(db_->SearchMessages(ctx, "alpha", 10), base::testing::FailedWith(base::ErrCanceled));
  Conn c = db_->Acquire();
  EXPECT_THAT(SearchNewestFirst(ctx, c, "alpha", 10, kPlans[3].tuning),
              base::testing::FailedWith(base::ErrCanceled));
}

}  // namespace
}  // namespace vellumark::statedb
