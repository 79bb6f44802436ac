// The device's own index of message text.
//
// The text of messages (bodies, recipients, attachment names and text) is indexed
// only on this device, in a full-text table that keeps no copy of the text. Its rows
// share the rowids of the message rows (so a search reads both full-text tables by
// rowid range, textsearch.cpp) and `message_text_docs` has one row per rowid used.
// Rows are added, never changed: a message's text does not change, a binned message
// keeps its row (search hides it) and a purged message's doc row stays as a mark that
// its rowid is taken, which leaves its entries unreachable. Text noted before the
// message's row exists waits in `message_text_pending`.
#include <algorithm>
#include <optional>
#include <set>
#include <unordered_set>

#include "base/format.h"
#include "desktop/internal/statedb/conversation.h"
#include "desktop/internal/statedb/db.h"
#include "desktop/internal/statedb/fold.h"
#include "desktop/internal/statedb/fts.h"

namespace vellumark::statedb {

using base::sqlite::Conn;
using base::sqlite::Int;
using base::sqlite::Row;
using base::sqlite::Stmt;
using base::sqlite::Text;
using base::sqlite::Tx;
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

struct Folded {
  std::string to, cc, names, body;
  int64_t state = 1, bytes = 0, failed = 0;
  std::string refs;  // one Message-ID a line
};

// Stores the Message-IDs a message answers.
base::Status AddRefs(Conn& c, int64_t rowid, std::string_view refs) {
  Stmt st = VL_TRY(c.Prepare("INSERT OR IGNORE INTO message_refs (msg_rowid, ref) VALUES (?, ?)"));
  for (std::string_view rest = refs; !rest.empty();) {
    size_t nl = rest.find('\n');
    std::string_view ref = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (ref.empty()) continue;
    st.Reset();
    VL_TRY(st.Bind({Int(rowid), Text(ref)}));
    VL_TRY(st.Step());
  }
  return base::Ok();
}

std::string JoinRefs(const std::vector<std::string>& refs) {
  std::string out;
  for (const std::string& r : refs) {
    if (r.empty() || r.size() > 998 || r.find('\n') != std::string::npos) continue;
    if (!out.empty()) out += '\n';
    out += r;
  }
  return out;
}

// Adds the words of a message's texts to the vocabulary of the text index.
base::Status NoteWords(Conn& c, std::initializer_list<const std::string*> texts) {
  // Mail repeats its words: a hash set keeps each once, and only those get sorted.
  std::unordered_set<std::string_view> seen;
  std::vector<std::string_view> words;
  for (const std::string* t : texts) {
    for (std::string_view w : WordViews(*t)) {
      if (seen.insert(w).second) words.push_back(w);
    }
  }
  if (words.empty()) return base::Ok();
  std::sort(words.begin(), words.end());
  Stmt st = VL_TRY(c.Prepare("INSERT OR IGNORE INTO text_terms (term) VALUES (?)"));
  for (std::string_view w : words) {
    st.Reset();
    VL_TRY(st.Bind({Text(w)}));
    VL_TRY(st.Step());
  }
  return base::Ok();
}

// Indexes one message's folded text at its rowid and notes its words.
base::Status AddText(Conn& c, int64_t rowid, std::string_view msg_uuid, const Folded& f) {
  VL_TRY(
      c.Run("INSERT INTO message_text_docs (msg_rowid, msg_uuid, state, text_bytes, failed_parts) "
            "VALUES (?, ?, ?, ?, ?)",
            {Int(rowid), Text(msg_uuid), Int(f.state), Int(f.bytes), Int(f.failed)}));
  VL_TRY(AddRefs(c, rowid, f.refs));
  if (f.state == 1) {
    VL_TRY(c.Run(
        "INSERT INTO messages_text (rowid, to_addr, cc_addr, filenames, body) VALUES (?, ?, ?, "
        "?, ?)",
        {Int(rowid), Text(f.to), Text(f.cc), Text(f.names), Text(f.body)}));
    VL_TRY(NoteWords(c, {&f.to, &f.cc, &f.names, &f.body}));
  }
  return base::Ok();
}

}  // namespace

base::Status MovePendingText(Conn& c, int64_t rowid, std::string_view msg_uuid) {
  Folded f;
  bool found = VL_TRY(c.QueryRow(
      "SELECT to_addr, cc_addr, filenames, body, state, text_bytes, failed_parts, refs FROM "
      "message_text_pending WHERE msg_uuid = ?",
      {Text(msg_uuid)}, [&](const Row& r) -> base::Status {
        f = Folded{r.Text(0), r.Text(1), r.Text(2), r.Text(3),
                   r.Int(4),  r.Int(5),  r.Int(6),  r.Text(7)};
        return base::Ok();
      }));
  if (!found) return base::Ok();
  VL_TRY(c.Run("DELETE FROM message_text_pending WHERE msg_uuid = ?", {Text(msg_uuid)}));
  bool indexed =
      VL_TRY(c.QueryRow("SELECT 1 FROM message_text_docs WHERE msg_rowid = ?", {Int(rowid)},
                        [](const Row&) -> base::Status { return base::Ok(); }));
  if (indexed) return base::Ok();
  return AddText(c, rowid, msg_uuid, f);
}

base::Status ForgetText(Conn& c, int64_t rowid, std::string_view msg_uuid) {
  VL_TRY(c.Run("DELETE FROM message_text_pending WHERE msg_uuid = ?", {Text(msg_uuid)}));
  VL_TRY(c.Run("UPDATE message_text_docs SET msg_uuid = NULL, state = 3 WHERE msg_rowid = ?",
               {Int(rowid)}));
  VL_TRY(c.Run("DELETE FROM message_refs WHERE msg_rowid = ?", {Int(rowid)}));
  return base::Ok();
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
  // A few dozen messages a transaction: the database has one connection, and the
  // interface's requests wait for whatever holds it.
  constexpr size_t kPerTransaction = 32;
  if (texts.size() > kPerTransaction) {
    int64_t added = 0;
    for (size_t i = 0; i < texts.size(); i += kPerTransaction) {
      added += VL_TRY(
          IndexMessageTexts(ctx, texts.subspan(i, std::min(kPerTransaction, texts.size() - i))));
    }
    return added;
  }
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
    const MessageText& text = *ready[i];  // folded
    std::optional<int64_t> rowid;
    int64_t links = -1;  // the doc row's links; -1: none
    bool pending = false;
    VL_TRY(c.QueryRow(
        "SELECT m.rowid, COALESCE((SELECT d.links FROM message_text_docs d WHERE d.msg_rowid = "
        "m.rowid), -1), EXISTS (SELECT 1 FROM message_text_pending p WHERE p.msg_uuid = "
        "m.msg_uuid) FROM messages m WHERE m.msg_uuid = ?",
        {Text(msg_uuid)}, [&](const Row& r) -> base::Status {
          rowid = r.Int(0);
          links = r.Int(1);
          pending = r.Int(2) != 0;
          return base::Ok();
        }));
    if (pending || links == 1) continue;  // indexed already
    if (links == 0) {
      // Text indexed before conversations were read: only its links are new.
      VL_TRY(AddRefs(c, *rowid, JoinRefs(text.References)));
      VL_TRY(c.Run("UPDATE message_text_docs SET links = 1 WHERE msg_rowid = ?", {Int(*rowid)}));
      if (!text.References.empty()) VL_TRY(JoinConversation(c, *rowid));
      ++added;
      continue;
    }
    Folded f;
    if (!text.Unreadable) {
      f.to = text.To;
      f.cc = text.Cc;
      f.names = text.Filenames;
      f.body = text.Body;
    }
    f.state = text.Unreadable ? 2 : 1;
    f.bytes = static_cast<int64_t>(f.to.size() + f.cc.size() + f.names.size() + f.body.size());
    f.failed = text.FailedParts;
    f.refs = JoinRefs(text.References);
    if (rowid) {
      VL_TRY(AddText(c, *rowid, msg_uuid, f));
      if (!f.refs.empty()) VL_TRY(JoinConversation(c, *rowid));
    } else {
      // The record is on its way (archiving indexes right after the upload).
      int64_t noted = VL_TRY(c.Run(
          "INSERT INTO message_text_pending (msg_uuid, to_addr, cc_addr, filenames, body, state, "
          "text_bytes, failed_parts, refs) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT DO "
          "NOTHING",
          {Text(msg_uuid), Text(f.to), Text(f.cc), Text(f.names), Text(f.body), Int(f.state),
           Int(f.bytes), Int(f.failed), Text(f.refs)}));
      if (noted == 0) continue;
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
  Conn c = AcquireRead();
  std::vector<UnindexedMessage> out;
  VL_TRY(c.Query(
      "SELECT m.rowid, m.msg_uuid FROM messages m WHERE m.rowid < ? AND NOT EXISTS (SELECT 1 FROM "
      "message_text_docs d WHERE d.msg_rowid = m.rowid AND d.links = 1) ORDER BY m.rowid DESC "
      "LIMIT ?",
      {Int(below_rowid), Int(limit)}, [&](const Row& r) -> base::Status {
        out.push_back(UnindexedMessage{r.Int(0), r.Text(1)});
        return base::Ok();
      }));
  return out;
}

base::Result<TextIndexStatus> DB::TextIndexProgress(const base::Context& ctx) {
  VL_TRY(ctx.Err());
  Conn c = AcquireRead();
  TextIndexStatus s;
  VL_TRY(c.QueryRow(
      "SELECT (SELECT count(*) FROM messages), count(*), COALESCE(sum(d.state = 2), 0), "
      "COALESCE(sum(d.failed_parts), 0), COALESCE(sum(d.text_bytes), 0) FROM message_text_docs d "
      "JOIN messages m ON m.rowid = d.msg_rowid WHERE d.links = 1",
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

base::Result<bool> DB::MergeTextIndex(const base::Context& ctx,
                                      std::chrono::steady_clock::time_point deadline) {
  // Pages of merge work per transaction: short enough that a request waits little.
  constexpr int64_t kPages = 400;
  const char* const tables[2] = {"messages_fts", "messages_text"};
  bool done = true;
  for (int t = 0; t < 2; ++t) {
    const std::string table = tables[t];
    for (;;) {
      VL_TRY(ctx.Err());
      Conn c = Acquire();
      int64_t segments = 0;
      VL_TRY(c.QueryRow("SELECT count(*) FROM (SELECT DISTINCT segid FROM " + table + "_idx)", {},
                        [&](const Row& r) -> base::Status {
                          segments = r.Int(0);
                          return base::Ok();
                        }));
      if (segments <= 1) {
        merging_[t] = false;
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        done = false;
        break;
      }
      // A negative amount starts merging every segment into one (the terms kept in
      // memory are written first); a positive one goes on with it.
      const bool started = merging_[t];
      // The table's structure record (rowid 10 of its data) changes with any merge work.
      const std::string structure = "SELECT block FROM " + table + "_data WHERE id = 10";
      base::Bytes before, after;
      auto read = [](base::Bytes* into) {
        return [into](const Row& r) -> base::Status {
          *into = r.Blob(0);
          return base::Ok();
        };
      };
      auto tx = VL_TRY(Tx::Begin(c));
      VL_TRY(c.QueryRow(structure, {}, read(&before)));
      VL_TRY(c.Run("INSERT INTO " + table + " (" + table + ", rank) VALUES ('merge', ?)",
                   {Int(started ? kPages : -kPages)}));
      VL_TRY(c.QueryRow(structure, {}, read(&after)));
      VL_TRY(tx.Commit());
      if (after != before) {
        merging_[t] = true;
      } else if (started) {
        merging_[t] = false;  // that merge ended; segments written since start another
      } else {
        break;  // nothing the engine would merge
      }
    }
    if (!done) break;
  }
  return done;
}

}  // namespace vellumark::statedb
