// Search plans against a reference, and the rowids the text index shares with the
// message rows.
#include <algorithm>
#include <random>

#include "base/testing.h"
#include "desktop/internal/changelog/payloads.h"
#include "desktop/internal/statedb/state_testing.h"

namespace vellumark::statedb {

using base::sqlite::Text;
namespace {

using changelog::Encode;
using changelog::MsgAddedPayload;
using testutil::Op;

// No word is the start of another (bare words match as prefixes).
const char* const kWords[] = {"apple", "berry", "cherry", "damson",  "elder", "fig",
                              "grape", "hazel", "iris",   "juniper", "kiwi",  "lime"};

struct Msg {
  std::string id, account;
  int64_t sent_at = 0;  // 0: no date
  bool attachment = false, binned = false, purged = false;
  std::vector<std::string> subject, body;
};

class SearchPlans : public testutil::StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    std::mt19937 rng(34);
    std::vector<Op> ops = {
        {"account_added",
         R"({"account_uuid":"a1","display_name":"One","email":"one@example.org",)"
         R"("credential_uuid":"c1","credential_type":"imap_password","secret_ciphertext":"AQI="})"},
        {"account_added",
         R"({"account_uuid":"a2","display_name":"Two","email":"two@example.org",)"
         R"("credential_uuid":"c2","credential_type":"imap_password","secret_ciphertext":"AQI="})"},
    };
    // Word k appears in about 1/(k+1) of the messages: a few words in most of them,
    // the last few in a handful. Dates go up with the order of arrival, except for a
    // run of old mail imported late, repeated dates and a few without a date.
    for (int i = 0; i < 400; ++i) {
      Msg m;
      m.id = "m" + std::to_string(i);
      m.account = i % 3 == 0 ? "a2" : "a1";
      m.sent_at = 1'600'000'000 + int64_t{i} * 3600;
      if (i >= 250 && i < 320) m.sent_at = 1'500'000'000 + int64_t{i % 7} * 60;
      if (i % 41 == 0) m.sent_at = 0;
      m.attachment = rng() % 4 == 0;
      for (size_t k = 0; k < std::size(kWords); ++k) {
        if (rng() % (k + 1) != 0) continue;
        (rng() % 5 == 0 ? m.subject : m.body).push_back(kWords[k]);
      }
      msgs_.push_back(m);
    }
    for (const Msg& m : msgs_) {
      std::string subject;
      for (const std::string& w : m.subject) subject += w + " ";
      ops.push_back({"msg_added", Encode(MsgAddedPayload{.MsgUUID = m.id,
                                                         .AccountUUID = m.account,
                                                         .Subject = subject + "note",
                                                         .Sender = "s@example.org",
                                                         .SentAt = m.sent_at,
                                                         .SizeCiphertext = 100,
                                                         .HasAttachment = m.attachment})});
    }
    for (size_t i = 0; i < msgs_.size(); i += 13) {
      msgs_[i].binned = true;
      ops.push_back({"msg_deleted", R"({"msg_uuid":")" + msgs_[i].id + R"("})"});
    }
    for (size_t i = 5; i < msgs_.size(); i += 29) {
      msgs_[i].purged = true;
      ops.push_back({"msg_purged", R"({"msg_uuid":")" + msgs_[i].id + R"("})"});
    }
    ASSERT_TRUE(ApplyOps(ops, 1).has_value());
    std::vector<std::pair<std::string, MessageText>> texts;
    for (size_t i = 0; i < msgs_.size(); ++i) {
      const Msg& m = msgs_[i];
      std::string body;
      for (const std::string& w : m.body) body += w + " ";
      // Every even message has a word of its own starting "qq": more words start so
      // than a search names one by one.
      if (i % 2 == 0) {
        const std::string w = "qq" + std::string(1, char('a' + i % 26)) + std::to_string(i);
        body += w + " " + w + "x ";
      }
      texts.emplace_back(m.id, MessageText{.Body = body + "text"});
    }
    ASSERT_TRUE(db_->IndexMessageTexts(ctx_, texts).has_value());
  }

  static bool Has(const Msg& m, const std::string& w) {
    return std::count(m.subject.begin(), m.subject.end(), w) > 0 ||
           std::count(m.body.begin(), m.body.end(), w) > 0;
  }

  // The ids a search must give, in order: live messages that have every `with` word,
  // none of the `without` words and pass `keep`, newest first, a missing date last,
  // ties in the order of arrival.
  template <typename Keep>
  std::vector<std::string> Reference(const std::vector<std::string>& with,
                                     const std::vector<std::string>& without, Keep keep) {
    std::vector<size_t> found;
    for (size_t i = 0; i < msgs_.size(); ++i) {
      const Msg& m = msgs_[i];
      if (m.binned || m.purged || !keep(m)) continue;
      if (!std::all_of(with.begin(), with.end(), [&](const auto& w) { return Has(m, w); }))
        continue;
      if (std::any_of(without.begin(), without.end(), [&](const auto& w) { return Has(m, w); }))
        continue;
      found.push_back(i);
    }
    std::stable_sort(found.begin(), found.end(), [&](size_t a, size_t b) {
      const Msg &x = msgs_[a], &y = msgs_[b];
      if ((x.sent_at != 0) != (y.sent_at != 0)) return x.sent_at != 0;
      return x.sent_at > y.sent_at;
    });
    std::vector<std::string> ids;
    for (size_t i : found) ids.push_back(msgs_[i].id);
    return ids;
  }

  std::vector<Msg> msgs_;
};

TEST_F(SearchPlans, EveryPlanGivesTheReferencePagesAndTotals) {
  auto any = [](const Msg&) { return true; };
  struct Case {
    std::string query;
    std::vector<std::string> ref;
  };
  const std::vector<Case> cases = {
      {"apple", Reference({"apple"}, {}, any)},  // in nearly every message
      {"cherry", Reference({"cherry"}, {}, any)},
      {"kiwi", Reference({"kiwi"}, {}, any)},
      {"lime", Reference({"lime"}, {}, any)},  // a handful
      {"berry damson", Reference({"berry", "damson"}, {}, any)},
      {"apple lime", Reference({"apple", "lime"}, {}, any)},
      {"apple -berry", Reference({"apple"}, {"berry"}, any)},
      {"berry -apple", Reference({"berry"}, {"apple"}, any)},
      {"-apple", Reference({}, {"apple"}, any)},
      {"app", Reference({"apple"}, {}, any)},  // prefix
      {"note", Reference({}, {}, any)},        // every message, from its subject
      {"berry has:attachment", Reference({"berry"}, {}, [](const Msg& m) { return m.attachment; })},
      {"has:attachment", Reference({}, {}, [](const Msg& m) { return m.attachment; })},
      {"apple -qq",
       Reference({"apple"}, {}, [](const Msg& m) { return std::stoi(m.id.substr(1)) % 2 == 1; })},
      {"berry qq",
       Reference({"berry"}, {}, [](const Msg& m) { return std::stoi(m.id.substr(1)) % 2 == 0; })},
      {"apple account:two",
       Reference({"apple"}, {}, [](const Msg& m) { return m.account == "a2"; })},
      {"fig before:2010-01-01",
       Reference({"fig"}, {},
                 [](const Msg& m) { return m.sent_at != 0 && m.sent_at < 1262304000; })},
  };
  // A cap below most match counts walks dates; the default reads every match.
  for (int64_t cap : {int64_t{8}, int64_t{60}, kSearchTotalCap}) {
    db_->SetSearchTotalCap(cap);
    for (const Case& c : cases) {
      const int64_t ref_total = static_cast<int64_t>(c.ref.size());
      for (int64_t offset : {int64_t{0}, int64_t{7}, int64_t{95}, ref_total - 3}) {
        if (offset < 0) continue;
        SCOPED_TRACE(c.query + " cap " + std::to_string(cap) + " offset " + std::to_string(offset));
        VL_ASSERT_OK_AND_ASSIGN(auto page, db_->Search(ctx_, c.query, 10, offset));
        std::vector<std::string> got, want;
        for (const auto& m : page.Messages) got.push_back(m.UUID);
        for (int64_t i = offset; i < std::min(ref_total, offset + 10); ++i)
          want.push_back(c.ref[i]);
        EXPECT_EQ(got, want);
        if (page.TotalCapped) {
          EXPECT_GT(ref_total, cap);
          EXPECT_GE(page.Total, cap);
          EXPECT_LE(page.Total, ref_total);
        } else {
          EXPECT_EQ(page.Total, ref_total);
        }
        if (cap == kSearchTotalCap) {
          EXPECT_FALSE(page.TotalCapped);
        }
      }
    }
  }
}

TEST_F(SearchPlans, AFrequentWordReportsAtLeastTheCap) {
  db_->SetSearchTotalCap(50);
  VL_ASSERT_OK_AND_ASSIGN(auto page, db_->Search(ctx_, "apple", 5, 0));
  EXPECT_TRUE(page.TotalCapped);
  EXPECT_EQ(page.Total, 50);
  VL_ASSERT_OK_AND_ASSIGN(auto rare, db_->Search(ctx_, "lime", 5, 0));
  EXPECT_FALSE(rare.TotalCapped);
}

class SharedRowids : public testutil::StateTest {
 protected:
  Op Added(const std::string& id, int64_t sent_at) {
    return {"msg_added", Encode(MsgAddedPayload{.MsgUUID = id,
                                                .AccountUUID = "a1",
                                                .Subject = "s",
                                                .SentAt = sent_at,
                                                .SizeCiphertext = 10})};
  }
  std::string Find(std::string_view q) {
    auto r = db_->Search(ctx_, q, 100, 0);
    if (!r) return "error: " + r.error().Text();
    std::string out;
    for (const auto& m : r->Messages) out += (out.empty() ? "" : " ") + m.UUID;
    return out;
  }
  void Index(const std::string& id, const std::string& body) {
    VL_ASSERT_OK_AND_ASSIGN(bool added, db_->IndexMessageText(ctx_, id, {.Body = body}));
    EXPECT_TRUE(added) << id;
  }
};

TEST_F(SharedRowids, ANewMessageNeverTakesOverAPurgedOnesText) {
  ASSERT_TRUE(ApplyOps({Added("a", 100), Added("b", 200)}, 1).has_value());
  Index("a", "walrus");
  Index("b", "zebra");
  // The newest row goes; the next message would be given its rowid by default.
  ASSERT_TRUE(ApplyOps({{"msg_purged", R"({"msg_uuid":"b"})"}, Added("c", 300)}, 3).has_value());
  Index("c", "yak");
  EXPECT_EQ(Find("zebra"), "");
  EXPECT_EQ(Find("yak"), "c");
  // Text noted before its record arrives waits for the row, whichever rowid it gets.
  Index("d", "okapi");
  EXPECT_EQ(Find("okapi"), "");
  ASSERT_TRUE(ApplyOps({{"msg_purged", R"({"msg_uuid":"c"})"}, Added("d", 400)}, 5).has_value());
  EXPECT_EQ(Find("okapi"), "d");
  EXPECT_EQ(Find("yak"), "");
  EXPECT_EQ(Find("walrus"), "a");
}

TEST_F(SharedRowids, ASnapshotLoadKeepsTheTextIndexUsable) {
  ASSERT_TRUE(ApplyOps({Added("a", 100), Added("b", 200), Added("c", 300)}, 1).has_value());
  Index("a", "walrus");
  Index("b", "zebra");
  Index("c", "yak");
  Index("e", "okapi");  // its record comes with the image
  // An image without b and with e, built on another device.
  testutil::TempDir other_dir;
  VL_ASSERT_OK_AND_ASSIGN(auto other, DB::Open(other_dir.Path("state.db")));
  std::vector<changelog::Decoded> recs;
  const std::vector<Op> ops = {Added("e", 50), Added("c", 300), Added("a", 100)};
  for (size_t i = 0; i < ops.size(); ++i) recs.push_back(testutil::Record(1 + i, ops[i]));
  VL_ASSERT_OK(other->Apply(ctx_, recs, changelog::Cursor{3, base::Bytes(32, 3)}));
  VL_ASSERT_OK_AND_ASSIGN(auto image, other->SnapshotImage(ctx_));
  VL_ASSERT_OK(db_->LoadSnapshot(ctx_, image.first, 3, base::Bytes(32, 3)));
  EXPECT_EQ(Find("walrus"), "a");
  EXPECT_EQ(Find("yak"), "c");
  EXPECT_EQ(Find("zebra"), "");
  EXPECT_EQ(Find("okapi"), "e");
  ASSERT_TRUE(ApplyOps({Added("f", 400)}, 4).has_value());
  Index("f", "quokka");
  EXPECT_EQ(Find("quokka"), "f");
  EXPECT_EQ(Find("zebra"), "");
  VL_ASSERT_OK_AND_ASSIGN(auto todo, db_->MessagesWithoutText(ctx_, INT64_MAX, 10));
  EXPECT_TRUE(todo.empty());
}

}  // namespace
}  // namespace vellumark::statedb
