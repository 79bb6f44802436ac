// Retention queries of the state database: the stored rules and grace period, the
// messages a rule selects, the rule-binned messages whose grace period has ended, and
// the device-local audit of erasures.
//
// Matching reads only synced columns, so every device that has applied the same log
// selects the same messages. Safe from any thread (the DB is).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "desktop/internal/statedb/db.h"

namespace vellumark::statedb {

// The grace period when the archive has set none.
inline constexpr int64_t kDefaultGraceDays = 30;

struct RetentionRule {
  std::string RuleID;
  std::string Name;
  bool Enabled = false;
  int64_t MaxAgeDays = 0;
  std::string SenderKind;  // "", "address" or "domain"
  std::string SenderValue;
  std::vector<std::string> Folders;  // empty: every folder
  std::string CreatedDeviceID;
  int64_t CreatedAt = 0;
  bool operator==(const RetentionRule&) const = default;
};

// One message a rule selects.
struct RetentionCandidate {
  std::string MsgUUID;
  std::string AccountUUID;
  std::string Folder;  // the mail folder's name; empty when the folder is unknown
  int64_t SentAt = 0;
  int64_t LastModifiedSeq = 0;
  int64_t Size = 0;  // ciphertext bytes
  bool operator==(const RetentionCandidate&) const = default;
};

struct RetentionSampleRow {
  std::string Sender;
  std::string Subject;
  int64_t SentAt = 0;
  std::string Mailbox;
  bool operator==(const RetentionSampleRow&) const = default;
};

struct RetentionAuditEntry {
  std::string RuleID;
  std::string RuleName;
  int64_t NMessages = 0;
  int64_t NBytes = 0;
  int64_t At = 0;
  bool operator==(const RetentionAuditEntry&) const = default;
};

// A rule-binned message in the bin.
struct BinnedMessage {
  std::string MsgUUID;
  std::string RuleID;
  int64_t Size = 0;  // ciphertext bytes
  bool operator==(const BinnedMessage&) const = default;
};

// The age cutoff of a rule at `now` (Unix seconds): now minus MaxAgeDays days, or 0
// (no age condition) when MaxAgeDays is below 1.
int64_t RetentionAgeCutoff(const RetentionRule& rule, int64_t now);

// Whether the rule has a condition at all: an age, a sender with a non-blank value, or
// folders. A rule without one selects nothing.
bool HasEffectiveCondition(const RetentionRule& rule);

// Every rule, ordered by name, then id.
base::Result<std::vector<RetentionRule>> ListRetentionRules(DB& db, const base::Context& ctx);
// The grace period in days; kDefaultGraceDays when none is stored.
base::Result<int64_t> RetentionGraceDays(DB& db, const base::Context& ctx);

// The live, non-exempt messages the rule selects with age cutoff `cutoff` (0: no age
// condition), ordered by sent time ascending, then id. The enabled flag is not looked
// at; a rule without an effective condition selects nothing.
base::Result<std::vector<RetentionCandidate>> RetentionMatches(DB& db, const base::Context& ctx,
                                                               const RetentionRule& rule,
                                                               int64_t cutoff);
// Up to `limit` rows of the same selection, newest first (then by id).
base::Result<std::vector<RetentionSampleRow>> RetentionSample(DB& db, const base::Context& ctx,
                                                              const RetentionRule& rule,
                                                              int64_t cutoff, int64_t limit);

// The rule-binned messages in the bin whose bin time is below `cutoff`, ordered by bin
// time, then id.
base::Result<std::vector<BinnedMessage>> ExpiredBinnedMessages(DB& db, const base::Context& ctx,
                                                               int64_t cutoff);

base::Status InsertRetentionAudit(DB& db, const base::Context& ctx,
                                  const RetentionAuditEntry& entry);
// At most `limit` entries, newest first (by time, then latest inserted first).
base::Result<std::vector<RetentionAuditEntry>> RetentionAudit(DB& db, const base::Context& ctx,
                                                              int64_t limit);

}  // namespace vellumark::statedb
