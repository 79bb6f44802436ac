// Search over the message rows and the device's own text index.
//
// The text of messages (bodies, recipients, attachment names and text) is indexed
// only on this device, in a full-text table that keeps no copy of the text: its rows
// are numbered by `message_text_docs`, which ties each to a message by UUID. Rows are
// added, never changed: a message's text does not change, a binned message keeps its
// row (search hides it) and a purged message loses its `message_text_docs` row, which
// leaves its index entries unreachable.
#include <algorithm>

#include "base/format.h"
#include "desktop/internal/statedb/db.h"
#include "desktop/internal/statedb/fold.h"
#include "desktop/internal/statedb/query.h"
#include "desktop/internal/statedb/search.h"

namespace vellumark::statedb {
namespace {

// Text beyond this is not indexed: no one searches the middle of a book-length mail,
// and it bounds the work and size of one message.
constexpr size_t kMaxIndexedText = 1 << 20;

std::string Clip(std::string_view s) {
  if (s.size() <= kMaxIndexedText) return std::string(s);
  size_t n = kMaxIndexedText;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;  // whole characters
  return std::string(s.substr(0, n));
}

// The message rows that one term selects, as a SELECT of rowids.
constexpr std::string_view kMetaMatch = "SELECT rowid FROM messages_fts WHERE messages_fts MATCH ?";
constexpr std::string_view kTextMatch =
    "SELECT d.msg_rowid FROM messages_text t JOIN message_text_docs d ON d.docid = t.rowid "
    "WHERE messages_text MATCH ? AND d.msg_rowid IS NOT NULL";

bool Matches(std::string_view folded_name, const std::string& want) {
  if (folded_name == want) return true;
  // A mailbox named by its path also answers to its last element.
  size_t cut = folded_name.find_last_of("/.");
  return cut != std::string_view::npos && folded_name.substr(cut + 1) == want;
}

struct Built {
  std::string where;
  std::vector<std::string> args;  // bound in order; kept alive until the query ran
};

base::Result<Built> BuildWhere(Conn& c, const SearchQuery& q) {
  Built b;
  b.args.reserve(2 * q.terms.size() + 8);
  b.where = "m.deleted_seq IS NULL";
  for (const TextTerm& t : q.terms) {
    std::string meta = MatchExpression(t, false), text = MatchExpression(t, true);
    std::string set;
    if (!meta.empty()) {
      set += kMetaMatch;
      b.args.push_back(std::move(meta));
    }
    if (!text.empty()) {
      if (!set.empty()) set += " UNION ";
      set += kTextMatch;
      b.args.push_back(std::move(text));
    }
    b.where += t.negated ? " AND m.rowid NOT IN (" : " AND m.rowid IN (";
    b.where += set + ")";
  }
  if (q.has_attachment)
    b.where += *q.has_attachment ? " AND m.has_attachment = 1" : " AND m.has_attachment = 0";
  auto in_list = [&](std::string_view column, const std::vector<std::string>& ids, bool negated) {
    if (ids.empty()) {
      if (!negated) b.where += " AND 0";
      return;
    }
    // A message without folder is in none of them.
    b.where += " AND COALESCE(" + std::string(column) + ", '')" + (negated ? " NOT IN (" : " IN (");
    for (size_t i = 0; i < ids.size(); ++i) {
      b.where += i == 0 ? "?" : ", ?";
      b.args.push_back(ids[i]);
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
    if (!q.folders.empty()) in_list("m.folder_uuid", pick(q.folders), false);
    if (!q.not_folders.empty()) in_list("m.folder_uuid", pick(q.not_folders), true);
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
  return b;
}

}  // namespace

base::Result<SearchResult> DB::Search(const base::Context& ctx, std::string_view text,
                                      int64_t limit, int64_t offset) {
  VL_TRY(ctx.Err());
  if (limit <= 0) limit = 100;
  if (offset < 0) offset = 0;
  SearchQuery q = VL_TRY(ParseSearch(text));
  SearchResult out;
  if (q.Empty()) return out;
  Conn c = Acquire();
  auto read_tx = VL_TRY(Tx::Begin(c));
  Built b = VL_TRY(BuildWhere(c, q));
  std::vector<int64_t> ints;
  if (q.before) {
    b.where += " AND m.sent_at > 0 AND m.sent_at < ?";
    ints.push_back(*q.before);
  }
  if (q.after) {
    b.where += " AND m.sent_at >= ?";
    ints.push_back(*q.after);
  }
  if (q.larger) {
    b.where += " AND m.size_ciphertext > ?";
    ints.push_back(*q.larger);
  }
  if (q.smaller) {
    b.where += " AND m.size_ciphertext < ?";
    ints.push_back(*q.smaller);
  }
  auto bind = [&](Stmt& st) -> base::Status {
    int i = 1;
    for (const std::string& a : b.args) VL_TRY(st.Bind(i++, Text(a)));
    for (int64_t n : ints) VL_TRY(st.Bind(i++, Int(n)));
    return base::Ok();
  };
  // The engine refuses nothing these expressions hold; should it still, the search
  // is the user's to change, not a fault of the program.
  auto refused = [](const base::Error& e) -> base::Error {
    const SQLiteError* s = e.As<SQLiteError>();
    if (s != nullptr && s->code == 1 /* SQLITE_ERROR */) {
      return base::Errorf("%w: %w", base::Error::From(ErrBadQuery), e);
    }
    return e;
  };
  // One pass over the matches gives both the total and the page: each match's date is
  // read with it, the page's rows are sorted out in memory and only they are read whole.
  struct Key {
    bool dated;
    int64_t sent_at, rowid;
  };
  std::vector<Key> keys;
  {
    auto st = c.Prepare("SELECT m.rowid, m.sent_at FROM messages m WHERE " + b.where);
    if (!st) return base::Fail(refused(st.error()));
    VL_TRY(bind(*st));
    for (;;) {
      if (keys.size() % 8192 == 8191) VL_TRY(ctx.Err());
      auto row = st->Step();
      if (!row) return base::Fail(refused(row.error()));
      if (!*row) break;
      Row r = st->Current();
      keys.push_back(Key{!r.IsNull(1), r.Int(1), r.Int(0)});
    }
  }
  out.Total = static_cast<int64_t>(keys.size());
  if (out.Total <= offset) return out;
  // Newest first, a missing date last, ties in the order messages were first applied.
  auto before = [](const Key& x, const Key& y) {
    if (x.dated != y.dated) return x.dated;
    if (x.dated && x.sent_at != y.sent_at) return x.sent_at > y.sent_at;
    return x.rowid < y.rowid;
  };
  const size_t end = static_cast<size_t>(std::min<int64_t>(out.Total, offset + limit));
  std::partial_sort(keys.begin(), keys.begin() + static_cast<ptrdiff_t>(end), keys.end(), before);
  static const std::string row_sql =
      "SELECT " + std::string(kMessageColumns) + " FROM messages m WHERE m.rowid = ?";
  for (size_t i = static_cast<size_t>(offset); i < end; ++i) {
    VL_TRY(c.QueryRow(row_sql, {Int(keys[i].rowid)}, [&](const Row& r) -> base::Status {
      out.Messages.push_back(ReadMessage(r));
      return base::Ok();
    }));
  }
  return out;
}

base::Result<std::vector<MessageView>> DB::SearchMessages(const base::Context& ctx,
                                                          std::string_view query, int64_t limit) {
  auto page = VL_TRY(Search(ctx, query, limit, 0));
  return std::move(page.Messages);
}

base::Result<bool> DB::IndexMessageText(const base::Context& ctx, std::string_view msg_uuid,
                                        const MessageText& text) {
  std::pair<std::string, MessageText> one{std::string(msg_uuid), text};
  return VL_TRY(IndexMessageTexts(ctx, std::span(&one, 1))) == 1;
}

void FoldForIndex(MessageText& text) {
  if (text.Folded) return;
  for (std::string* s : {&text.To, &text.Cc, &text.Filenames, &text.Body}) *s = Fold(Clip(*s));
  text.Folded = true;
}

base::Result<int64_t> DB::IndexMessageTexts(
    const base::Context& ctx, std::span<const std::pair<std::string, MessageText>> texts) {
  VL_TRY(ctx.Err());
  // Folded before the connection is taken: meanwhile everyone else may use it.
  std::vector<MessageText> folded;
  folded.reserve(texts.size());
  std::vector<const MessageText*> ready;
  ready.reserve(texts.size());
  for (const auto& [msg_uuid, text] : texts) {
    if (text.Folded) {
      ready.push_back(&text);
      continue;
    }
    folded.push_back(text);
    FoldForIndex(folded.back());
    ready.push_back(&folded.back());
  }
  Conn c = Acquire();
  auto tx = VL_TRY(Tx::Begin(c));
  int64_t added = 0;
  for (size_t i = 0; i < texts.size(); ++i) {
    const std::string& msg_uuid = texts[i].first;
    const MessageText& text = *ready[i];
    bool exists =
        VL_TRY(c.QueryRow("SELECT 1 FROM message_text_docs WHERE msg_uuid = ?", {Text(msg_uuid)},
                          [](const Row&) -> base::Status { return base::Ok(); }));
    if (exists) continue;
    const std::string &to = text.To, &cc = text.Cc, &names = text.Filenames, &body = text.Body;
    const int64_t bytes = static_cast<int64_t>(to.size() + cc.size() + names.size() + body.size());
    VL_TRY(c.Run(
        "INSERT INTO message_text_docs (msg_uuid, msg_rowid, state, text_bytes, failed_parts) "
        "VALUES (?1, (SELECT rowid FROM messages WHERE msg_uuid = ?1), ?, ?, ?)",
        {Text(msg_uuid), Int(text.Unreadable ? 2 : 1), Int(bytes), Int(text.FailedParts)}));
    if (!text.Unreadable) {
      VL_TRY(c.Run(
          "INSERT INTO messages_text (rowid, to_addr, cc_addr, filenames, body) VALUES (?, ?, ?, "
          "?, ?)",
          {Int(c.LastInsertRowid()), Text(to), Text(cc), Text(names), Text(body)}));
    }
    ++added;
  }
  VL_TRY(tx.Commit());
  return added;
}

base::Result<std::vector<UnindexedMessage>> DB::MessagesWithoutText(const base::Context& ctx,
                                                                    int64_t below_rowid,
                                                                    int64_t limit) {
  VL_TRY(ctx.Err());
  Conn c = Acquire();
  std::vector<UnindexedMessage> out;
  VL_TRY(c.Query(
      "SELECT m.rowid, m.msg_uuid FROM messages m WHERE m.rowid < ? AND NOT EXISTS (SELECT 1 FROM "
      "message_text_docs d WHERE d.msg_uuid = m.msg_uuid) ORDER BY m.rowid DESC LIMIT ?",
      {Int(below_rowid), Int(limit)}, [&](const Row& r) -> base::Status {
        out.push_back(UnindexedMessage{r.Int(0), r.Text(1)});
        return base::Ok();
      }));
  return out;
}

base::Result<TextIndexStatus> DB::TextIndexProgress(const base::Context& ctx) {
  VL_TRY(ctx.Err());
  Conn c = Acquire();
  TextIndexStatus s;
  VL_TRY(c.QueryRow(
      "SELECT (SELECT count(*) FROM messages), count(*), COALESCE(sum(d.state = 2), 0), "
      "COALESCE(sum(d.failed_parts), 0), COALESCE(sum(d.text_bytes), 0) FROM message_text_docs d "
      "JOIN messages m ON m.msg_uuid = d.msg_uuid",
      {}, [&](const Row& r) -> base::Status {
        s.Messages = r.Int(0);
        s.Indexed = r.Int(1);
        s.Unreadable = r.Int(2);
        s.FailedParts = r.Int(3);
        s.TextBytes = r.Int(4);
        return base::Ok();
      }));
  return s;
}

}  // namespace vellumark::statedb
