// Conversation ids of the message rows and the folder lists built on them.
//
// A conversation id is the lowest rowid among the messages that were joined into it.
// Conversations are only ever merged, never split: a message whose links change later
// (its text, and with it the Message-IDs it answers, is indexed after its row exists)
// joins more messages, and the few cases where the reading pane's walk would now part
// messages again keep them in one list row.
#include <algorithm>
#include <set>
#include <vector>

#include "desktop/internal/statedb/conversation.h"
#include "desktop/internal/statedb/db.h"
#include "desktop/internal/statedb/search.h"

namespace vellumark::statedb {

using base::sqlite::Conn;
using base::sqlite::Int;
using base::sqlite::Row;
using base::sqlite::Text;
using base::sqlite::Tx;
using base::sqlite::Value;
namespace {

// The subject joins messages written this close to each other (as in the reading pane).
constexpr int64_t kSubjectWindow = 60 * 86400;
// A conversation this large takes no more messages by subject alone.
constexpr int64_t kMaxSubjectMembers = 500;

constexpr std::string_view kDropHeads = "DELETE FROM conversation_heads WHERE conv_id = ?";
// The newest live message of the conversation in each folder, with the number there.
constexpr std::string_view kInsertHeads =
    "INSERT INTO conversation_heads (folder_uuid, conv_id, msg_rowid, account_uuid, sent_at, "
    "members) SELECT folder_uuid, conv_id, msg_rowid, account_uuid, sent_at, n FROM (SELECT "
    "p.folder_uuid, p.conv_id, p.msg_rowid, p.account_uuid, p.sent_at, count(*) OVER w AS n, "
    "row_number() OVER (w ORDER BY p.sent_at IS NULL, p.sent_at DESC, p.msg_rowid DESC) AS k "
    "FROM conversation_places p WHERE p.conv_id = ? WINDOW w AS (PARTITION BY p.folder_uuid)) "
    "WHERE k = 1";

// A 63-bit FNV-1a hash of the subject less prefixes; 0 for none.
int64_t SubjectHash(std::string_view key) {
  if (key.empty()) return 0;
  uint64_t h = 14695981039346656037ull;
  for (unsigned char ch : key) {
    h ^= ch;
    h *= 1099511628211ull;
  }
  h >>= 1;
  return h == 0 ? 1 : static_cast<int64_t>(h);
}

base::Status RefreshHeads(Conn& c, int64_t conv) {
  VL_TRY(c.Run(kDropHeads, {Int(conv)}));
  VL_TRY(c.Run(kInsertHeads, {Int(conv)}));
  return base::Ok();
}

}  // namespace

namespace {

// Joins one message; with `touched`, the conversations whose folder rows must be built
// again are added to it instead of being rebuilt here.
base::Status joinOne(Conn& c, int64_t rowid, bool heads, std::set<int64_t>* touched) {
  std::string account, own_id, subject, folder;
  int64_t sent_at = 0;
  bool dated = false, listed = false, further = false;
  bool found = VL_TRY(c.QueryRow(
      "SELECT account_uuid, COALESCE(rfc822_message_id, ''), COALESCE(subject, ''), sent_at, "
      "folder_uuid, folder_uuid IS NOT NULL AND deleted_seq IS NULL, EXISTS (SELECT 1 FROM "
      "message_folders mf WHERE mf.msg_uuid = messages.msg_uuid) FROM messages WHERE rowid = ?",
      {Int(rowid)}, [&](const Row& r) -> base::Status {
        account = r.Text(0);
        own_id = r.Text(1);
        subject = r.Text(2);
        dated = !r.IsNull(3);
        sent_at = r.Int(3);
        folder = r.Text(4);
        listed = r.Int(5) != 0;
        further = r.Int(6) != 0;
        return base::Ok();
      }));
  if (!found) return base::Ok();
  std::vector<std::string> ids;
  if (!own_id.empty()) ids.push_back(own_id);
  bool has_refs = false;
  VL_TRY(c.Query("SELECT ref FROM message_refs WHERE msg_rowid = ?", {Int(rowid)},
                 [&](const Row& r) -> base::Status {
                   ids.push_back(r.Text(0));
                   has_refs = true;
                   return base::Ok();
                 }));
  std::optional<int64_t> current;
  VL_TRY(c.QueryRow("SELECT conv_id FROM message_conversations WHERE msg_rowid = ?", {Int(rowid)},
                    [&](const Row& r) -> base::Status {
                      current = r.Int(0);
                      return base::Ok();
                    }));
  std::set<int64_t> convs;
  auto take = [&](const Row& r) -> base::Status {
    convs.insert(r.Int(0));
    return base::Ok();
  };
  for (const std::string& id : ids) {
    VL_TRY(c.Query(
        "SELECT mc.conv_id FROM messages m CROSS JOIN message_conversations mc ON mc.msg_rowid = "
        "m.rowid WHERE m.account_uuid = ? AND m.rfc822_message_id = ? AND m.rowid != ?",
        {Text(account), Text(id), Int(rowid)}, take));
    VL_TRY(
        c.Query("SELECT mc.conv_id FROM message_refs r CROSS JOIN messages m ON m.rowid = "
                "r.msg_rowid CROSS "
                "JOIN "
                "message_conversations mc ON mc.msg_rowid = r.msg_rowid WHERE r.ref = ? AND "
                "m.account_uuid = ? AND r.msg_rowid != ?",
                {Text(id), Text(account), Int(rowid)}, take));
  }
  const Value date = dated ? Int(sent_at) : Value(base::sqlite::Null{});
  bool reply = false;
  std::string key = BaseSubject(subject, &reply);
  const int64_t hash = SubjectHash(key);
  if (convs.empty() && !current && !key.empty() && sent_at != 0) {
    // Linked to nothing: a message of the account with the same subject, written within
    // a few weeks and linked to nothing either, when one of the two is a reply.
    VL_TRY(c.Query(
        // CROSS JOIN: from the few messages of the subject, never from the account's weeks.
        "SELECT mc.conv_id, mc.reply, m.subject FROM message_conversations mc CROSS JOIN messages "
        "m ON m.rowid = mc.msg_rowid WHERE mc.subject_hash = ? AND mc.unlinked = 1 AND "
        "mc.subject_hash != 0 AND mc.sent_at BETWEEN ?3 AND ?4 AND m.account_uuid = ?2 AND "
        "m.sent_at BETWEEN ?3 AND ?4 AND m.rowid != "
        "?5 AND NOT EXISTS (SELECT 1 FROM message_refs "
        "r WHERE r.ref = m.rfc822_message_id) LIMIT 64",
        {Int(hash), Text(account), Int(sent_at - kSubjectWindow), Int(sent_at + kSubjectWindow),
         Int(rowid)},
        [&](const Row& r) -> base::Status {
          bool other_reply = false;
          if ((reply || r.Int(1) != 0) && BaseSubject(r.Text(2), &other_reply) == key) {
            convs.insert(r.Int(0));
          }
          return base::Ok();
        }));
    if (!convs.empty()) {
      int64_t conv = *convs.begin();
      int64_t members = 0;
      VL_TRY(c.QueryRow("SELECT count(*) FROM message_conversations WHERE conv_id = ?", {Int(conv)},
                        [&](const Row& r) -> base::Status {
                          members = r.Int(0);
                          return base::Ok();
                        }));
      convs.clear();
      if (members < kMaxSubjectMembers) convs.insert(conv);
    }
  }
  if (!current && convs.empty()) {
    // A conversation of its own (the common case while archiving): its id is its rowid,
    // which no conversation had before.
    VL_TRY(c.Run(
        "INSERT INTO message_conversations (msg_rowid, conv_id, subject_hash, reply, unlinked, "
        "sent_at) VALUES (?1, ?1, ?2, ?3, ?4, ?5)",
        {Int(rowid), Int(hash), Int(reply ? 1 : 0), Int(has_refs ? 0 : 1), date}));
    if (!heads) return base::Ok();
    // Listed in further folders before its conversation was known (an import, or
    // records applied out of order): every row of it at once.
    if (further) {
      if (touched == nullptr) return RefreshHeads(c, rowid);
      touched->insert(rowid);
      return base::Ok();
    }
    if (!listed) return base::Ok();
    // One row by its values: a statement that may write several rows opens a savepoint,
    // which makes the full-text tables write out the terms they hold in memory.
    VL_TRY(c.Run(
        "INSERT INTO conversation_heads (folder_uuid, conv_id, msg_rowid, account_uuid, sent_at, "
        "members) VALUES (?1, ?2, ?2, ?3, ?4, 1)",
        {Text(folder), Int(rowid), Text(account), date}));
    return base::Ok();
  }
  if (current) convs.insert(*current);
  const int64_t target = convs.empty() ? rowid : std::min(*convs.begin(), rowid);
  VL_TRY(c.Run(
      "INSERT INTO message_conversations (msg_rowid, conv_id, subject_hash, reply, unlinked, "
      "sent_at) VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (msg_rowid) DO UPDATE SET conv_id = "
      "excluded.conv_id, subject_hash = excluded.subject_hash, reply = excluded.reply, unlinked = "
      "excluded.unlinked, sent_at = excluded.sent_at",
      {Int(rowid), Int(target), Int(hash), Int(reply ? 1 : 0), Int(has_refs ? 0 : 1), date}));
  for (int64_t other : convs) {
    if (other == target) continue;
    VL_TRY(c.Run("UPDATE message_conversations SET conv_id = ? WHERE conv_id = ?",
                 {Int(target), Int(other)}));
    if (!heads) continue;
    if (touched != nullptr) {
      touched->insert(other);
    } else {
      VL_TRY(c.Run(kDropHeads, {Int(other)}));
    }
  }
  if (!heads) return base::Ok();
  if (touched != nullptr) {
    touched->insert(target);
    return base::Ok();
  }
  return RefreshHeads(c, target);
}

}  // namespace

base::Status JoinConversation(Conn& c, int64_t rowid, bool heads) {
  return joinOne(c, rowid, heads, nullptr);
}

base::Status JoinConversations(Conn& c, std::span<const int64_t> rowids) {
  // A thread archived together grows one message at a time: its folder rows are built
  // once at the end, not once per reply.
  std::set<int64_t> touched;
  for (int64_t rowid : rowids) VL_TRY(joinOne(c, rowid, true, &touched));
  for (int64_t conv : touched) VL_TRY(RefreshHeads(c, conv));
  return base::Ok();
}

base::Status RebuildConversations(Conn& c) {
  VL_TRY(c.Exec("DELETE FROM conversation_heads; DELETE FROM message_conversations"));
  std::vector<int64_t> rowids;
  VL_TRY(
      c.Query("SELECT rowid FROM messages ORDER BY rowid", {}, [&](const Row& r) -> base::Status {
        rowids.push_back(r.Int(0));
        return base::Ok();
      }));
  for (int64_t rowid : rowids) VL_TRY(JoinConversation(c, rowid, false));
  // Every folder list at once.
  return c.Exec(
      "INSERT INTO conversation_heads (folder_uuid, conv_id, msg_rowid, account_uuid, sent_at, "
      "members) SELECT folder_uuid, conv_id, msg_rowid, account_uuid, sent_at, n FROM (SELECT "
      "p.folder_uuid, p.conv_id, p.msg_rowid, p.account_uuid, p.sent_at, count(*) OVER w AS n, "
      "row_number() OVER (w ORDER BY p.sent_at IS NULL, p.sent_at DESC, p.msg_rowid DESC) AS k "
      "FROM conversation_places p WINDOW w AS (PARTITION BY p.folder_uuid, p.conv_id)) "
      "WHERE k = 1");
}

}  // namespace vellumark::statedb

namespace vellumark::statedb {

base::Result<ConversationPage> DB::ListConversations(const base::Context& ctx,
                                                     std::string_view folder, int64_t limit,
                                                     int64_t offset, std::string_view account) {
  VL_TRY(ctx.Err());
  if (limit <= 0) limit = 100;
  if (offset < 0) offset = 0;
  Conn c = AcquireRead();
  auto read_tx = VL_TRY(Tx::Begin(c));
  ConversationPage page;
  struct Head {
    int64_t rowid, conv, members;
  };
  std::vector<Head> heads;
  auto head = [&](const Row& r) -> base::Status {
    heads.push_back(Head{r.Int(0), r.Int(1), r.Int(2)});
    return base::Ok();
  };
  auto count = [&](const Row& r) -> base::Status {
    page.Total = r.Int(0);
    return base::Ok();
  };
  if (account.empty()) {
    VL_TRY(c.Query(
        "SELECT msg_rowid, conv_id, members FROM conversation_heads WHERE folder_uuid = ? ORDER "
        "BY sent_at DESC LIMIT ? OFFSET ?",
        {Text(folder), Int(limit), Int(offset)}, head));
    VL_TRY(c.QueryRow("SELECT count(*) FROM conversation_heads WHERE folder_uuid = ?",
                      {Text(folder)}, count));
  } else {
    VL_TRY(c.Query(
        "SELECT msg_rowid, conv_id, members FROM conversation_heads WHERE folder_uuid = ? AND "
        "account_uuid = ? ORDER BY sent_at DESC LIMIT ? OFFSET ?",
        {Text(folder), Text(account), Int(limit), Int(offset)}, head));
    VL_TRY(c.QueryRow(
        "SELECT count(*) FROM conversation_heads WHERE folder_uuid = ? AND account_uuid = ?",
        {Text(folder), Text(account)}, count));
  }
  static const std::string row_sql =
      "SELECT " + std::string(kMessageColumns) + " FROM messages m WHERE m.rowid = ?";
  for (const Head& h : heads) {
    ConversationRow row;
    row.Count = h.members;
    VL_TRY(c.QueryRow(row_sql, {Int(h.rowid)}, [&](const Row& r) -> base::Status {
      row.Newest = ReadMessage(r);
      return base::Ok();
    }));
    VL_TRY(
        c.Query("SELECT m.sender FROM conversation_places p CROSS JOIN messages m ON m.rowid = "
                "p.msg_rowid WHERE p.conv_id = ? AND p.folder_uuid = ? ORDER BY "
                "p.sent_at IS NULL, p.sent_at DESC, p.msg_rowid DESC LIMIT 50",
                {Int(h.conv), Text(folder)}, [&](const Row& r) -> base::Status {
                  std::string s = r.Text(0);
                  if (row.Senders.size() < 3 &&
                      std::find(row.Senders.begin(), row.Senders.end(), s) == row.Senders.end()) {
                    row.Senders.push_back(std::move(s));
                  }
                  return base::Ok();
                }));
    page.Rows.push_back(std::move(row));
  }
  return page;
}

}  // namespace vellumark::statedb
