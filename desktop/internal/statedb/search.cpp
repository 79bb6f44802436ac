#include "desktop/internal/statedb/search.h"

#include <algorithm>
#include <climits>
#include <optional>
#include <string>

namespace vellumark::statedb {

using base::sqlite::Conn;
using base::sqlite::Int;
using base::sqlite::Row;
using base::sqlite::Stmt;
using base::sqlite::Text;
using base::sqlite::Tx;
namespace {

// One account's messages (live or not) in result order, read from the covering
// index idx_messages_account, which keeps equal dates in rowid order.
constexpr std::string_view kAccountDatesSQL =
    "SELECT rowid, sent_at FROM messages WHERE account_uuid = ? ORDER BY sent_at DESC, rowid";

// Appends the rowids of full-text rows that match `query` with lo <= rowid <= hi, in
// ascending order, at most `cap` of them. Returns whether every such row was read.
base::Result<bool> ReadMatches(Conn& c, std::string_view query, int64_t lo, int64_t hi, int64_t cap,
                               std::vector<int64_t>* out) {
  Stmt st = VL_TRY(
      c.Prepare("SELECT rowid FROM messages_fts WHERE messages_fts MATCH ? AND rowid >= ? AND "
                "rowid <= ? ORDER BY rowid"));
  VL_TRY(st.Bind({Text(query), Int(lo), Int(hi)}));
  int64_t n = 0;
  while (VL_TRY(st.Step())) {
    if (n == cap) return false;
    out->push_back(st.Current().Int(0));
    ++n;
  }
  return true;
}

base::Result<std::optional<MessageView>> LiveMessage(Conn& c, int64_t rowid) {
  static const std::string sql = std::string("SELECT ") + std::string(kMessageColumns) +
                                 " FROM messages m WHERE m.rowid = ? AND m.deleted_seq IS NULL";
  std::optional<MessageView> v;
  VL_TRY(c.QueryRow(sql, {Int(rowid)}, [&](const Row& r) -> base::Status {
    v = ReadMessage(r);
    return base::Ok();
  }));
  return v;
}

// Result order of the live messages among `matches`, by reading each one's date: the
// plan of SearchBySorting without running the full-text query again.
base::Result<std::vector<MessageView>> SortMatches(const base::Context& ctx, Conn& c,
                                                   const std::vector<int64_t>& matches,
                                                   int64_t limit) {
  std::vector<OrderKey> keys;
  keys.reserve(matches.size());
  {
    Stmt st =
        VL_TRY(c.Prepare("SELECT sent_at FROM messages WHERE rowid = ? AND deleted_seq IS NULL"));
    for (int64_t rowid : matches) {
      if (keys.size() % 4096 == 4095) VL_TRY(ctx.Err());
      VL_TRY(st.Bind({Int(rowid)}));
      if (VL_TRY(st.Step())) {
        Row r = st.Current();
        keys.push_back(OrderKey{!r.IsNull(0), r.Int(0), rowid});
      }
      st.Reset();
    }
  }
  size_t n = std::min(keys.size(), static_cast<size_t>(limit));
  std::partial_sort(keys.begin(), keys.begin() + static_cast<ptrdiff_t>(n), keys.end(), Before);
  std::vector<MessageView> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    auto m = VL_TRY(LiveMessage(c, keys[i].rowid));
    if (m) out.push_back(std::move(*m));
  }
  return out;
}

// The rowid ranges whose matches decide a window: the span of its rowids, less the
// gaps between them that are wider than `tuning.split_gap` and than a
// 1/`tuning.split_share` of the span. Reading a range costs a setup (a seek in every
// segment of the index) plus each match in it, so only a wide gap is worth a range
// more: a window of two accounts imported at different times reads two short ranges
// rather than everything between them; rowids spread evenly read as one range. The
// ranges are ascending and disjoint, so the matches read from them in turn are sorted.
std::vector<std::pair<int64_t, int64_t>> Ranges(const std::vector<int64_t>& window,
                                                const SearchTuning& tuning) {
  std::vector<int64_t> rowids = window;
  std::sort(rowids.begin(), rowids.end());
  const int64_t span = rowids.back() - rowids.front();
  const int64_t gap = std::max(tuning.split_gap, span / std::max<int64_t>(tuning.split_share, 1));
  std::vector<std::pair<int64_t, int64_t>> out;
  int64_t lo = rowids.front();
  for (size_t i = 0; i + 1 < rowids.size(); ++i) {
    if (rowids[i + 1] - rowids[i] <= gap) continue;
    out.emplace_back(lo, rowids[i]);
    lo = rowids[i + 1];
  }
  out.emplace_back(lo, rowids.back());
  return out;
}

base::Result<int64_t> MaxRowid(Conn& c) {
  int64_t n = 0;
  VL_TRY(c.QueryRow("SELECT max(rowid) FROM messages", {}, [&](const Row& r) -> base::Status {
    n = r.Int(0);
    return base::Ok();
  }));
  return n;
}

}  // namespace

bool Before(const OrderKey& a, const OrderKey& b) {
  if (a.dated != b.dated) return a.dated;
  if (a.dated && a.sent_at != b.sent_at) return a.sent_at > b.sent_at;
  return a.rowid < b.rowid;
}

base::Status DateWalk::Cursor::Advance() {
  bool row = VL_TRY(stmt.Step());
  if (!row) {
    at_end = true;
    return base::Ok();
  }
  Row r = stmt.Current();
  key = OrderKey{!r.IsNull(1), r.Int(1), r.Int(0)};
  return base::Ok();
}

base::Status DateWalk::Open(Conn& c) {
  accounts_ = VL_TRY(MessageAccounts(c));
  cursors_.reserve(accounts_.size());
  for (const std::string& account : accounts_) {
    Stmt st = VL_TRY(c.Prepare(kAccountDatesSQL));
    VL_TRY(st.Bind({Text(account)}));
    cursors_.push_back(Cursor{std::move(st)});
    VL_TRY(cursors_.back().Advance());
  }
  return base::Ok();
}

base::Result<bool> DateWalk::Next(int64_t* rowid) {
  Cursor* best = nullptr;
  for (Cursor& cur : cursors_) {
    if (!cur.at_end && (best == nullptr || Before(cur.key, best->key))) best = &cur;
  }
  if (best == nullptr) return false;
  *rowid = best->key.rowid;
  VL_TRY(best->Advance());
  ++walked_;
  return true;
}

base::Result<std::vector<std::string>> MessageAccounts(Conn& c) {
  static const std::string sql =
      "WITH RECURSIVE a(id) AS (SELECT MIN(account_uuid) FROM messages UNION ALL "
      "SELECT (SELECT MIN(account_uuid) FROM messages WHERE account_uuid > a.id) FROM a "
      "WHERE a.id IS NOT NULL) SELECT id FROM a WHERE id IS NOT NULL";
  std::vector<std::string> accounts;
  VL_TRY(c.Query(sql, {}, [&](const Row& r) -> base::Status {
    accounts.push_back(r.Text(0));
    return base::Ok();
  }));
  return accounts;
}

base::Result<std::vector<MessageView>> SearchBySorting(Conn& c, std::string_view query,
                                                       int64_t limit) {
  // Full-text rows share their message's rowid, so the join is a rowid lookup.
  static const std::string sql =
      std::string("SELECT ") + std::string(kMessageColumns) +
      " FROM messages_fts f JOIN messages m ON m.rowid = f.rowid WHERE messages_fts MATCH ? "
      "AND m.deleted_seq IS NULL ORDER BY m.sent_at DESC, m.rowid LIMIT ?";
  std::vector<MessageView> out;
  VL_TRY(c.Query(sql, {Text(query), Int(limit)}, [&](const Row& r) -> base::Status {
    out.push_back(ReadMessage(r));
    return base::Ok();
  }));
  return out;
}

base::Result<std::vector<MessageView>> SearchNewestFirst(const base::Context& ctx, Conn& c,
                                                         std::string_view query, int64_t limit,
                                                         const SearchTuning& tuning) {
  // One read transaction (rolled back on return) for the many small statements below:
  // outside one, each statement opens and closes its own, which costs more than a row
  // lookup. It also gives every statement the same snapshot.
  auto read_tx = VL_TRY(Tx::Begin(c));
  // Reading match rowids costs a fraction of a microsecond each (no row is touched);
  // a query the engine rejects fails here with the engine's error.
  std::vector<int64_t> matches;
  bool complete = VL_TRY(ReadMatches(c, query, INT64_MIN, INT64_MAX,
                                     std::max<int64_t>(tuning.count_cap, 1), &matches));
  std::vector<MessageView> out;
  if (complete && matches.empty()) return out;

  auto take = [&](int64_t rowid) -> base::Status {
    auto m = VL_TRY(LiveMessage(c, rowid));
    if (m) out.push_back(std::move(*m));
    return base::Ok();
  };
  const auto full = [&] { return static_cast<int64_t>(out.size()) >= limit; };

  if (complete) {
    // A rare query: finding `limit` hits among evenly spread matches means walking
    // about limit * messages / matches entries, against a row read per match when
    // sorting.
    int64_t total = VL_TRY(MaxRowid(c));
    double n = static_cast<double>(matches.size());
    if (static_cast<double>(limit) * static_cast<double>(total) / n >
        n * static_cast<double>(tuning.walk_per_match)) {
      return SortMatches(ctx, c, matches, limit);
    }
  }

  DateWalk walk;
  VL_TRY(walk.Open(c));

  if (!complete) {
    // A frequent query: the next hits are likely among the next few hundred or
    // thousand messages. Take them as a window and read only the matches within the
    // window's rowid range, which is narrow when rowids follow dates (mail applied as
    // it arrives) and at worst the whole index. The first window expects the density
    // of matches among the lowest rowids just read.
    int64_t window = tuning.first_window;
    if (window <= 0) {
      double density = static_cast<double>(matches.size()) /
                       static_cast<double>(std::max<int64_t>(matches.back(), 1));
      window =
          std::clamp<int64_t>(static_cast<int64_t>(2.0 * limit / density), 256, int64_t{1} << 20);
    }
    int64_t read = static_cast<int64_t>(matches.size());
    std::vector<int64_t> batch, in_range;
    while (read <= tuning.window_match_budget) {
      VL_TRY(ctx.Err());
      batch.clear();
      int64_t rowid = 0;
      while (static_cast<int64_t>(batch.size()) < window && VL_TRY(walk.Next(&rowid))) {
        batch.push_back(rowid);
      }
      if (batch.empty()) return out;
      in_range.clear();
      for (auto [lo, hi] : Ranges(batch, tuning)) {
        VL_TRY(ReadMatches(c, query, lo, hi, INT64_MAX, &in_range));
      }
      read += static_cast<int64_t>(in_range.size());
      for (int64_t r : batch) {
        if (!std::binary_search(in_range.begin(), in_range.end(), r)) continue;
        VL_TRY(take(r));
        if (full()) return out;
      }
      window = std::min<int64_t>(window * 2, int64_t{1} << 30);
    }
    // The matches are older than most messages: read them all once and go on.
    matches.clear();
    VL_TRY(ReadMatches(c, query, INT64_MIN, INT64_MAX, INT64_MAX, &matches));
  }

  // The whole match set is known. Walking on costs little per message but may visit
  // many messages per hit; once it has visited more than sorting every match would
  // cost, sort instead.
  const int64_t budget = static_cast<int64_t>(
      std::min(static_cast<double>(walk.walked()) +
                   static_cast<double>(matches.size()) * static_cast<double>(tuning.walk_per_match),
               static_cast<double>(INT64_MAX / 2)));
  int64_t rowid = 0;
  while (VL_TRY(walk.Next(&rowid))) {
    if (walk.walked() > budget) return SortMatches(ctx, c, matches, limit);
    if (walk.walked() % 4096 == 0) VL_TRY(ctx.Err());
    if (!std::binary_search(matches.begin(), matches.end(), rowid)) continue;
    VL_TRY(take(rowid));
    if (full()) return out;
  }
  return out;
}

}  // namespace vellumark::statedb
