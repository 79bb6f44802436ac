// Search as the user types it, newest first.
//
// A term matches a message when either full-text table has it: the message rows' own
// (subject, sender, snippet) or the device's text index (bodies, recipients,
// attachments). Both are keyed by the message's rowid, so each can be read for a
// rowid range alone. That gives two plans:
//  - a rare term (at most kSearchTotalCap matches) is read whole; its matches are
//    checked against the other terms and conditions and sorted by date;
//  - otherwise messages are walked newest first through the date indexes, a window at
//    a time, and each window keeps the messages that every term matches within its
//    rowid ranges, so a frequent word stops after one page. The total is counted in
//    rowid order up to kSearchTotalCap and reported as "at least" beyond it.
#include <algorithm>
#include <cmath>
#include <optional>

#include "base/format.h"
#include "desktop/internal/statedb/db.h"
#include "desktop/internal/statedb/fold.h"
#include "desktop/internal/statedb/query.h"
#include "desktop/internal/statedb/search.h"

namespace vellumark::statedb {

using base::sqlite::Conn;
using base::sqlite::Int;
using base::sqlite::Row;
using base::sqlite::SQLiteError;
using base::sqlite::Stmt;
using base::sqlite::Text;
using base::sqlite::Tx;
using base::sqlite::Value;
namespace {

constexpr std::string_view kMetaAll =
    "SELECT rowid FROM messages_fts WHERE messages_fts MATCH ?1 ORDER BY rowid LIMIT ?2";
constexpr std::string_view kTextAll =
    "SELECT rowid FROM messages_text WHERE messages_text MATCH ?1 ORDER BY rowid LIMIT ?2";
constexpr std::string_view kMetaFrom =
    "SELECT rowid FROM messages_fts WHERE messages_fts MATCH ?1 AND rowid >= ?2 ORDER BY rowid "
    "LIMIT ?3";
constexpr std::string_view kTextFrom =
    "SELECT rowid FROM messages_text WHERE messages_text MATCH ?1 AND rowid >= ?2 ORDER BY rowid "
    "LIMIT ?3";
constexpr std::string_view kMetaRange =
    "SELECT rowid FROM messages_fts WHERE messages_fts MATCH ?1 AND rowid >= ?2 AND rowid <= ?3 "
    "ORDER BY rowid";
constexpr std::string_view kTextRange =
    "SELECT rowid FROM messages_text WHERE messages_text MATCH ?1 AND rowid >= ?2 AND rowid <= ?3 "
    "ORDER BY rowid";

using Rowids = std::vector<int64_t>;  // ascending, no repeats

void MergeInto(Rowids* into, const Rowids& more) {
  Rowids out;
  out.reserve(into->size() + more.size());
  std::set_union(into->begin(), into->end(), more.begin(), more.end(), std::back_inserter(out));
  into->swap(out);
}

// The messages one text term matches, read from both tables.
class Term {
 public:
  explicit Term(const TextTerm& t) : term_(t), negated_(t.negated) {}

  bool negated() const { return negated_; }
  // The expression for messages_fts (0) or messages_text (1); empty: cannot match there.
  const std::string& expr(int table) const { return exprs_[table]; }
  bool complete() const { return complete_; }
  const Rowids& all() const { return all_; }
  // Matches per rowid among the lowest rowids, from the probe (1 when complete).
  double density() const { return density_; }

  // Reads up to `cap` matches of each table, lowest rowids first; the term is complete
  // when neither had more.
  base::Status Probe(Conn& c, int64_t cap) {
    VL_TRY(Express(c));
    if (read_once_) return ReadAll(c);
    complete_ = true;
    density_ = 0;
    for (int t = 0; t < 2; ++t) {
      if (exprs_[t].empty()) continue;
      Rowids got;
      Stmt st = VL_TRY(c.Prepare(t == 0 ? kMetaAll : kTextAll));
      VL_TRY(st.Bind({Text(exprs_[t]), Int(cap + 1)}));
      while (VL_TRY(st.Step())) got.push_back(st.Current().Int(0));
      if (static_cast<int64_t>(got.size()) > cap) {
        complete_ = false;
        density_ = std::max(density_, static_cast<double>(got.size()) /
                                          static_cast<double>(got.back() - got.front() + 1));
      }
      MergeInto(&all_, got);
    }
    if (complete_) density_ = 1;
    return base::Ok();
  }

  // All matches at once (see read_once_).
  base::Status ReadAll(Conn& c) {
    for (int t = 0; t < 2; ++t) {
      if (exprs_[t].empty()) continue;
      Rowids got;
      Stmt st = VL_TRY(c.Prepare(t == 0 ? kMetaAll : kTextAll));
      VL_TRY(st.Bind({Text(exprs_[t]), Int(INT64_MAX)}));
      while (VL_TRY(st.Step())) got.push_back(st.Current().Int(0));
      MergeInto(&all_, got);
    }
    complete_ = true;
    density_ = 1;
    return base::Ok();
  }

  // The expressions for both tables. The engine merges the entries of every word a
  // prefix stands for on each read, which costs more than naming the words unless there
  // are very many of them; the text index keeps its vocabulary for this.
  base::Status Express(Conn& c) {
    if (!term_.prefix || term_.words.empty()) {
      exprs_[0] = MatchExpression(term_, false);
      exprs_[1] = MatchExpression(term_, true);
      return base::Ok();
    }
    // The text index keeps its vocabulary; the message rows' table is small enough to
    // list its own words.
    constexpr int64_t kMaxCompletions = 4096;
    // A word start that most words share excludes nearly everything: reading its
    // matches once costs less than naming its words window after window.
    constexpr int64_t kManyCompletions = 256;
    const std::string& start = term_.words.back();
    for (int t = 0; t < 2; ++t) {
      std::vector<std::string> words;
      VL_TRY(c.Query(t == 0
                         ? "SELECT term FROM temp.messages_fts_vocab WHERE term >= ? AND term < ? "
                           "LIMIT ?"
                         : "SELECT term FROM text_terms WHERE term >= ? AND term < ? LIMIT ?",
                     {Text(start), Text(start + '\xff'), Int(kMaxCompletions + 1)},
                     [&](const Row& r) -> base::Status {
                       words.push_back(r.Text(0));
                       return base::Ok();
                     }));
      const auto n = static_cast<int64_t>(words.size());
      if (negated_ && n > kManyCompletions) read_once_ = true;
      // The engine's own merge reads every entry of every word on each read, in either
      // table (150 ms a read for a two-letter start of a million messages' subjects,
      // against 10-70 ms naming its 1,500 words).
      if (n > kMaxCompletions || read_once_) {
        exprs_[t] = MatchExpression(term_, t == 1);
      } else {
        exprs_[t] = MatchExpression(term_, t == 1, &words);
        words_ = std::max(words_, n);
      }
    }
    if (read_once_) {
      exprs_[0] = MatchExpression(term_, false);
      exprs_[1] = MatchExpression(term_, true);
    }
    return base::Ok();
  }

  // The term's matches among `cands`: from the whole set when complete, otherwise
  // read for the rowid ranges that hold the candidates. A gap between candidates is
  // left unread when reading its matches would cost more than opening another range.
  base::Result<Rowids> Among(Conn& c, const Rowids& cands) {
    Rowids out;
    if (cands.empty()) return out;
    if (complete_) {
      std::set_intersection(cands.begin(), cands.end(), all_.begin(), all_.end(),
                            std::back_inserter(out));
      return out;
    }
    for (int t = 0; t < 2; ++t) {
      if (exprs_[t].empty()) continue;
      if (!stmts_[t]) stmts_[t].emplace(VL_TRY(c.Prepare(t == 0 ? kMetaRange : kTextRange)));
    }
    // Opening a range costs about as much as reading a few dozen matches, and more for
    // each word a prefix was expanded to.
    const double gap = (48.0 + 64.0 * static_cast<double>(words_)) / std::max(density_, 1e-6);
    Rowids found;
    auto read = [&](int64_t lo, int64_t hi) -> base::Status {
      Rowids part;
      for (int t = 0; t < 2; ++t) {
        if (!stmts_[t]) continue;
        Stmt& st = *stmts_[t];
        st.Reset();
        VL_TRY(st.Bind({Text(exprs_[t]), Int(lo), Int(hi)}));
        size_t before = part.size();
        while (VL_TRY(st.Step())) part.push_back(st.Current().Int(0));
        if (t == 1 && before > 0 && part.size() > before) {
          std::inplace_merge(part.begin(), part.begin() + static_cast<ptrdiff_t>(before),
                             part.end());
          part.erase(std::unique(part.begin(), part.end()), part.end());
        }
      }
      found.insert(found.end(), part.begin(), part.end());
      return base::Ok();
    };
    int64_t lo = cands.front();
    for (size_t i = 0; i + 1 < cands.size(); ++i) {
      if (static_cast<double>(cands[i + 1] - cands[i]) <= gap) continue;
      VL_TRY(read(lo, cands[i]));
      lo = cands[i + 1];
    }
    VL_TRY(read(lo, cands.back()));
    std::set_intersection(cands.begin(), cands.end(), found.begin(), found.end(),
                          std::back_inserter(out));
    return out;
  }

 private:
  TextTerm term_;
  bool negated_;
  std::string exprs_[2];  // messages_fts, messages_text; empty: cannot match there
  std::optional<Stmt> stmts_[2];
  bool complete_ = false;
  Rowids all_;
  double density_ = 0;
  int64_t words_ = 0;  // words the text expression names for a prefix
  bool read_once_ = false;
};

bool Matches(std::string_view folded_name, const std::string& want) {
  if (folded_name == want) return true;
  // A mailbox named by its path also answers to its last element.
  size_t cut = folded_name.find_last_of("/.");
  return cut != std::string_view::npos && folded_name.substr(cut + 1) == want;
}

// The conditions on a message's row besides its text, as SQL on `messages m`.
struct Conditions {
  bool never = false;  // an operator that names nothing (a folder that does not exist)
  std::string where;
  std::vector<Value> args;  // texts point into `texts`
  std::vector<std::string> texts;
};

base::Result<Conditions> BuildConditions(Conn& c, const SearchQuery& q) {
  Conditions b;
  b.texts.reserve(64);
  std::vector<std::pair<bool, size_t>> order;  // (is text, index into texts / ints)
  std::vector<int64_t> ints;
  b.where = "m.deleted_seq IS NULL";
  if (q.has_attachment)
    b.where += *q.has_attachment ? " AND m.has_attachment = 1" : " AND m.has_attachment = 0";
  auto in_list = [&](std::string_view column, const std::vector<std::string>& ids, bool negated) {
    if (ids.empty()) {
      if (!negated) b.never = true;
      return;
    }
    // A message without folder is in none of them.
    b.where += " AND COALESCE(" + std::string(column) + ", '')" + (negated ? " NOT IN (" : " IN (");
    for (size_t i = 0; i < ids.size(); ++i) {
      b.where += i == 0 ? "?" : ", ?";
      order.emplace_back(true, b.texts.size());
      b.texts.push_back(ids[i]);
    }
    b.where += ")";
  };
  if (!q.folders.empty() || !q.not_folders.empty()) {
    std::vector<std::pair<std::string, std::string>> folders;  // key, folded name
    VL_TRY(c.Query("SELECT folder_uuid, name FROM mail_folders", {},
                   [&](const Row& r) -> base::Status {
                     folders.emplace_back(r.Text(0), Fold(r.Text(1)));
                     return base::Ok();
                   }));
    auto pick = [&](const std::vector<std::string>& wanted) {
      std::vector<std::string> ids;
      for (const auto& [id, name] : folders) {
        for (const std::string& w : wanted) {
          if (Matches(name, w) || Matches(Fold(id), w)) {
            ids.push_back(id);
            break;
          }
        }
      }
      return ids;
    };
    // A message is in a folder as its own or as a further one (message_folders).
    auto in_folders = [&](const std::vector<std::string>& ids, bool negated) {
      if (ids.empty()) {
        if (!negated) b.never = true;
        return;
      }
      auto marks = [&] {
        std::string list;
        for (size_t i = 0; i < ids.size(); ++i) {
          list += i == 0 ? "?" : ", ?";
          order.emplace_back(true, b.texts.size());
          b.texts.push_back(ids[i]);
        }
        return list;
      };
      b.where += negated ? " AND NOT (" : " AND (";
      b.where += "COALESCE(m.folder_uuid, '') IN (" + marks() + ")";
      b.where += " OR m.msg_uuid IN (SELECT msg_uuid FROM message_folders WHERE folder_uuid IN (" +
                 marks() + ")))";
    };
    if (!q.folders.empty()) in_folders(pick(q.folders), false);
    if (!q.not_folders.empty()) in_folders(pick(q.not_folders), true);
  }
  if (!q.accounts.empty() || !q.not_accounts.empty()) {
    std::vector<std::pair<std::string, std::string>> accounts;  // id, folded names
    VL_TRY(
        c.Query("SELECT account_uuid, COALESCE(login_email, '') || ' ' || "
                "COALESCE(display_name, '') FROM accounts",
                {}, [&](const Row& r) -> base::Status {
                  accounts.emplace_back(r.Text(0), Fold(r.Text(1)));
                  return base::Ok();
                }));
    auto pick = [&](const std::vector<std::string>& wanted) {
      std::vector<std::string> ids;
      for (const auto& [id, names] : accounts) {
        for (const std::string& w : wanted) {
          if (names.find(w) != std::string::npos || id == w) {
            ids.push_back(id);
            break;
          }
        }
      }
      return ids;
    };
    if (!q.accounts.empty()) in_list("m.account_uuid", pick(q.accounts), false);
    if (!q.not_accounts.empty()) in_list("m.account_uuid", pick(q.not_accounts), true);
  }
  auto number = [&](std::string_view sql, int64_t n) {
    b.where += sql;
    order.emplace_back(false, ints.size());
    ints.push_back(n);
  };
  if (q.before) number(" AND m.sent_at > 0 AND m.sent_at < ?", *q.before);
  if (q.after) number(" AND m.sent_at >= ?", *q.after);
  if (q.larger) number(" AND m.size_ciphertext > ?", *q.larger);
  if (q.smaller) number(" AND m.size_ciphertext < ?", *q.smaller);
  for (auto [is_text, i] : order) b.args.push_back(is_text ? Text(b.texts[i]) : Int(ints[i]));
  return b;
}

// Everything a search checks of a candidate, with its statements.
class Matcher {
 public:
  Matcher(Conn& c, const SearchQuery& q, Conditions cond, int64_t cap)
      : c_(c), cond_(std::move(cond)), cap_(cap) {
    terms_.reserve(q.terms.size());
    for (const TextTerm& t : q.terms) terms_.emplace_back(t);
  }

  base::Status Probe() {
    for (Term& t : terms_) VL_TRY(t.Probe(c_, cap_));
    return base::Ok();
  }

  // The positive term with the fewest matches, when it is complete.
  Term* RareTerm() {
    Term* best = nullptr;
    for (Term& t : terms_) {
      if (t.negated() || !t.complete()) continue;
      if (best == nullptr || t.all().size() < best->all().size()) best = &t;
    }
    return best;
  }

  // The positive term with the fewest matches per rowid (any, when none is positive).
  Term* SparsestTerm() {
    Term* best = nullptr;
    for (Term& t : terms_) {
      if (!t.negated() && (best == nullptr || t.density() < best->density())) best = &t;
    }
    return best;
  }

  // How dense hits are likely to be among messages, for sizing windows.
  double Density() {
    double d = 1;
    for (Term& t : terms_) {
      if (!t.negated()) d = std::min(d, t.density());
    }
    return d;
  }

  // The candidates (ascending) that every term and condition keeps, with their keys.
  base::Result<std::vector<OrderKey>> Keep(const Rowids& cands, const Term* known = nullptr) {
    Rowids left = cands;
    for (Term& t : terms_) {
      if (left.empty()) break;
      if (&t == known) continue;
      Rowids hit = VL_TRY(t.Among(c_, left));
      Rowids next;
      if (t.negated()) {
        std::set_difference(left.begin(), left.end(), hit.begin(), hit.end(),
                            std::back_inserter(next));
      } else {
        next.swap(hit);
      }
      left.swap(next);
    }
    std::vector<OrderKey> out;
    out.reserve(left.size());
    if (left.empty()) return out;
    if (!row_) {
      row_.emplace(VL_TRY(
          c_.Prepare("SELECT m.sent_at FROM messages m WHERE m.rowid = ? AND " + cond_.where)));
    }
    Stmt& st = *row_;
    for (int64_t rowid : left) {
      st.Reset();
      VL_TRY(st.Bind(1, Int(rowid)));
      int i = 2;
      for (const Value& v : cond_.args) VL_TRY(st.Bind(i++, v));
      if (VL_TRY(st.Step())) {
        Row r = st.Current();
        out.push_back(OrderKey{!r.IsNull(0), r.Int(0), rowid});
      }
    }
    st.Reset();
    return out;
  }

  // Counts hits in rowid order up to `cap`: the sparsest term's matches, or every
  // message when no term is positive.
  base::Result<int64_t> CountUpTo(const base::Context& ctx, int64_t cap) {
    Term* driver = SparsestTerm();
    if (terms_.empty()) {
      int64_t n = 0;
      Stmt st = VL_TRY(c_.Prepare("SELECT count(*) FROM (SELECT 1 FROM messages m WHERE " +
                                  cond_.where + " LIMIT ?)"));
      int i = 1;
      for (const Value& v : cond_.args) VL_TRY(st.Bind(i++, v));
      VL_TRY(st.Bind(i, Int(cap)));
      if (VL_TRY(st.Step())) n = st.Current().Int(0);
      return n;
    }
    int64_t count = 0, from = INT64_MIN;
    // Each read of a term opens its entries again, so the first chunk is one that would
    // do if every match counted.
    int64_t chunk_size = cap;
    for (;;) {
      const int64_t n = chunk_size;
      chunk_size = std::min<int64_t>(chunk_size * 2, int64_t{1} << 20);
      VL_TRY(ctx.Err());
      Rowids chunk;
      // The next n rowids of the driver (or of the messages), whole ranges only.
      int64_t to = INT64_MAX;
      if (driver == nullptr) {
        VL_TRY(c_.Query("SELECT rowid FROM messages WHERE rowid >= ? ORDER BY rowid LIMIT ?",
                        {Int(from), Int(n)}, [&](const Row& r) -> base::Status {
                          chunk.push_back(r.Int(0));
                          return base::Ok();
                        }));
        if (static_cast<int64_t>(chunk.size()) == n) to = chunk.back();
      } else {
        for (int t = 0; t < 2; ++t) {
          const std::string& e = driver->expr(t);
          if (e.empty()) continue;
          Rowids got;
          VL_TRY(c_.Query(t == 0 ? kMetaFrom : kTextFrom, {Text(e), Int(from), Int(n)},
                          [&](const Row& r) -> base::Status {
                            got.push_back(r.Int(0));
                            return base::Ok();
                          }));
          if (static_cast<int64_t>(got.size()) == n) to = std::min(to, got.back());
          MergeInto(&chunk, got);
        }
        std::erase_if(chunk, [&](int64_t r) { return r > to; });
      }
      if (chunk.empty()) return count;
      count += static_cast<int64_t>(VL_TRY(Keep(chunk, driver)).size());
      if (count >= cap) return cap;
      if (to == INT64_MAX) return count;
      from = to + 1;
    }
  }

 private:
  Conn& c_;
  Conditions cond_;
  int64_t cap_;
  std::vector<Term> terms_;
  std::optional<Stmt> row_;
};

}  // namespace

base::Result<SearchResult> DB::Search(const base::Context& ctx, std::string_view text,
                                      int64_t limit, int64_t offset) {
  VL_TRY(ctx.Err());
  if (limit <= 0) limit = 100;
  if (offset < 0) offset = 0;
  SearchQuery q = VL_TRY(ParseSearch(text));
  SearchResult out;
  if (q.Empty()) return out;
  Conn c = AcquireRead();
  auto read_tx = VL_TRY(Tx::Begin(c));
  // The engine refuses nothing these expressions hold; should it still, the search
  // is the user's to change, not a fault of the program.
  auto refused = [](const base::Error& e) -> base::Error {
    const SQLiteError* s = e.As<SQLiteError>();
    if (s != nullptr && s->code == 1 /* SQLITE_ERROR */) {
      return base::Errorf("%w: %w", base::Error::From(ErrBadQuery), e);
    }
    return e;
  };
  auto run = [&]() -> base::Status {
    const int64_t cap = std::max<int64_t>(search_cap_, 1);
    Conditions cond = VL_TRY(BuildConditions(c, q));
    if (cond.never) return base::Ok();
    Matcher m(c, q, std::move(cond), cap);
    VL_TRY(m.Probe());
    static const std::string row_sql =
        "SELECT " + std::string(kMessageColumns) + " FROM messages m WHERE m.rowid = ?";
    auto take = [&](int64_t rowid) -> base::Status {
      VL_TRY(c.QueryRow(row_sql, {Int(rowid)}, [&](const Row& r) -> base::Status {
        out.Messages.push_back(ReadMessage(r));
        return base::Ok();
      }));
      return base::Ok();
    };
    const int64_t want = offset + limit;
    if (Term* rare = m.RareTerm()) {
      // Every match is known: check them all, sort, and the total is exact.
      std::vector<OrderKey> keys = VL_TRY(m.Keep(rare->all(), rare));
      out.Total = static_cast<int64_t>(keys.size());
      if (out.Total <= offset) return base::Ok();
      const size_t end = static_cast<size_t>(std::min<int64_t>(out.Total, want));
      std::partial_sort(keys.begin(), keys.begin() + static_cast<ptrdiff_t>(end), keys.end(),
                        Before);
      for (size_t i = static_cast<size_t>(offset); i < end; ++i) VL_TRY(take(keys[i].rowid));
      return base::Ok();
    }
    // Newest first, a window of candidates at a time; the first window expects hits as
    // dense as the sparsest term's matches.
    DateWalk walk;
    VL_TRY(walk.Open(c));
    int64_t window = std::clamp<int64_t>(
        static_cast<int64_t>(std::ceil(1.5 * static_cast<double>(want) / m.Density())), 256,
        int64_t{1} << 16);
    // Hits that dense fill the count too within a window not much larger: one read of
    // each term then serves the page and the total.
    if (m.Density() >= 0.5) window = std::max<int64_t>(window, 2 * (cap + 1));
    std::vector<int64_t> hits;
    bool walked_all = false;
    while (static_cast<int64_t>(hits.size()) < want) {
      VL_TRY(ctx.Err());
      Rowids batch;
      int64_t rowid = 0;
      while (static_cast<int64_t>(batch.size()) < window && VL_TRY(walk.Next(&rowid))) {
        batch.push_back(rowid);
      }
      if (batch.empty()) {
        walked_all = true;
        break;
      }
      Rowids sorted = batch;
      std::sort(sorted.begin(), sorted.end());
      std::vector<OrderKey> kept = VL_TRY(m.Keep(sorted));
      Rowids ok;
      ok.reserve(kept.size());
      for (const OrderKey& k : kept) ok.push_back(k.rowid);
      for (int64_t r : batch) {
        if (std::binary_search(ok.begin(), ok.end(), r)) hits.push_back(r);
      }
      // Each window reads every term again, so windows grow as fast as the hits seen so
      // far say they must.
      const double seen = static_cast<double>(walk.walked());
      const double left = static_cast<double>(want) - static_cast<double>(hits.size());
      int64_t grow = window * 8;
      if (!hits.empty()) {
        grow = static_cast<int64_t>(1.2 * left * seen / static_cast<double>(hits.size()));
      }
      window = std::clamp<int64_t>(grow, window * 2, std::min<int64_t>(window * 8, 1 << 20));
    }
    for (size_t i = static_cast<size_t>(offset);
         i < std::min(hits.size(), static_cast<size_t>(want)); ++i) {
      VL_TRY(take(hits[i]));
    }
    if (walked_all) {
      out.Total = static_cast<int64_t>(hits.size());
      return base::Ok();
    }
    // The walk may already have seen more hits than are counted.
    out.Total = static_cast<int64_t>(hits.size()) > cap ? static_cast<int64_t>(hits.size())
                                                        : VL_TRY(m.CountUpTo(ctx, cap + 1));
    if (out.Total > cap) {
      out.TotalCapped = true;
      out.Total = std::max<int64_t>(cap, want);
    }
    return base::Ok();
  };
  if (auto st = run(); !st) return base::Fail(refused(st.error()));
  return out;
}

base::Result<std::vector<MessageView>> DB::SearchMessages(const base::Context& ctx,
                                                          std::string_view query, int64_t limit) {
  auto page = VL_TRY(Search(ctx, query, limit, 0));
  return std::move(page.Messages);
}

}  // namespace vellumark::statedb
