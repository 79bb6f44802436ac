// Binning by retention rules and erasure after the grace period.
#include "desktop/internal/retention/retention.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "desktop/internal/changelog/payloads.h"

namespace vellumark::retention {
namespace {

constexpr int64_t kDay = 86400;

sync::RecordInput record(std::string_view op, const changelog::MsgDeletedPayload& p) {
  return sync::RecordInput{std::string(op), base::ToBytes(changelog::Encode(p))};
}

// Appends `records` in batches of at most `w.Batch`; `landed` is called with each batch
// once it is appended. The first failure ends it.
base::Status appendBatches(const base::Context& ctx, const RetentionWriter& w,
                           std::span<const sync::RecordInput> records,
                           const std::function<void(size_t, size_t)>& landed = nullptr) {
  size_t batch = std::max<size_t>(1, std::min(w.Batch, sync::kMaxAppendBatch));
  for (size_t at = 0; at < records.size(); at += batch) {
    VL_TRY(ctx.Err());
    size_t n = std::min(batch, records.size() - at);
    VL_TRY(w.Append(ctx, records.subspan(at, n)));
    if (landed) landed(at, n);
  }
  return base::Ok();
}

// Deletes the objects of erased messages, several at a time. A failure is logged and
// passed over: the object is then reclaimed later.
void deleteObjects(const base::Context& ctx, const RetentionWriter& w,
                   std::span<const statedb::BinnedMessage> msgs) {
  if (!w.DeleteObject || msgs.empty()) return;
  size_t threads =
      std::clamp<size_t>(static_cast<size_t>(std::max(w.DeleteThreads, 1)), 1, msgs.size());
  // With a batch deletion, each thread takes a chunk of ids at a time.
  const size_t chunk =
      w.DeleteObjects ? std::clamp<size_t>((msgs.size() + threads - 1) / threads, 1, 1024) : 1;
  std::atomic<size_t> next{0};
  auto one = [&](const std::string& id) {
    if (auto st = w.DeleteObject(ctx, id); !st) {
      base::Logf("clientapi: retention purge %s: blob delete failed (reclaim later): %v", id,
                 st.error());
    }
  };
  auto work = [&] {
    for (size_t at = next.fetch_add(chunk); at < msgs.size(); at = next.fetch_add(chunk)) {
      size_t end = std::min(msgs.size(), at + chunk);
      if (end - at > 1) {
        std::vector<std::string> ids;
        for (size_t i = at; i < end; ++i) ids.push_back(msgs[i].MsgUUID);
        if (w.DeleteObjects(ctx, ids)) continue;
      }
      for (size_t i = at; i < end; ++i) one(msgs[i].MsgUUID);
    }
  };
  threads = std::min(threads, (msgs.size() + chunk - 1) / chunk);
  std::vector<std::thread> pool;
  for (size_t t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
}

}  // namespace

base::Result<int64_t> BinForRule(const base::Context& ctx, statedb::DB& db,
                                 const RetentionWriter& w, const statedb::RetentionRule& rule,
                                 int64_t cutoff) {
  if (!rule.Enabled) return int64_t{0};
  auto matches = VL_TRY(statedb::RetentionMatches(db, ctx, rule, cutoff));
  if (matches.empty()) return int64_t{0};
  const int64_t now = w.Now();
  std::vector<sync::RecordInput> records;
  records.reserve(matches.size());
  for (const auto& m : matches) {
    changelog::MsgDeletedPayload p;
    p.MsgUUID = m.MsgUUID;
    p.RuleID = rule.RuleID;
    p.BinnedAt = now;
    records.push_back(record(changelog::op::kMsgDeleted, p));
  }
  VL_TRY(appendBatches(ctx, w, records));
  return static_cast<int64_t>(records.size());
}

base::Result<SweepResult> SweepRetention(const base::Context& ctx, statedb::DB& db,
                                         const RetentionWriter& w) {
  SweepResult result;
  auto rules = VL_TRY(statedb::ListRetentionRules(db, ctx));
  for (const auto& rule : rules) {
    if (!rule.Enabled) continue;
    result.Binned +=
        VL_TRY(BinForRule(ctx, db, w, rule, statedb::RetentionAgeCutoff(rule, w.Now())));
  }

  const int64_t grace = VL_TRY(statedb::RetentionGraceDays(db, ctx));
  const int64_t expiry = w.Now() - grace * kDay;
  auto expired = VL_TRY(statedb::ExpiredBinnedMessages(db, ctx, expiry));
  std::vector<sync::RecordInput> records;
  records.reserve(expired.size());
  for (const auto& m : expired) {
    changelog::MsgDeletedPayload p;
    p.MsgUUID = m.MsgUUID;
    records.push_back(record(changelog::op::kMsgPurged, p));
  }
  // Objects go only once the records that leave them unreferenced are in the log.
  std::map<std::string, statedb::RetentionAuditEntry> audit;
  auto erased = appendBatches(ctx, w, records, [&](size_t at, size_t n) {
    result.Erased += static_cast<int64_t>(n);
    for (size_t i = at; i < at + n; ++i) {
      const auto& m = expired[i];
      auto& e = audit[m.RuleID];
      e.NMessages++;
      e.NBytes += m.Size;
    }
    deleteObjects(ctx, w, std::span(expired).subspan(at, n));
  });

  // The audit tells what was erased, also when a later batch failed. A rule that no
  // longer exists is named "".
  std::map<std::string, std::string> names;
  for (const auto& rule : rules) names[rule.RuleID] = rule.Name;
  const int64_t now = w.Now();
  for (auto& [rule_id, e] : audit) {
    auto name = names.find(rule_id);
    e.RuleID = rule_id;
    e.RuleName = name == names.end() ? "" : name->second;
    e.At = now;
    if (auto st = statedb::InsertRetentionAudit(db, base::Context::Background(), e); !st) {
      base::Logf("clientapi: retention audit write for rule %s failed: %v", rule_id, st.error());
    }
  }
  if (!erased) return base::Fail(erased.error());
  return result;
}

}  // namespace vellumark::retention
