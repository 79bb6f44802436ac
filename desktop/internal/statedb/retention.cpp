// Retention queries: rules, grace period, rule matching, expired bin contents, audit.
#include "desktop/internal/statedb/retention.h"

#include <algorithm>
#include <functional>
#include <set>
#include <string>

#include <glib.h>

#include "base/json.h"

namespace vellumark::statedb {

using base::sqlite::Conn;
using base::sqlite::Int;
using base::sqlite::Row;
using base::sqlite::Text;
namespace {

// Seconds, to match the Unix seconds of sent times and cutoffs.
constexpr int64_t kDay = 86400;

// Unicode lower case of valid UTF-8, ASCII lower case of anything else.
std::string lowerText(std::string_view s) {
  // Pure ASCII skips the glib call and its allocation; the loop below gives the same result.
  bool ascii = std::all_of(s.begin(), s.end(), [](char c) { return (c & 0x80) == 0; });
  // glib needs valid UTF-8. Anything else falls through to the loop, which changes only the bytes
  // A to Z and leaves the others as they are.
  if (!ascii && g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr)) {
    gchar* low = g_utf8_strdown(s.data(), static_cast<gssize>(s.size()));
    std::string out(low);
    g_free(low);
    return out;
  }
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// True for empty text too, since all_of holds on an empty range.
bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  });
}

// A stored folder list: a JSON array of texts; null, empty or unreadable reads as none.
std::vector<std::string> parseFolders(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  auto doc = base::ParseJSON(text);
  if (!doc || !doc->is_array()) return out;
  for (const auto& v : *doc) {
    // Elements that are not texts are skipped and the others kept: ["a", 1, "b"] reads as a and b.
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

// Runs the rule's selection and hands each matching row to `fn` until it returns
// false. Columns: id, account, folder name, sent_at, last_modified_seq, size, sender,
// subject.
base::Status selectMatches(DB& db, const base::Context& ctx, const RetentionRule& rule,
                           int64_t cutoff, bool newest_first,
                           const std::function<bool(const Row&, const std::string&)>& fn) {
  // Cancellation is looked at once, before the query; the row loop below does not check it again.
  VL_TRY(ctx.Err());
  // Without this guard a rule with no condition would run the bare SQL below and select every
  // live, non-exempt message.
  if (!HasEffectiveCondition(rule)) return base::Ok();
  // The LEFT JOIN keeps messages whose folder has no row; their folder name reads as empty, and an
  // empty name in rule.Folders selects them.
  std::string sql =
      "SELECT m.msg_uuid, m.account_uuid, COALESCE(f.name, ''), COALESCE(m.sent_at, 0), "
      "m.last_modified_seq, m.size_ciphertext, COALESCE(m.sender, ''), "
      "COALESCE(m.subject, '') FROM messages m LEFT JOIN mail_folders f "
      "ON f.folder_uuid = m.folder_uuid "
      "WHERE m.deleted_seq IS NULL AND m.retention_exempt = 0";
  // Lower-cased but not trimmed, so a value with spaces around it is compared with those spaces.
  std::string sender = lowerText(rule.SenderValue);
  bool by_domain = rule.SenderKind == "domain";
  bool by_addr = rule.SenderKind == "address";
  // SenderKind holds one value, so at most one of these two conditions is added and both can use
  // ?1.
  if (by_domain) sql += " AND m.sender_domain = ?1";
  if (by_addr) sql += " AND m.sender_addr = ?1";
  // Messages with no date, a zero date or one before 1970 never count as old. The numbered ?2
  // keeps its index even when no sender condition uses ?1, so the Bind below is right in both
  // cases.
  if (cutoff > 0) sql += " AND m.sent_at > 0 AND m.sent_at < ?2";
  // The id breaks ties between equal sent times, so the order is the same on each run.
  sql += newest_first ? " ORDER BY COALESCE(m.sent_at, 0) DESC, m.msg_uuid"
                      : " ORDER BY COALESCE(m.sent_at, 0) ASC, m.msg_uuid";
  std::set<std::string> folders;
  // Folder names are compared here and not in SQL because SQLite's built-in lower() folds only
  // ASCII, while "ȘTIRI" has to match "știri".
  for (const auto& f : rule.Folders) folders.insert(lowerText(f));

  Conn c = db.Acquire();
  auto stmt = VL_TRY(c.Prepare(sql));
  if (by_domain || by_addr) VL_TRY(stmt.Bind(1, Text(sender)));
  if (cutoff > 0) VL_TRY(stmt.Bind(2, Int(cutoff)));
  for (;;) {
    bool more = VL_TRY(stmt.Step());
    if (!more) break;
    Row r = stmt.Current();
    std::string folder = r.Text(2);
    // Rows are dropped here after SQL has returned them, so a LIMIT in the statement would count
    // rows that are then discarded. A caller that wants fewer rows stops through `fn` instead.
    if (!folders.empty() && !folders.contains(lowerText(folder))) continue;
    if (!fn(r, folder)) break;
  }
  return base::Ok();
}

}  // namespace

// With now 1,800,000,000 and 30 days the result is 1,800,000,000 - 2,592,000 = 1,797,408,000. The
// 0 for a rule without an age is what selectMatches reads as no age condition.
int64_t RetentionAgeCutoff(const RetentionRule& rule, int64_t now) {
  if (rule.MaxAgeDays < 1) return 0;
  return now - rule.MaxAgeDays * kDay;
}

bool HasEffectiveCondition(const RetentionRule& rule) {
  if (rule.MaxAgeDays > 0) return true;
  // A sender value counts only with one of the two kinds selectMatches turns into SQL; under
  // another kind it would filter nothing.
  if ((rule.SenderKind == "address" || rule.SenderKind == "domain") && !blank(rule.SenderValue)) {
    return true;
  }
  // A list holding just the empty name counts as a condition.
  return !rule.Folders.empty();
}

// Disabled rules are returned as well, so the caller has to look at Enabled. The row indexes
// follow the SELECT's column order; change both together.
base::Result<std::vector<RetentionRule>> ListRetentionRules(DB& db, const base::Context& ctx) {
  VL_TRY(ctx.Err());
  std::vector<RetentionRule> out;
  Conn c = db.Acquire();
  VL_TRY(
      c.Query("SELECT rule_id, name, enabled, max_age_days, sender_kind, sender_value, folders, "
              "created_device_id, created_at FROM retention_rules ORDER BY name, rule_id",
              {}, [&](const Row& r) -> base::Status {
                RetentionRule rule;
                rule.RuleID = r.Text(0);
                rule.Name = r.Text(1);
                rule.Enabled = r.Int(2) != 0;
                rule.MaxAgeDays = r.Int(3);
                rule.SenderKind = r.Text(4);
                rule.SenderValue = r.Text(5);
                rule.Folders = parseFolders(r.TextView(6));
                rule.CreatedDeviceID = r.Text(7);
                rule.CreatedAt = r.Int(8);
                out.push_back(std::move(rule));
                return base::Ok();
              }));
  return out;
}

base::Result<int64_t> RetentionGraceDays(DB& db, const base::Context& ctx) {
  VL_TRY(ctx.Err());
  // The default stays unless a row overwrites it. A stored 0 is kept as 0 and not taken for unset.
  int64_t days = kDefaultGraceDays;
  Conn c = db.Acquire();
  VL_TRY(c.QueryRow("SELECT grace_days FROM retention_config WHERE id = 1", {},
                    [&](const Row& r) -> base::Status {
                      days = r.Int(0);
                      return base::Ok();
                    }));
  return days;
}

// The age filter comes from `cutoff` alone; rule.MaxAgeDays only makes the rule effective. Pass
// the value of RetentionAgeCutoff: an age-only rule with cutoff 0 would select every live,
// non-exempt message.
base::Result<std::vector<RetentionCandidate>> RetentionMatches(DB& db, const base::Context& ctx,
                                                               const RetentionRule& rule,
                                                               int64_t cutoff) {
  std::vector<RetentionCandidate> out;
  VL_TRY(selectMatches(db, ctx, rule, cutoff, false, [&](const Row& r, const std::string& folder) {
    out.push_back(RetentionCandidate{r.Text(0), r.Text(1), folder, r.Int(3), r.Int(4), r.Int(5)});
    return true;
  }));
  return out;
}

base::Result<std::vector<RetentionSampleRow>> RetentionSample(DB& db, const base::Context& ctx,
                                                              const RetentionRule& rule,
                                                              int64_t cutoff, int64_t limit) {
  std::vector<RetentionSampleRow> out;
  // The callback adds a row before it compares sizes, so a limit of 0 would otherwise return one
  // row.
  if (limit <= 0) return out;
  VL_TRY(selectMatches(db, ctx, rule, cutoff, true, [&](const Row& r, const std::string& folder) {
    out.push_back(RetentionSampleRow{r.Text(6), r.Text(7), r.Int(3), folder});
    // Returning false ends the walk. With limit 2, the first row gives 1 < 2 and goes on, the
    // second gives 2 < 2 and stops.
    return static_cast<int64_t>(out.size()) < limit;
  }));
  return out;
}

// `cutoff` is a bin time, so the caller takes the grace period off first; a message binned exactly
// at it is not yet expired. Messages deleted by hand have no rule_id and are left out, and
// restored ones no longer have a deleted_seq.
base::Result<std::vector<BinnedMessage>> ExpiredBinnedMessages(DB& db, const base::Context& ctx,
                                                               int64_t cutoff) {
  VL_TRY(ctx.Err());
  std::vector<BinnedMessage> out;
  Conn c = db.Acquire();
  VL_TRY(c.Query(
      "SELECT msg_uuid, rule_id, size_ciphertext FROM messages WHERE deleted_seq IS NOT NULL "
      "AND rule_id IS NOT NULL AND binned_at < ? ORDER BY binned_at, msg_uuid",
      {Int(cutoff)}, [&](const Row& r) -> base::Status {
        out.push_back(BinnedMessage{r.Text(0), r.Text(1), r.Int(2)});
        return base::Ok();
      }));
  return out;
}

// The row id is not given here; RetentionAudit uses it to order entries that have the same time.
base::Status InsertRetentionAudit(DB& db, const base::Context& ctx, const RetentionAuditEntry& e) {
  VL_TRY(ctx.Err());
  Conn c = db.Acquire();
  VL_TRY(
      c.Run("INSERT INTO retention_audit (rule_id, rule_name, n_messages, n_bytes, at) "
            "VALUES (?, ?, ?, ?, ?)",
            {Text(e.RuleID), Text(e.RuleName), Int(e.NMessages), Int(e.NBytes), Int(e.At)}));
  return base::Ok();
}

base::Result<std::vector<RetentionAuditEntry>> RetentionAudit(DB& db, const base::Context& ctx,
                                                              int64_t limit) {
  VL_TRY(ctx.Err());
  std::vector<RetentionAuditEntry> out;
  Conn c = db.Acquire();
  VL_TRY(c.Query(
      "SELECT rule_id, rule_name, n_messages, n_bytes, at FROM retention_audit "
      "ORDER BY at DESC, id DESC LIMIT ?",
      {Int(limit)}, [&](const Row& r) -> base::Status {
        out.push_back(RetentionAuditEntry{r.Text(0), r.Text(1), r.Int(2), r.Int(3), r.Int(4)});
        return base::Ok();
      }));
  return out;
}

}  // namespace vellumark::statedb
