// Full-text search of live messages, newest first.
//
// Both strategies return the same rows in the same order: live messages whose
// full-text row matches the FTS5 query, by `sent_at` descending (a missing date last),
// ties by rowid ascending (the order in which messages were first applied). A query
// the full-text engine rejects fails with the engine's error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sqlite.h"
#include "desktop/internal/statedb/db.h"

namespace vellumark::statedb {

// The columns of a `MessageView` from `messages m`, in the order `ReadMessage` reads.
inline constexpr std::string_view kMessageColumns =
    "m.msg_uuid, m.account_uuid, m.folder_uuid, m.subject, m.sender, m.snippet, m.sent_at, "
    "m.size_ciphertext, m.has_attachment";
MessageView ReadMessage(const base::sqlite::Row& r);

// The accounts that have message rows (live or not), found by skipping through
// idx_messages_account: one seek per account instead of a scan.
base::Result<std::vector<std::string>> MessageAccounts(base::sqlite::Conn& c);

// A message's place in result order: newer first, a missing date last (as SQLite
// orders NULL descending), then rowid ascending.
struct OrderKey {
  bool dated = false;
  int64_t sent_at = 0;
  int64_t rowid = 0;
};
bool Before(const OrderKey& a, const OrderKey& b);

// Every message (live or not) in result order: a merge of the accounts' date indexes
// (idx_messages_account keeps equal dates in rowid order). Archives have a handful of
// accounts, so the merge picks the next row by a linear scan. Not movable: the
// statements are bound to the account texts it holds.
class DateWalk {
 public:
  DateWalk() = default;
  DateWalk(const DateWalk&) = delete;
  DateWalk& operator=(const DateWalk&) = delete;

  base::Status Open(base::sqlite::Conn& c);
  // The rowid of the next message; false once every message was visited.
  base::Result<bool> Next(int64_t* rowid);
  int64_t walked() const { return walked_; }

 private:
  struct Cursor {
    base::sqlite::Stmt stmt;
    bool at_end = false;
    OrderKey key;
    base::Status Advance();
  };
  std::vector<std::string> accounts_;  // fixed once Open binds them
  std::vector<Cursor> cursors_;
  int64_t walked_ = 0;
};

// When to stop enumerating matches and walk the date indexes instead. The defaults
// suit any archive; tests shrink them to reach every path on a small fixture.
struct SearchTuning {
  // Matches read before the query counts as frequent. A rarer query has its whole
  // match set in memory; a frequent one is tested window by window.
  int64_t count_cap = 8192;
  // How many index entries walking costs as much as reading and sorting one match.
  int64_t walk_per_match = 16;
  // Candidates of the first window of a frequent query; 0 derives it from the density
  // of matches. Later windows double.
  int64_t first_window = 0;
  // Matches read window by window before the whole match set is read instead.
  int64_t window_match_budget = 4 * 8192;
  // A gap between a window's rowids is left unread when it is wider than `split_gap`
  // rowids and than 1/`split_share` of the window's span.
  int64_t split_gap = 2048;
  int64_t split_share = 8;
};

// The plain plan: joins every match with its row and sorts all of them by date. Cheap
// for a few hundred matches, slow for hundreds of thousands; kept as the reference
// that SearchNewestFirst is checked against.
base::Result<std::vector<MessageView>> SearchBySorting(base::sqlite::Conn& c,
                                                       std::string_view query, int64_t limit);

// Reads the match set (rowids only); a rare query's few matches are then sorted by
// date. Otherwise walks messages newest first through each account's date index and
// keeps those in the match set, so a frequent query stops after `limit` hits; falls
// back to sorting when the walk turns out dearer. Checks `ctx` between steps.
base::Result<std::vector<MessageView>> SearchNewestFirst(const base::Context& ctx,
                                                         base::sqlite::Conn& c,
                                                         std::string_view query, int64_t limit,
                                                         const SearchTuning& tuning = {});

}  // namespace vellumark::statedb
