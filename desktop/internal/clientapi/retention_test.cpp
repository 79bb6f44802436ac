// Retention rules end to end: a real archive server on loopback, real state databases,
// messages pushed through the session's engine, the routes and the sweep.
#include "desktop/internal/retention/retention.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include <sys/stat.h>
#include <zip.h>

#include "base/bytes.h"
#include "base/testing.h"
#include "desktop/internal/changelog/payloads.h"
#include "desktop/internal/clientapi/env_testing.h"
#include "desktop/internal/clientapi/mail.h"
#include "desktop/internal/statedb/sql_testing.h"
#include "desktop/internal/sync/engine.h"

namespace vellumark::clientapi {
namespace {

using namespace testenv;
namespace fs = std::filesystem;
const base::Context kCtx = base::Context::Background();
// Message times, rule ages and the grace period all meet in seconds, so day counts are multiplied
// by this before they touch the clock.
constexpr int64_t kDay = 86400;

// Points HOME at a temporary folder for one test, so exports land in its Downloads.
class ScopedHome {
 public:
  // The old value is copied into a string before setenv, because the pointer from getenv may not
  // survive a change of the variable. The optional keeps an unset HOME apart from an empty one, so
  // the destructor can put back exactly what was there.
  ScopedHome() : dir_(TempDir()) {
    const char* v = std::getenv("HOME");
    if (v) saved_ = v;
    fs::create_directories(dir_ + "/Downloads");
    setenv("HOME", dir_.c_str(), 1);
  }
  ~ScopedHome() {
    if (saved_) {
      setenv("HOME", saved_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
    // The folder goes last, once HOME no longer points into it.
    fs::remove_all(dir_);
  }
  std::string Downloads() const { return dir_ + "/Downloads"; }
  std::string Dir() const { return dir_; }

 private:
  std::string dir_;
  std::optional<std::string> saved_;
};

// The injected clock of a service: starts at the real time and moves when told.
struct Clock {
  // Unix seconds. Atomic, so a read from another thread stays well defined while the test moves
  // the time.
  std::atomic<int64_t> now{static_cast<int64_t>(time(nullptr))};
  std::function<int64_t()> Func() {
    // The function holds a pointer to this Clock, which must therefore outlive every service that
    // was given it.
    return [this] { return now.load(); };
  }
};

// The text depends on the id alone, so a test can rebuild the exact bytes and size later instead
// of storing them. It is 64 fixed bytes plus the id three times: Raw("m1") has 70 bytes.
std::string Raw(const std::string& id) {
  return "From: someone\r\nSubject: message " + id + "\r\nMessage-ID: <" + id +
         "@x>\r\n\r\nBody of " + id + "\r\n";
}

// Pushes a message from `sender` sent `age_days` ago (by the clock) and applies it.
void Archive(Device& d, const std::string& id, const std::string& sender, int64_t sent_at,
             const std::string& folder = "INBOX") {
  auto engine = d.svc->engine();
  // A failed ASSERT returns from this helper only; the test that called it carries on.
  ASSERT_TRUE(engine);
  std::string raw = Raw(id);
  // The record gives the raw length as its size, which is why byte totals in the previews and
  // audits can be compared with Raw(id).size(). The sent time is an absolute one in seconds;
  // callers subtract days from the clock themselves.
  changelog::MsgAddedPayload p{.MsgUUID = id,
                               .AccountUUID = "acc-1",
                               .FolderUUID = folder,
                               .Subject = "message " + id,
                               .Sender = sender,
                               .SentAt = sent_at,
                               .SizeCiphertext = static_cast<int64_t>(raw.size())};
  sync::Message m{id, base::ToBytes(raw), base::ToBytes(changelog::Encode(p))};
  VL_ASSERT_OK(engine->PushMessage(kCtx, m));
  // The local database learns of the message only when the record is applied, and tests query that
  // database straight after this call.
  VL_ASSERT_OK(engine->PullAndApply(kCtx));
}

base::Json Rule(const std::string& id, const std::string& name, base::Json extra) {
  base::Json r = {{"rule_id", id}, {"name", name}, {"enabled", true}};
  // Extras are merged last and win over the defaults, so passing {"enabled", false} yields a
  // disabled rule.
  for (auto& [k, v] : extra.items()) r[k] = v;
  return r;
}

// msg_uuid, deleted, rule, bin time and exemption of every message row.
std::string Bin(Device& d) {
  base::sqlite::Conn c = d.db->Acquire();
  // The sequence number is reduced to a flag and the rows are sorted by id, so two dumps can be
  // compared as plain strings. A message that was never binned reads "t4|0|NULL|NULL|0".
  return statedb::testutil::Dump(
      c,
      "SELECT msg_uuid, deleted_seq IS NOT NULL, rule_id, binned_at, retention_exempt "
      "FROM messages ORDER BY msg_uuid");
}

// Asks the server through the device's client and not the local database, so it can tell a purged
// record from a deleted object. Any failed fetch counts as absent.
bool HasObject(Device& d, const std::string& id) {
  ClientFetcher f(d.client.get());
  return f.GetObject(kCtx, id).has_value();
}

class Retention : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(server_.URL().empty());
    d_ = NewDevice(Device::Secrets::Memory);
    d_->Post("/onboard", {{"Email", Email()}, {"Password", "pw"}});
    // The retention routes answer 401 while the archive is locked, so no test can go on without
    // this state.
    ASSERT_EQ(d_->State(), "unlocked");
  }
  std::unique_ptr<Device> NewDevice(Device::Secrets secrets) {
    ServiceConfig base;
    // All devices made here share one clock, so a single step moves time for each of them.
    base.Now = clock_.Func();
    return std::make_unique<Device>(server_.URL(), secrets, base);
  }
  void Sweep(Device& d) { VL_ASSERT_OK(d.svc->SweepRetention(kCtx)); }

  // Members are destroyed in reverse order: the device goes first, while its clock, its server and
  // the temporary HOME still exist. Keep d_ last.
  ScopedHome home_;
  ServerProcess server_;
  Clock clock_;
  std::unique_ptr<Device> d_;
};

TEST_F(Retention, RoutesNeedAnUnlockedArchive) {
  Device fresh(server_.URL(), Device::Secrets::Memory);
  for (const char* route :
       {"/retentionRules", "/setRetentionRule", "/deleteRetentionRule", "/setRetentionConfig",
        "/retentionPreview", "/retentionAudit", "/exportMatches"}) {
    // The body is empty, with no id and no condition, so getting 401 and not a validation error
    // shows that the lock is checked first.
    EXPECT_EQ(fresh.Post(route, base::Json::object(), 401),
              (base::Json{{"error", "archive is locked"}}))
        << route;
  }
}

TEST_F(Retention, RulesAreValidatedSavedListedAndDeleted) {
  // With nothing saved yet the list is empty and the grace period falls back to 30 days. Other
  // tests rely on that default.
  EXPECT_EQ(d_->Post("/retentionRules"),
            (base::Json{{"rules", base::Json::array()}, {"graceDays", 30}}));
  EXPECT_EQ(d_->Post("/retentionAudit"), base::Json::array());

  struct Case {
    base::Json rule;
    std::string error;
  };
  // The first case has two faults and pins which is reported: the age comes before the sender
  // kind. Kinds are case sensitive, a blank sender value is refused even beside a valid age, and a
  // zero age, an empty folder list or a null one all count as no condition.
  const std::vector<Case> cases = {
      {Rule("r", "n", {{"max_age_days", -1}, {"sender_kind", "bogus"}}), "maxAgeDays must be >= 0"},
      {Rule("r", "n", {{"sender_kind", "Domain"}, {"sender_value", "x.ro"}}),
       "invalid sender kind"},
      {Rule("r", "n", {{"sender_kind", "address"}, {"sender_value", "  "}, {"max_age_days", 3}}),
       "a sender condition needs a value"},
      {Rule("r", "n", {{"max_age_days", 0}, {"folders", base::Json::array()}}),
       "rule needs at least one condition"},
      {Rule("r", "n", {{"folders", nullptr}}), "rule needs at least one condition"},
  };
  for (const auto& c : cases) {
    // All three routes must refuse a rule with the same words, so a rule that cannot be saved
    // cannot be previewed or exported either.
    base::Json want = {{"error", c.error}};
    EXPECT_EQ(d_->Post("/setRetentionRule", c.rule, 400), want) << c.rule;
    EXPECT_EQ(d_->Post("/retentionPreview", c.rule, 400), want) << c.rule;
    EXPECT_EQ(d_->Post("/exportMatches", c.rule, 400), want) << c.rule;
  }
  EXPECT_EQ(d_->Post("/setRetentionRule", Rule("", "n", {{"max_age_days", 3}}), 400),
            (base::Json{{"error", "rule needs an id"}}));
  EXPECT_EQ(d_->Post("/setRetentionConfig", {{"GraceDays", -1}}, 400),
            (base::Json{{"error", "graceDays must be >= 0"}}));
  // rfind with position 0 tests for a prefix. Only the prefix is fixed, because the rest of the
  // message describes the parse error.
  EXPECT_EQ(d_->Post("/setRetentionRule", {{"rule_id", "r"}, {"max_age_days", "3"}}, 400)["error"]
                .get<std::string>()
                .rfind("bad request: ", 0),
            0u);

  base::Json ok = {{"ok", true}};
  // r2 is saved before r1 but listed after it, so the listing does not follow the order of saving.
  EXPECT_EQ(d_->Post("/setRetentionRule",
                     Rule("r2", "Newsletters", {{"folders", {"News"}}, {"enabled", false}})),
            ok);
  EXPECT_EQ(d_->Post("/setRetentionRule", Rule("r1", "Big senders",
                                               {{"sender_kind", "domain"},
                                                {"sender_value", "Shop.example"},
                                                {"max_age_days", 30}})),
            ok);
  EXPECT_EQ(d_->Post("/setRetentionConfig", {{"GraceDays", 7}}), ok);
  base::Json listed = d_->Post("/retentionRules");
  EXPECT_EQ(listed["graceDays"], 7);
  ASSERT_EQ(listed["rules"].size(), 2u) << listed;
  // Requests use snake_case names while the answer uses camelCase. The sender value comes back
  // with the capitals it was typed with, and folders that were never given come back as an empty
  // array.
  EXPECT_EQ(listed["rules"][0], (base::Json{{"ruleId", "r1"},
                                            {"name", "Big senders"},
                                            {"enabled", true},
                                            {"maxAgeDays", 30},
                                            {"senderKind", "domain"},
                                            {"senderValue", "Shop.example"},
                                            {"folders", base::Json::array()}}));
  EXPECT_EQ(listed["rules"][1]["folders"], (base::Json{"News"}));
  EXPECT_EQ(listed["rules"][1]["enabled"], false);
  // The record names the device that made the rule and when.
  auto rules = statedb::ListRetentionRules(*d_->db, kCtx);
  VL_ASSERT_OK(rules);
  EXPECT_EQ((*rules)[0].CreatedDeviceID, base::ToText(*d_->ks->Get("vl-device-id")));
  // An exact match is possible because the service reads the injected clock, which stands still
  // between steps.
  EXPECT_EQ((*rules)[0].CreatedAt, clock_.now.load());

  EXPECT_EQ(d_->Post("/deleteRetentionRule", {{"RuleId", "r1"}}), ok);
  // Deleting a rule that does not exist succeeds, so a repeated delete does no harm.
  EXPECT_EQ(d_->Post("/deleteRetentionRule", {{"RuleId", "no-such-rule"}}), ok);
  listed = d_->Post("/retentionRules");
  ASSERT_EQ(listed["rules"].size(), 1u);
  EXPECT_EQ(listed["rules"][0]["ruleId"], "r2");
}

TEST_F(Retention, PreviewCountsWithoutWriting) {
  const int64_t now = clock_.now;
  Archive(*d_, "m1", "a@shop.example", now - 40 * kDay);
  Archive(*d_, "m2", "b@shop.example", now - 50 * kDay, "Promo");
  Archive(*d_, "m3", "c@shop.example", now - 5 * kDay);
  Archive(*d_, "m4", "d@other.example", now - 90 * kDay);
  // Dumped before the preview and compared afterwards, to prove that it binned nothing.
  std::string before = Bin(*d_);
  // A disabled rule previews all the same.
  base::Json p = d_->Post("/retentionPreview", Rule("r", "n",
                                                    {{"enabled", false},
                                                     {"sender_kind", "domain"},
                                                     {"sender_value", "SHOP.example"},
                                                     {"max_age_days", 30}}));
  int64_t s1 = static_cast<int64_t>(Raw("m1").size()), s2 = static_cast<int64_t>(Raw("m2").size());
  // m1 (40 days) and m2 (50 days) match, the domain being compared without regard to case. m3 is
  // only 5 days old and m4 comes from another domain.
  EXPECT_EQ(p["count"], 2);
  EXPECT_EQ(p["freedBytes"], s1 + s2);
  // Mail folders are not created here, so their names are unknown ("").
  EXPECT_EQ(p["byMailbox"], (base::Json{{"", 2}}));
  EXPECT_EQ(p["bytesByMailbox"], (base::Json{{"", s1 + s2}}));
  ASSERT_EQ(p["sample"].size(), 2u);
  EXPECT_EQ(p["sample"][0], (base::Json{{"sender", "a@shop.example"},
                                        {"subject", "message m1"},
                                        {"sentAt", now - 40 * kDay},
                                        {"mailbox", ""}}));
  EXPECT_EQ(Bin(*d_), before);
  // No match is an ordinary result: every key is present, with zeros and empty containers.
  EXPECT_EQ(d_->Post("/retentionPreview",
                     Rule("r", "n", {{"sender_kind", "address"}, {"sender_value", "nobody@x.ro"}})),
            (base::Json{{"count", 0},
                        {"byMailbox", base::Json::object()},
                        {"freedBytes", 0},
                        {"bytesByMailbox", base::Json::object()},
                        {"sample", base::Json::array()}}));
}

// A rule bins at once with apply_now; the bin is erased once the grace period has
// passed, measured from the bin time, with the record before the object.
TEST_F(Retention, BinnedMailIsErasedAfterTheGracePeriod) {
  struct Case {
    int64_t grace_days;
    int64_t later;  // seconds after binning at which the next sweep runs
    bool erased;
  };
  // The limit is strict: mail goes only when more than the grace period has passed. With 30 days,
  // 2592000 seconds after binning it is still there and one second later it is erased; with 0 days
  // it survives a sweep in the same second.
  const std::vector<Case> cases = {
      {0, 0, false}, {0, 1, true}, {30, 30 * kDay, false}, {30, 30 * kDay + 1, true}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "grace " << c.grace_days << ", later " << c.later);
    // Each case has its own domain, so its rule matches only its own message.
    std::string id = "g" + std::to_string(++n), domain = id + ".example";
    Archive(*d_, id, "x@" + domain, clock_.now - 400 * kDay);
    d_->Post("/setRetentionConfig", {{"GraceDays", c.grace_days}});
    const int64_t binned_at = clock_.now;
    d_->Post("/setRetentionRule",
             Rule("rule-" + id, "rule " + id,
                  {{"sender_kind", "domain"}, {"sender_value", domain}, {"apply_now", true}}));
    // No sweep has run yet, so it was saving the rule with apply_now that binned the message.
    EXPECT_EQ(*d_->db->MessageState(kCtx, id), (statedb::ItemState{true, true}));
    EXPECT_NE(Bin(*d_).find(id + "|1|rule-" + id + "|" + std::to_string(binned_at) + "|0"),
              std::string::npos)
        << Bin(*d_);
    clock_.now += c.later;
    Sweep(*d_);
    EXPECT_EQ(d_->db->MessageState(kCtx, id)->Exists, !c.erased);
    EXPECT_EQ(HasObject(*d_, id), !c.erased);
    base::Json audit = d_->Post("/retentionAudit");
    // Audit rows of earlier cases remain, so a case that erased nothing is recognised by an empty
    // audit or a first row that names another rule.
    bool audited = !audit.empty() && audit[0]["ruleId"] == "rule-" + id;
    EXPECT_EQ(audited, c.erased) << audit;
    if (c.erased) {
      EXPECT_EQ(audit[0], (base::Json{{"ruleId", "rule-" + id},
                                      {"ruleName", "rule " + id},
                                      {"nMessages", 1},
                                      {"nBytes", Raw(id).size()},
                                      {"at", clock_.now.load()}}));
    }
    d_->Post("/deleteRetentionRule", {{"RuleId", "rule-" + id}});
    clock_.now += 100 * kDay;  // what is left in the bin goes with the next case
  }
}

TEST_F(Retention, ADeletedRulesBinIsErasedWithAnUnnamedAuditRow) {
  const int64_t now = clock_.now;
  for (const char* id : {"d1", "d2", "d3"}) Archive(*d_, id, "x@old.example", now - 10 * kDay);
  Archive(*d_, "keep", "x@new.example", now - 10 * kDay);
  Archive(*d_, "byhand", "x@old.example", now - 10 * kDay);
  // Deleted by hand before the rule runs: the sweep leaves it to the user.
  auto engine = d_->svc->engine();
  changelog::MsgDeletedPayload hand{.MsgUUID = "byhand"};
  VL_ASSERT_OK(engine->AppendRecord(kCtx, "msg_deleted", base::AsBytes(changelog::Encode(hand))));
  VL_ASSERT_OK(engine->PullAndApply(kCtx));

  d_->Post("/setRetentionRule",
           Rule("old", "Old mail", {{"sender_kind", "domain"}, {"sender_value", "old.example"}}));
  // Without apply_now, saving the rule bins nothing. The clock has not moved since, so this sweep
  // has nothing old enough to erase.
  Sweep(*d_);  // the daily sweep bins
  for (const char* id : {"d1", "d2", "d3"}) {
    EXPECT_TRUE(d_->db->MessageState(kCtx, id)->Deleted) << id;
  }
  EXPECT_FALSE(d_->db->MessageState(kCtx, "keep")->Deleted);
  // The rule goes while its mail is still in the bin. The messages keep the rule's id, so they are
  // still erased, but no name is left to put in the audit.
  d_->Post("/deleteRetentionRule", {{"RuleId", "old"}});
  // One day past the default grace period of 30 days, since this test sets none.
  clock_.now += 31 * kDay;
  Sweep(*d_);
  for (const char* id : {"d1", "d2", "d3"}) {
    EXPECT_FALSE(d_->db->MessageState(kCtx, id)->Exists) << id;
    EXPECT_FALSE(HasObject(*d_, id)) << id;
  }
  // This message matches the rule's domain and has been deleted for just as long, but no rule
  // binned it, so both the record and the object stay.
  EXPECT_TRUE(d_->db->MessageState(kCtx, "byhand")->Deleted);
  EXPECT_TRUE(HasObject(*d_, "byhand"));
  // Messages erased for one rule in one sweep share a single row: three of them, at 3 * 70 = 210
  // bytes.
  EXPECT_EQ(d_->Post("/retentionAudit"), (base::Json::array({{{"ruleId", "old"},
                                                              {"ruleName", ""},
                                                              {"nMessages", 3},
                                                              {"nBytes", 3 * Raw("d1").size()},
                                                              {"at", clock_.now.load()}}})));
}

TEST_F(Retention, RestoredMailIsExemptAndDisabledRulesBinNothing) {
  const int64_t now = clock_.now;
  Archive(*d_, "e1", "x@shop.example", now - 10 * kDay);
  Archive(*d_, "e2", "y@shop.example", now - 10 * kDay);
  base::Json rule = Rule("shop", "Shop",
                         {{"sender_kind", "domain"},
                          {"sender_value", "shop.example"},
                          {"enabled", false},
                          {"apply_now", true}});
  // Being disabled outweighs apply_now: neither saving the rule nor the sweep after it may bin
  // anything.
  d_->Post("/setRetentionRule", rule);
  EXPECT_FALSE(d_->db->MessageState(kCtx, "e1")->Deleted);
  Sweep(*d_);
  EXPECT_FALSE(d_->db->MessageState(kCtx, "e1")->Deleted);

  rule["enabled"] = true;
  // Posting the same id again replaces the rule. It is enabled now and apply_now is still set, so
  // both messages are binned within this call.
  d_->Post("/setRetentionRule", rule);
  ASSERT_TRUE(d_->db->MessageState(kCtx, "e1")->Deleted);
  auto engine = d_->svc->engine();
  // A restore uses the same payload type as a delete; the operation name passed with it makes the
  // difference.
  changelog::MsgDeletedPayload restore{.MsgUUID = "e1"};
  VL_ASSERT_OK(
      engine->AppendRecord(kCtx, "msg_restored", base::AsBytes(changelog::Encode(restore))));
  VL_ASSERT_OK(engine->PullAndApply(kCtx));
  Sweep(*d_);
  // The sweep and apply_now are both tried after the restore, as either could bin the message
  // again. The exemption covers e1 alone, so e2 stays binned.
  d_->Post("/setRetentionRule", rule);
  EXPECT_FALSE(d_->db->MessageState(kCtx, "e1")->Deleted);
  EXPECT_TRUE(d_->db->MessageState(kCtx, "e2")->Deleted);
}

// The writer is called in batches; a failing batch stops the sweep and what earlier
// batches wrote stays, with an audit of exactly what was erased.
TEST_F(Retention, BatchesStopAtTheFirstFailureAndKeepWhatLanded) {
  const int64_t now = clock_.now;
  for (int i = 0; i < 7; ++i) Archive(*d_, "b" + std::to_string(i), "x@b.example", now - kDay);
  // With no grace period, moving the clock by one second is enough to make the whole bin due.
  d_->Post("/setRetentionConfig", {{"GraceDays", 0}});
  // The rule is not saved, so only this test's writer bins for it.
  statedb::RetentionRule rule{.RuleID = "b",
                              .Name = "B",
                              .Enabled = true,
                              .SenderKind = "domain",
                              .SenderValue = "b.example"};
  auto engine = d_->svc->engine();
  std::vector<size_t> calls;
  std::vector<std::string> deleted;
  retention::RetentionWriter w;
  w.Batch = 3;
  w.Now = [&] { return clock_.now.load(); };
  w.Append = [&](const base::Context& ctx,
                 std::span<const sync::RecordInput> recs) -> base::Status {
    // Counted before the failure below, so a refused batch shows up in calls as well.
    calls.push_back(recs.size());
    // Binning 7 messages in batches of 3 takes calls 1 to 3, so call 5 is the second purge batch.
    // One purge has landed by then and one is still to come.
    if (recs[0].Op == "msg_purged" && calls.size() == 5) {
      return base::Fail(base::Error::New("server unreachable"));
    }
    VL_TRY(engine->AppendRecords(ctx, recs));
    // Applied after each append, so the local database already shows a batch when the next one is
    // sent.
    VL_TRY(engine->PullAndApply(ctx));
    return base::Ok();
  };
  std::mutex mu;
  w.DeleteObject = [&](const base::Context&, std::string_view id) -> base::Status {
    // The lock lets deletions run on several threads at once. Their order is then not fixed, which
    // is why the list is sorted before it is compared.
    std::lock_guard lock(mu);
    deleted.emplace_back(id);
    return base::Fail(base::Error::New("gone away"));  // logged, not fatal
  };
  auto binned = retention::BinForRule(kCtx, *d_->db, w, rule, 0);
  VL_ASSERT_OK(binned);
  // The result counts messages, not batches.
  EXPECT_EQ(*binned, 7);
  EXPECT_EQ(calls, (std::vector<size_t>{3, 3, 1}));
  // Nothing has been in the bin for a whole second yet.
  auto swept = retention::SweepRetention(kCtx, *d_->db, w);
  VL_ASSERT_OK(swept);
  EXPECT_EQ(swept->Erased, 0);
  EXPECT_EQ(calls.size(), 3u);
  EXPECT_TRUE(deleted.empty());

  clock_.now += 1;
  auto failed = retention::SweepRetention(kCtx, *d_->db, w);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "server unreachable");
  // Three bin batches, the purge that landed and the one that failed. The sweep stopped there, so
  // the last message was never sent for purging.
  EXPECT_EQ(calls, (std::vector<size_t>{3, 3, 1, 3, 3}));
  // The first purge batch landed and its objects were asked to go.
  std::sort(deleted.begin(), deleted.end());
  EXPECT_EQ(deleted, (std::vector<std::string>{"b0", "b1", "b2"}));
  // Of 7 messages only the first batch of 3 is gone, which leaves 4.
  int left = 0;
  for (int i = 0; i < 7; ++i) left += d_->db->MessageState(kCtx, "b" + std::to_string(i))->Exists;
  EXPECT_EQ(left, 4);
  // The audit row is written even though the sweep returned an error, and it counts only the batch
  // that landed.
  base::Json audit = d_->Post("/retentionAudit");
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0]["nMessages"], 3);
}

std::map<std::string, std::string> ZipEntries(const std::string& path) {
  std::map<std::string, std::string> out;
  int err = 0;
  // ZIP_CHECKCONS has libzip run extra consistency checks on the archive, so a damaged export
  // fails here and not later as odd contents.
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  EXPECT_NE(z, nullptr) << "zip error " << err;
  // EXPECT does not stop the function, and ASSERT cannot be used in one that returns a value, so
  // the null handle needs its own exit.
  if (z == nullptr) return out;
  zip_int64_t n = zip_get_num_entries(z, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    EXPECT_EQ(zip_stat_index(z, i, 0, &st), 0);
    EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE);
    zip_file_t* f = zip_fopen_index(z, i, 0);
    std::string data(st.size, '\0');
    EXPECT_EQ(zip_fread(f, data.data(), st.size), static_cast<zip_int64_t>(st.size));
    zip_fclose(f);
    // The name belongs to the open archive, so it is copied into the map key before zip_close.
    out[st.name] = data;
  }
  zip_close(z);
  return out;
}

int Mode(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so the mode is that of the path itself. If the call fails, st is
  // still zeroed and the result is 0.
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST_F(Retention, ExportWritesEveryReadableMatchAndNamesTheRest) {
  const int64_t now = clock_.now;
  for (const char* id : {"x1", "x2", "x3"}) Archive(*d_, id, "a@exp.example", now - 100 * kDay);
  Archive(*d_, "other", "a@else.example", now - 100 * kDay);
  // A message whose object is not on the server cannot be read.
  auto engine = d_->svc->engine();
  // Only the record is appended and no object is pushed, so the message matches the rule but has
  // nothing to fetch.
  changelog::MsgAddedPayload lost{.MsgUUID = "x0-lost",
                                  .AccountUUID = "acc-1",
                                  .Sender = "b@exp.example",
                                  .SentAt = now - 200 * kDay,
                                  .SizeCiphertext = 10};
  VL_ASSERT_OK(engine->AppendRecord(kCtx, "msg_added", base::AsBytes(changelog::Encode(lost))));
  VL_ASSERT_OK(engine->PullAndApply(kCtx));

  // Something planted at the export's name is neither followed nor replaced.
  std::string planted = home_.Dir() + "/target";
  // The link dangles, so a check that follows links would take the name for free. The export has
  // to treat it as used and move on to "(1)".
  fs::create_symlink(planted, home_.Downloads() + "/archive-export.zip");

  base::Json rule = Rule(
      "exp", "n", {{"sender_kind", "domain"}, {"sender_value", "exp.example"}, {"enabled", false}});
  // The rule is disabled and was never saved; an export uses only its conditions.
  base::Json r = d_->Post("/exportMatches", rule);
  std::string path = home_.Downloads() + "/archive-export (1).zip";
  // Unreadable messages do not fail the export. They are left out of count and reported by id.
  EXPECT_EQ(
      r, (base::Json{{"path", path}, {"count", 3}, {"skipped", 1}, {"skippedIds", {"x0-lost"}}}));
  // Had the export written through the link, its target would exist now.
  EXPECT_FALSE(fs::exists(planted));
  // The archive holds readable mail, so only its owner may open it.
  EXPECT_EQ(Mode(path), 0600);
  auto entries = ZipEntries(path);
  EXPECT_EQ(entries, (std::map<std::string, std::string>{
                         {"x1.eml", Raw("x1")}, {"x2.eml", Raw("x2")}, {"x3.eml", Raw("x3")}}));

  // A second export keeps the first.
  r = d_->Post("/exportMatches", rule);
  // The link holds the plain name and the first export holds "(1)", so the next free one is "(2)".
  EXPECT_EQ(r["path"], home_.Downloads() + "/archive-export (2).zip");
  EXPECT_EQ(ZipEntries(path).size(), 3u);
  // Nothing was binned by exporting.
  EXPECT_FALSE(d_->db->MessageState(kCtx, "x1")->Deleted);
}

// Two devices that both sweep the same archive end in the same state: repeated bin and
// purge records are harmless, and a device whose chain head is stale pulls and retries.
TEST_F(Retention, TwoDevicesSweepingEndInTheSameState) {
  if (!HaveKeyring()) GTEST_SKIP() << "needs gnome-keyring (scripts/with-services)";
  auto a = NewDevice(Device::Secrets::Keyring);
  std::string email = Email();
  a->Post("/onboard", {{"Email", email}, {"Password", "pw2"}});
  ASSERT_EQ(a->State(), "unlocked");
  auto b = NewDevice(Device::Secrets::Keyring);
  // The password alone does not admit a second device: it stays pending until the first one
  // approves it.
  ASSERT_EQ(b->Post("/unlock", {{"Email", email}, {"Password", "pw2"}}),
            (base::Json{{"ok", true}, {"pending", true}}));
  base::Json join = b->Post("/joinStatus");
  std::string b_id = join["deviceId"];
  ASSERT_FALSE(b_id.empty()) << join;
  std::string request;
  // The request may take a moment to reach the first device, so the list is polled, and the device
  // id picks out the right entry.
  ASSERT_TRUE(WaitUntil([&] {
    base::Json listed = a->Post("/pendingDeviceRequests");
    for (const auto& r : listed["requests"]) {
      if (r["deviceId"] == b_id) request = r["requestId"];
    }
    return !request.empty();
  })) << a->Post("/pendingDeviceRequests")
      << b->Post("/joinStatus");
  a->Post("/respondDeviceRequest", {{"RequestId", request}, {"Approve", true}});
  ASSERT_TRUE(WaitUntil([&] { return b->Post("/joinStatus")["status"] != "pending"; }));
  // Leaving "pending" does not by itself mean approval, so the state is checked as well.
  ASSERT_EQ(b->State(), "unlocked");

  const int64_t now = clock_.now;
  for (const char* id : {"t1", "t2", "t3"}) Archive(*a, id, "x@two.example", now - 10 * kDay);
  Archive(*a, "t4", "x@keep.example", now - 10 * kDay);
  a->Post("/setRetentionRule",
          Rule("two", "Two", {{"sender_kind", "domain"}, {"sender_value", "two.example"}}));
  // B needs A's messages in its own database before it can sweep them.
  VL_ASSERT_OK(b->svc->engine()->PullAndApply(kCtx));

  // Both bin from the same state; B's append meets A's records first.
  Sweep(*a);
  Sweep(*b);
  clock_.now += 31 * kDay;
  // The order is reversed for erasing, so this time A is the one that sweeps after the other
  // device's records.
  Sweep(*b);
  Sweep(*a);
  // Each device pulls what the other wrote last; without this the dumps could differ merely by
  // being behind.
  for (auto* d : {a.get(), b.get()}) VL_ASSERT_OK(d->svc->engine()->PullAndApply(kCtx));
  EXPECT_EQ(Bin(*a), Bin(*b));
  // Purged messages leave no row at all, and t4, which matches no rule, is untouched.
  EXPECT_EQ(Bin(*a), "t4|0|NULL|NULL|0\n");
  for (const char* id : {"t1", "t2", "t3"}) EXPECT_FALSE(HasObject(*a, id)) << id;
  // Each device keeps its own audit.
  EXPECT_EQ(b->Post("/retentionAudit").size(), 1u);

  for (auto* d : {b.get(), a.get()}) {
    d->Post("/reset", {{"Confirm", true}});
    // Background tasks must have ended before the devices go out of scope at the end of the test.
    EXPECT_TRUE(WaitUntil([&] { return d->svc->LiveTasks() == 0; }));
  }
}

}  // namespace
}  // namespace vellumark::clientapi
