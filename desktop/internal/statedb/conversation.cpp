#include "desktop/internal/statedb/conversation.h"

#include <algorithm>
#include <set>

#include "desktop/internal/statedb/db.h"
#include "desktop/internal/statedb/fold.h"
#include "desktop/internal/statedb/search.h"

namespace vellumark::statedb {

using base::sqlite::Conn;
using base::sqlite::Int;
using base::sqlite::Row;
using base::sqlite::Text;
using base::sqlite::Tx;
namespace {

// Reply and forward prefixes as mail programs write them, folded.
constexpr std::string_view kPrefixes[] = {"re",   "fw",  "fwd", "aw", "sv",  "vs",  "wg",
                                          "antw", "odp", "tr",  "rv", "ref", "res", "enc"};

// A conversation holds at most this many messages; the walk stops there.
constexpr size_t kMaxWalk = 2000;
// The subject fallback joins messages written this close to each other.
constexpr int64_t kSubjectWindow = 60 * 86400;

struct Found {
  int64_t rowid;
  OrderKey key;
};

}  // namespace

std::string BaseSubject(std::string_view subject, bool* reply) {
  std::string s = Fold(subject);
  *reply = false;
  auto trim = [&] {
    size_t a = s.find_first_not_of(" \t");
    s.erase(0, a == std::string::npos ? s.size() : a);
  };
  for (bool more = true; more;) {
    more = false;
    trim();
    if (!s.empty() && s[0] == '[') {
      size_t close = s.find(']');
      if (close != std::string::npos) {
        s.erase(0, close + 1);
        more = true;
        continue;
      }
    }
    for (std::string_view p : kPrefixes) {
      if (s.compare(0, p.size(), p) != 0) continue;
      size_t i = p.size();
      while (i < s.size() && s[i] == ' ') ++i;
      // "Re[2]:" and "Re (2):" count replies.
      if (i < s.size() && (s[i] == '[' || s[i] == '(')) {
        size_t close = s.find(s[i] == '[' ? ']' : ')', i);
        if (close == std::string::npos) continue;
        i = close + 1;
      }
      while (i < s.size() && s[i] == ' ') ++i;
      if (i < s.size() && s[i] == ':') {
        s.erase(0, i + 1);
        *reply = true;
        more = true;
        break;
      }
    }
  }
  std::string out;
  for (char ch : s) {
    if (ch == ' ' || ch == '\t') {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += ch;
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

base::Result<std::vector<MessageView>> DB::Conversation(const base::Context& ctx,
                                                        std::string_view msg_uuid, int64_t limit) {
  VL_TRY(ctx.Err());
  if (limit <= 0) limit = 200;
  Conn c = AcquireRead();
  auto read_tx = VL_TRY(Tx::Begin(c));
  int64_t start = 0, sent_at = 0;
  std::string account, own_id, subject;
  bool known = VL_TRY(c.QueryRow(
      "SELECT rowid, account_uuid, COALESCE(rfc822_message_id, ''), COALESCE(subject, ''), "
      "COALESCE(sent_at, 0) FROM messages WHERE msg_uuid = ?",
      {Text(msg_uuid)}, [&](const Row& r) -> base::Status {
        start = r.Int(0);
        account = r.Text(1);
        own_id = r.Text(2);
        subject = r.Text(3);
        sent_at = r.Int(4);
        return base::Ok();
      }));
  std::vector<MessageView> out;
  if (!known) return out;

  // A walk over Message-IDs: each message brings its own and those it answers, and
  // every message of the account with one of them, or answering one, joins. Messages
  // that were never archived still join their replies through the IDs the replies
  // name; a loop of references ends because nothing is visited twice.
  std::set<int64_t> members{start};
  std::set<std::string> ids, todo;
  auto add_id = [&](std::string id) {
    if (!id.empty() && ids.insert(id).second) todo.insert(std::move(id));
  };
  auto add_refs = [&](int64_t rowid) -> base::Status {
    std::vector<std::string> refs;
    VL_TRY(c.Query("SELECT ref FROM message_refs WHERE msg_rowid = ?", {Int(rowid)},
                   [&](const Row& r) -> base::Status {
                     refs.push_back(r.Text(0));
                     return base::Ok();
                   }));
    for (std::string& r : refs) add_id(std::move(r));
    return base::Ok();
  };
  add_id(own_id);
  VL_TRY(add_refs(start));
  while (!todo.empty() && members.size() < kMaxWalk) {
    VL_TRY(ctx.Err());
    std::string id = *todo.begin();
    todo.erase(todo.begin());
    std::vector<std::pair<int64_t, std::string>> joined;  // rowid, its Message-ID
    auto take = [&](const Row& r) -> base::Status {
      joined.emplace_back(r.Int(0), r.Text(1));
      return base::Ok();
    };
    VL_TRY(c.Query(
        "SELECT rowid, COALESCE(rfc822_message_id, '') FROM messages WHERE account_uuid = ? AND "
        "rfc822_message_id = ?",
        {Text(account), Text(id)}, take));
    VL_TRY(c.Query(
        "SELECT m.rowid, COALESCE(m.rfc822_message_id, '') FROM message_refs r JOIN messages m ON "
        "m.rowid = r.msg_rowid WHERE r.ref = ? AND m.account_uuid = ?",
        {Text(id), Text(account)}, take));
    for (auto& [rowid, mid] : joined) {
      if (!members.insert(rowid).second) continue;
      add_id(std::move(mid));
      VL_TRY(add_refs(rowid));
    }
  }

  if (members.size() == 1) {
    // Linked to nothing: the messages of the account with the same subject, when the
    // pair has a reply among it, written within a few weeks of it and linked to
    // nothing either.
    bool reply = false;
    std::string base = BaseSubject(subject, &reply);
    std::vector<std::string> words = Words(base);
    if (!words.empty() && sent_at != 0) {
      std::string expr = "subject : \"";
      for (size_t i = 0; i < words.size(); ++i) expr += (i ? " " : "") + words[i];
      expr += '"';
      VL_TRY(c.Query(
          "SELECT m.rowid, m.subject FROM messages_fts f JOIN messages m ON m.rowid = f.rowid "
          "WHERE messages_fts MATCH ? AND m.account_uuid = ? AND m.sent_at BETWEEN ? AND ? AND "
          "NOT EXISTS (SELECT 1 FROM message_refs r WHERE r.msg_rowid = m.rowid) "
          "AND NOT EXISTS (SELECT 1 FROM message_refs r WHERE r.ref = m.rfc822_message_id) "
          "LIMIT 2000",
          {Text(expr), Text(account), Int(sent_at - kSubjectWindow), Int(sent_at + kSubjectWindow)},
          [&](const Row& r) -> base::Status {
            bool other_reply = false;
            if (BaseSubject(r.Text(1), &other_reply) == base && (reply || other_reply)) {
              members.insert(r.Int(0));
            }
            return base::Ok();
          }));
    }
  }

  // Oldest first, a missing date last; live messages only.
  std::vector<Found> found;
  for (int64_t rowid : members) {
    VL_TRY(c.QueryRow("SELECT sent_at FROM messages WHERE rowid = ? AND deleted_seq IS NULL",
                      {Int(rowid)}, [&](const Row& r) -> base::Status {
                        found.push_back(Found{rowid, OrderKey{!r.IsNull(0), r.Int(0), rowid}});
                        return base::Ok();
                      }));
  }
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    if (a.key.dated != b.key.dated) return a.key.dated;
    if (a.key.sent_at != b.key.sent_at) return a.key.sent_at < b.key.sent_at;
    return a.rowid < b.rowid;
  });
  if (static_cast<int64_t>(found.size()) > limit) found.resize(static_cast<size_t>(limit));
  static const std::string row_sql =
      "SELECT " + std::string(kMessageColumns) + " FROM messages m WHERE m.rowid = ?";
  for (const Found& f : found) {
    VL_TRY(c.QueryRow(row_sql, {Int(f.rowid)}, [&](const Row& r) -> base::Status {
      out.push_back(ReadMessage(r));
      return base::Ok();
    }));
  }
  return out;
}

}  // namespace vellumark::statedb
