// Retention rules at work: binning the messages a rule selects and, once their grace
// period has passed, erasing them for good with a line per rule in the local audit.
//
// Everything changes through records: the sweep hands `msg_deleted` and `msg_purged`
// records to the writer's Append in batches (at most `Batch` records per call), and
// deletes an erased message's object only after the batch that purged it was
// accepted. What an earlier batch appended stays when a later one fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "desktop/internal/statedb/retention.h"
#include "desktop/internal/sync/engine.h"

namespace vellumark::retention {

// What the sweep writes through. Append and Now are required.
struct RetentionWriter {
  // Appends the records in order and applies them to the state database. Either all of
  // them were appended, or an error tells that none was.
  std::function<base::Status(const base::Context&, std::span<const sync::RecordInput>)> Append;
  // Deletes a message's object on the server; optional. Called from up to
  // `DeleteThreads` threads at once.
  std::function<base::Status(const base::Context&, std::string_view)> DeleteObject;
  // Deletes many objects in one or a few requests; optional (then DeleteObject is used
  // one by one). A failed chunk is gone through with DeleteObject.
  std::function<base::Status(const base::Context&, std::span<const std::string>)> DeleteObjects;
  int DeleteThreads = 8;
  // The time now, Unix seconds.
  std::function<int64_t()> Now;
  size_t Batch = sync::kMaxAppendBatch;
};

// Bins what an enabled rule selects with age cutoff `cutoff`, marked with the rule and
// one bin time; a disabled rule bins nothing. Returns the number binned.
base::Result<int64_t> BinForRule(const base::Context& ctx, statedb::DB& db,
                                 const RetentionWriter& w, const statedb::RetentionRule& rule,
                                 int64_t cutoff);

// What a sweep did.
struct SweepResult {
  int64_t Binned = 0;
  int64_t Erased = 0;
};

// One sweep: bins for every enabled rule (ordered by name, then id), then erases the
// rule-binned messages whose bin time is more than the grace period ago, writing one
// audit row per rule. The first failure of listing, binning or erasing ends it; a failed
// object deletion or audit insert is logged and passed over.
base::Result<SweepResult> SweepRetention(const base::Context& ctx, statedb::DB& db,
                                         const RetentionWriter& w);

}  // namespace vellumark::retention
