// Read queries of the archive views. Tombstoned rows are hidden everywhere except in
// the recycle-bin queries and the folder references.
#include <algorithm>
#include <climits>

#include "base/format.h"
#include "desktop/internal/statedb/db.h"
#include "desktop/internal/statedb/search.h"

namespace vellumark::statedb {

using base::sqlite::Blob;
using base::sqlite::Conn;
using base::sqlite::Int;
using base::sqlite::Row;
using base::sqlite::Text;
using base::sqlite::TextOrNull;
using base::sqlite::Value;

// Reads by position, so it depends on the column order of kMessageColumns. Queries that need more
// columns append them after those nine, from index 9 on, as ListDeletedMessages does.
MessageView ReadMessage(const Row& r) {
  MessageView v;
  v.UUID = r.Text(0);
  v.AccountUUID = r.Text(1);
  v.FolderUUID = r.Text(2);
  v.Subject = r.Text(3);
  v.Sender = r.Text(4);
  v.Snippet = r.Text(5);
  v.SentAt = r.Int(6);
  v.Size = r.Int(7);
  v.HasAttachment = r.Int(8) != 0;
  return v;
}

namespace {

// ReadFile reads these by position, so the list and the function must change together. Being seven
// columns, it leaves index 7 for the first extra one.
constexpr std::string_view kFileColumns =
    "file_uuid, folder_uuid, name, mime, size_ciphertext, created_at, updated_at";

FileView ReadFile(const Row& r) {
  FileView v;
  v.UUID = r.Text(0);
  v.FolderUUID = r.Text(1);
  v.Name = r.Text(2);
  v.MIME = r.Text(3);
  v.Size = r.Int(4);
  v.CreatedAt = r.Int(5);
  v.UpdatedAt = r.Int(6);
  return v;
}

// Expects folder_uuid, parent_uuid and name in that order; both folder reference queries select
// them so.
FolderRef ReadFolderRef(const Row& r) { return FolderRef{r.Text(0), r.Text(1), r.Text(2)}; }

DeviceKey ReadDevice(const Row& r) { return DeviceKey{r.Text(0), r.Blob(1)}; }

// Joins the pieces of a statement. Callers keep the result in a function-local static, so each
// text is built once, on first use.
std::string Sql(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out += p;
  return out;
}

// Runs a list query, reading each row with `read`.
template <typename T, typename F>
base::Result<std::vector<T>> List(Conn& c, std::string_view sql, std::initializer_list<Value> args,
                                  F read) {
  std::vector<T> out;
  VL_TRY(c.Query(sql, args, [&](const Row& r) -> base::Status {
    out.push_back(read(r));
    return base::Ok();
  }));
  return out;
}

// Answers whether an item exists and whether it is tombstoned. The SQL must yield one column that
// is nonzero for a deleted row. A key without a row is no error: the callback does not run and s
// stays as constructed.
base::Result<ItemState> State(Conn& c, std::string_view sql, std::string_view key) {
  ItemState s;
  VL_TRY(c.QueryRow(sql, {Text(key)}, [&](const Row& r) -> base::Status {
    s.Exists = true;
    s.Deleted = r.Int(0) != 0;
    return base::Ok();
  }));
  return s;
}

}  // namespace

// The last column is computed for each account: it is true when at least one credential of that
// account has not been revoked. The secret itself is not read here.
base::Result<std::vector<AccountView>> DB::ListAccounts(const base::Context& ctx) {
  VL_TRY(ctx.Err());
  Conn c = Acquire();
  return List<AccountView>(
      c,
      "SELECT a.account_uuid, a.display_name, a.login_email, a.provider, a.host, a.port, "
      "a.requires_app_pw, EXISTS (SELECT 1 FROM credentials c WHERE c.account_uuid = "
      "a.account_uuid AND c.revoked_seq IS NULL) FROM accounts a WHERE a.deleted_seq IS NULL "
      "ORDER BY a.display_name, a.account_uuid",
      {}, [](const Row& r) {
        return AccountView{r.Text(0), r.Text(1), r.Text(2),     r.Text(3),
                           r.Text(4), r.Int(5),  r.Int(6) != 0, r.Int(7) != 0};
      });
}

// If several unrevoked credentials exist, the one with the highest last_modified_seq wins.
// ErrNotFound covers both an unknown account and one whose credentials are all revoked.
base::Result<Credential> DB::AccountCredential(const base::Context& ctx, std::string_view account) {
  VL_TRY(ctx.Err());
  Conn c = Acquire();
  Credential cred;
  bool found = VL_TRY(c.QueryRow(
      "SELECT credential_type, secret_ciphertext FROM credentials WHERE account_uuid = ? AND "
      "revoked_seq IS NULL ORDER BY last_modified_seq DESC LIMIT 1",
      {Text(account)}, [&](const Row& r) -> base::Status {
        cred.Type = r.Text(0);
        cred.SecretCiphertext = r.Blob(1);
        return base::Ok();
      }));
  if (!found) return base::Fail(ErrNotFound);
  return cred;
}

// A folder without a stored cursor is not an error; the caller gets a SyncCursor as constructed.
base::Result<SyncCursor> DB::GetSyncCursor(const base::Context& ctx, std::string_view account,
                                           std::string_view folder) {
  VL_TRY(ctx.Err());
  Conn c = Acquire();
  SyncCursor cur;
  VL_TRY(c.QueryRow(
      "SELECT uidvalidity, uid_next, history_id FROM sync_cursors WHERE account_uuid = ? AND "
      "folder_uuid = ?",
      {Text(account), Text(folder)}, [&](const Row& r) -> base::Status {
        cur.UIDValidity = static_cast<uint32_t>(r.Int(0));
        cur.UIDNext = static_cast<uint32_t>(r.Int(1));
        cur.HistoryID = r.Text(2);
        return base::Ok();
      }));
  return cur;
}

base::Result<std::vector<MailFolderView>> DB::ListMailFolders(const base::Context& ctx,
                                                              std::string_view account) {
  VL_TRY(ctx.Err());
  Conn c = Acquire();
  return List<MailFolderView>(
      c,
      // A mailbox name is the folder key, so two accounts with a mailbox of the same name
      // (every account has an INBOX) share one row, owned by whichever created it last.
      // The other account's mailbox still shows as its own through its sync cursor.
      "SELECT folder_uuid, ?1, parent_uuid, name FROM mail_folders f WHERE deleted_seq IS NULL "
      "AND (account_uuid = ?1 OR EXISTS (SELECT 1 FROM sync_cursors s WHERE s.account_uuid = ?1 "
      "AND s.folder_uuid = f.folder_uuid)) ORDER BY name, folder_uuid",
      {Text(account)}, [](const Row& r) {
        // The second column is the bound account, not the row's owner. If account B created the
        // shared INBOX row last, a call for account A still returns it labelled with A.
        return MailFolderView{r.Text(0), r.Text(1), r.Text(2), r.Text(3)};
      });
}

// Includes tombstoned folders, in no set order, so a reference to a deleted folder can still be
// resolved to its name and parent.
base::Result<std::vector<FolderRef>> DB::AllMailFolders(const base::Context& ctx) {
  VL_TRY(ctx.Err());
  Conn c = Acquire();
  return List<FolderRef>(c, "SELECT folder_uuid, parent_uuid, name FROM mail_folders", {},
                         ReadFolderRef);
}

base::Result<std::vector<FolderRef>> DB::AllFileFolders(const base::Context& ctx) {
  VL_TRY(ctx.Err());
  Conn c = Acquire();
  return List<FolderRef>(c, "SELECT folder_uuid, parent_uuid, name FROM file_folders", {},
                         ReadFolderRef);
}

// Picks one of three plans: an empty folder merges the newest messages of the accounts, a folder
// without further members is read straight from the messages table, and a folder with further
// members is read as a union. A limit of 0 or less becomes 100, and a negative offset becomes 0.
base::Result<std::vector<MessageView>> DB::ListMessages(const base::Context& ctx,
                                                        std::string_view folder, int64_t limit,
                                                        int64_t offset, std::string_view account) {
  VL_TRY(ctx.Err());
  if (limit <= 0) limit = 100;
  if (offset < 0) offset = 0;
  Conn c = Acquire();
  if (folder.empty()) {
    // No index orders all messages by date, so sorting the whole table would cost
    // seconds on a large archive. Each account's messages are in date order in
    // idx_messages_account: take the first offset+limit of every account and merge.
    std::vector<std::string> accounts = VL_TRY(MessageAccounts(c));
    static const std::string sql =
        Sql({"SELECT ", kMessageColumns,
             " FROM messages m WHERE m.account_uuid = ? AND m.deleted_seq IS NULL ORDER BY "
             "m.sent_at DESC LIMIT ?"});
    // A missing date sorts last, as in SQLite's descending order.
    std::vector<std::pair<int64_t, MessageView>> merged;
    for (const auto& account : accounts) {
      // Each account must supply offset + limit rows, since the whole page might come from one
      // account. With offset 100 and limit 50 that is 150 rows each, so three accounts give at
      // most 450 to sort, of which entries 100 to 149 are returned.
      VL_TRY(c.Query(sql, {Text(account), Int(offset + limit)}, [&](const Row& r) -> base::Status {
        merged.emplace_back(r.IsNull(6) ? INT64_MIN : r.Int(6), ReadMessage(r));
        return base::Ok();
      }));
    }
    // Stable, so messages with equal dates keep the order in which their accounts and rows were
    // read.
    std::stable_sort(merged.begin(), merged.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<MessageView> out;
    // An offset past the end of the merged list skips the loop and gives an empty page.
    for (size_t i = static_cast<size_t>(offset);
         i < merged.size() && out.size() < static_cast<size_t>(limit); ++i) {
      out.push_back(std::move(merged[i].second));
    }
    return out;
  }
  // A folder without further members (most) is listed straight from its index, which
  // steps past an offset without reading the rows it skips.
  bool members = false;
  // EXISTS stops at the first membership, so this check stays cheap for folders with many members.
  VL_TRY(c.QueryRow("SELECT EXISTS (SELECT 1 FROM message_folders WHERE folder_uuid = ?)",
                    {Text(folder)}, [&](const Row& r) -> base::Status {
                      members = r.Int(0) != 0;
                      return base::Ok();
                    }));
  if (!members && !account.empty()) {
    static const std::string sql =
        Sql({"SELECT ", kMessageColumns,
             " FROM messages m WHERE m.account_uuid = ? AND m.folder_uuid = ? AND "
             "m.deleted_seq IS NULL ORDER BY m.sent_at DESC LIMIT ? OFFSET ?"});
    return List<MessageView>(c, sql, {Text(account), Text(folder), Int(limit), Int(offset)},
                             ReadMessage);
  }
  if (!members) {
    static const std::string sql =
        Sql({"SELECT ", kMessageColumns,
             " FROM messages m WHERE m.folder_uuid = ? AND m.deleted_seq IS NULL ORDER BY "
             "m.sent_at DESC LIMIT ? OFFSET ?"});
    return List<MessageView>(c, sql, {Text(folder), Int(limit), Int(offset)}, ReadMessage);
  }
  // The folder's own messages and those that are also in it, as one list merged in date
  // order; the further members are found from the folder's memberships (CROSS JOIN keeps
  // that order) rather than by walking the account's messages.
  static const std::string own = Sql({"SELECT ", kMessageColumns,
                                      " FROM messages m WHERE m.folder_uuid = ?1 AND "
                                      "m.deleted_seq IS NULL"});
  // IS NOT treats NULL as an ordinary value, so a message with no folder of its own is kept; with
  // != it would drop out. The same test excludes messages whose own folder is this one, which the
  // first half already lists, so UNION ALL yields no duplicates.
  static const std::string further =
      Sql({" UNION ALL SELECT ", kMessageColumns,
           " FROM message_folders mf CROSS JOIN messages m ON m.msg_uuid = mf.msg_uuid WHERE "
           "mf.folder_uuid = ?1 AND m.deleted_seq IS NULL AND m.folder_uuid IS NOT ?1"});
  // A union is sorted by result column, and 7 is the seventh one, sent_at, which ReadMessage reads
  // at index 6. Adding a column before it in kMessageColumns would silently change the sort.
  static const std::string all = own + further + " ORDER BY 7 DESC LIMIT ?3 OFFSET ?4";
  // One account's mailbox of this name: other accounts' mailboxes of the same name
  // share the folder key but not the list.
  static const std::string one = own + " AND m.account_uuid = ?2" + further +
                                 " AND m.account_uuid = ?2 ORDER BY 7 DESC LIMIT ?3 OFFSET ?4";
  // The numbered parameters let both statements share one argument list; the variant for all
  // accounts simply does not refer to ?2.
  auto out = VL_TRY(List<MessageView>(c, account.empty() ? all : one,
                                      {Text(folder), Text(account), Int(limit), Int(offset)},
                                      ReadMessage));
  // Further members carry their own folder in the row, so each result is relabelled with the
  // folder that was asked for.
  for (MessageView& v : out) v.FolderUUID = std::string(folder);
  return out;
}

// The bound is inclusive: with at = 1000, a message sent at exactly 1000 is counted. Messages
// without a date are not, since a comparison with NULL is not true.
base::Result<int64_t> DB::MessagesNewerThan(const base::Context& ctx, std::string_view folder,
                                            int64_t at, std::string_view account) {
  VL_TRY(ctx.Err());
  Conn c = Acquire();
  int64_t n = 0;
  auto read = [&](const Row& r) -> base::Status {
    n = r.Int(0);
    return base::Ok();
  };
  // The folder's own messages and its further members, as ListMessages lists them.
  static const std::string own =
      "SELECT (SELECT count(*) FROM messages m WHERE m.folder_uuid = ?1 AND m.deleted_seq IS "
      "NULL AND m.sent_at >= ?3";
  // The first piece leaves its subquery open so that the account filter can be appended inside it;
  // the leading parenthesis here closes it. The two counts are then added, for example 3 own
  // messages and 2 further members give 5.
  static const std::string further =
      ") + (SELECT count(*) FROM message_folders mf CROSS JOIN messages m ON m.msg_uuid = "
      "mf.msg_uuid WHERE mf.folder_uuid = ?1 AND m.deleted_seq IS NULL AND m.sent_at >= ?3 AND "
      "m.folder_uuid IS NOT ?1";
  static const std::string all = own + further + ")";
  static const std::string one =
      own + " AND m.account_uuid = ?2" + further + " AND m.account_uuid = ?2)";
  VL_TRY(c.QueryRow(account.empty() ? all : one, {Text(folder), Text(account), Int(at)}, read));
  return n;
}

// The recycle bin, ordered by deletion sequence, latest first, and not by message date. The
// default page is 200.
base::Result<std::vector<MessageView>> DB::ListDeletedMessages(const base::Context& ctx,
                                                               int64_t limit, int64_t offset) {
  VL_TRY(ctx.Err());
  if (limit <= 0) limit = 200;
  if (offset < 0) offset = 0;
  Conn c = Acquire();
  static const std::string sql =
      Sql({"SELECT ", kMessageColumns,
           ", m.deleted_at, m.binned_at FROM messages m WHERE m.deleted_seq IS NOT NULL ORDER BY "
           "m.deleted_seq DESC LIMIT ? OFFSET ?"});
  return List<MessageView>(c, sql, {Int(limit), Int(offset)}, [](const Row& r) {
    MessageView v = ReadMessage(r);
    // Indexes 9 and 10 are the two columns appended after kMessageColumns.
    v.DeletedAt = r.Int(9);
    v.BinnedAt = r.Int(10);
    return v;
  });
}

base::Result<int64_t> DB::DeletedMessageCount(const base::Context& ctx) {
  VL_TRY(ctx.Err());
  Conn c = Acquire();
  int64_t n = 0;
  VL_TRY(c.QueryRow("SELECT count(*) FROM messages WHERE deleted_seq IS NOT NULL", {},
                    [&](const Row& r) -> base::Status {
                      n = r.Int(0);
                      return base::Ok();
                    }));
  return n;
}

// A tombstoned message is reported as ErrNotFound, just like an unknown one. MessageState tells
// the two apart.
base::Result<MessageView> DB::GetMessage(const base::Context& ctx, std::string_view message) {
  VL_TRY(ctx.Err());
  Conn c = Acquire();
  static const std::string sql =
      Sql({"SELECT ", kMessageColumns,
           " FROM messages m WHERE m.msg_uuid = ? AND m.deleted_seq IS NULL"});
  MessageView v;
  bool found = VL_TRY(c.QueryRow(sql, {Text(message)}, [&](const Row& r) -> base::Status {
    v = ReadMessage(r);
    return base::Ok();
  }));
  if (!found) return base::Fail(ErrNotFound);
  return v;
}

// Has three outcomes: ErrNotFound when there is no row, an empty optional when the flags were
// never stored (NULL), and otherwise the text, which may be empty. Tombstoned messages are
// answered too.
base::Result<std::optional<std::string>> DB::MessageFlags(const base::Context& ctx,
                                                          std::string_view message) {
  VL_TRY(ctx.Err());
  Conn c = Acquire();
  std::optional<std::string> flags;
  bool found = VL_TRY(c.QueryRow("SELECT flags FROM messages WHERE msg_uuid = ?", {Text(message)},
                                 [&](const Row& r) -> base::Status {
                                   if (!r.IsNull(0)) flags = r.Text(0);
                                   return base::Ok();
                                 }));
  if (!found) return base::Fail(ErrNotFound);
  return flags;
}

base::Result<ItemState> DB::MessageState(const base::Context& ctx, std::string_view message) {
  VL_TRY(ctx.Err());
  Conn c = Acquire();
  return State(c, "SELECT deleted_seq IS NOT NULL FROM messages WHERE msg_uuid = ?", message);
}

base::Result<ItemState> DB::FileState(const base::Context& ctx, std::string_view file) {
  VL_TRY(ctx.Err());
  Conn c = Acquire();
  return State(c, "SELECT deleted_seq IS NOT NULL FROM files WHERE file_uuid = ?", file);
}

// Builds the totals per folder and per account and folder in two passes: first by each message's
// own folder, then by its further memberships.
base::Result<FolderCounts> DB::MessageCountsByFolder(const base::Context& ctx) {
  VL_TRY(ctx.Err());
  Conn c = Acquire();
  FolderCounts counts;
  VL_TRY(
      c.Query("SELECT account_uuid, folder_uuid, count(*) FROM messages WHERE deleted_seq IS NULL "
              "GROUP BY account_uuid, folder_uuid",
              {}, [&](const Row& r) -> base::Status {
                // NULL and '' both count as "no folder"
                counts.Total[r.Text(1)] += r.Int(2);
                // Added, not assigned, because SQL groups NULL and '' separately while both read
                // as the key "". Groups of 4 and 2 therefore end up as 6.
                counts.ByAccount[r.Text(0)][r.Text(1)] += r.Int(2);
                return base::Ok();
              }));
  // Messages that are also in another folder count there too.
  VL_TRY(
      c.Query("SELECT m.account_uuid, mf.folder_uuid, count(*) FROM message_folders mf CROSS JOIN "
              "messages m "
              "ON m.msg_uuid = mf.msg_uuid WHERE m.deleted_seq IS NULL AND m.folder_uuid IS NOT "
              "mf.folder_uuid GROUP BY m.account_uuid, mf.folder_uuid",
              {}, [&](const Row& r) -> base::Status {
                // A message whose own folder is INBOX and which is also in Work adds 1 to each, so
                // the folder totals can add up to more than the number of messages.
                counts.Total[r.Text(1)] += r.Int(2);
                counts.ByAccount[r.Text(0)][r.Text(1)] += r.Int(2);
                return base::Ok();
              }));
  return counts;
}

// Counts each live message once, however many folders it is in, so it can be lower than the
// account's folder counts added up.
base::Result<int64_t> DB::MessageCountForAccount(const base::Context& ctx,
                                                 std::string_view account) {
  VL_TRY(ctx.Err());
  Conn c = Acquire();
  int64_t n = 0;
  VL_TRY(c.QueryRow("SELECT count(*) FROM messages WHERE account_uuid = ? AND deleted_seq IS NULL",
                    {Text(account)}, [&](const Row& r) -> base::Status {
                      n = r.Int(0);
                      return base::Ok();
                    }));
  return n;
}

// Has no deleted_seq filter, so tombstoned messages are returned as well, in no set order.
base::Result<std::vector<std::string>> DB::AccountMessageUUIDs(const base::Context& ctx,
                                                               std::string_view account) {
  VL_TRY(ctx.Err());
  Conn c = Acquire();
  return List<std::string>(c, "SELECT msg_uuid FROM messages WHERE account_uuid = ?",
                           {Text(account)}, [](const Row& r) { return r.Text(0); });
}

base::Result<std::vector<FileFolderView>> DB::ListFileFolders(const base::Context& ctx) {
  VL_TRY(ctx.Err());
  Conn c = Acquire();
  return List<FileFolderView>(
      c,
      "SELECT folder_uuid, parent_uuid, name FROM file_folders WHERE deleted_seq IS NULL ORDER "
      "BY name, folder_uuid",
      {}, [](const Row& r) {
        return FileFolderView{r.Text(0), r.Text(1), r.Text(2)};
      });
}

base::Result<std::vector<FileView>> DB::ListFiles(const base::Context& ctx,
                                                  std::string_view folder) {
  VL_TRY(ctx.Err());
  Conn c = Acquire();
  // An empty folder means the top level, stored as NULL. It needs its own statement because
  // folder_uuid = NULL matches no row in SQL.
  if (folder.empty()) {
    static const std::string sql =
        Sql({"SELECT ", kFileColumns,
             " FROM files WHERE folder_uuid IS NULL AND deleted_seq IS NULL ORDER BY name, "
             "file_uuid"});
    return List<FileView>(c, sql, {}, ReadFile);
  }
  static const std::string sql =
      Sql({"SELECT ", kFileColumns,
           " FROM files WHERE folder_uuid = ? AND deleted_seq IS NULL ORDER BY name, file_uuid"});
  return List<FileView>(c, sql, {Text(folder)}, ReadFile);
}

// Finds a live file with the same content hash. If several share it, the earliest created one is
// returned, with file_uuid as the tie-breaker. No match gives an empty optional and not
// ErrNotFound.
base::Result<std::optional<FileView>> DB::FileByContentHash(const base::Context& ctx,
                                                            std::string_view hash) {
  VL_TRY(ctx.Err());
  // An empty hash returns at once, so files stored with an empty hash are not taken for copies of
  // each other.
  if (hash.empty()) return std::optional<FileView>();
  Conn c = Acquire();
  static const std::string sql =
      Sql({"SELECT ", kFileColumns,
           " FROM files WHERE content_hash = ? AND deleted_seq IS NULL ORDER BY created_at, "
           "file_uuid LIMIT 1"});
  std::optional<FileView> v;
  VL_TRY(c.QueryRow(sql, {Text(hash)}, [&](const Row& r) -> base::Status {
    v = ReadFile(r);
    return base::Ok();
  }));
  return v;
}

base::Result<std::vector<FileView>> DB::ListDeletedFiles(const base::Context& ctx) {
  VL_TRY(ctx.Err());
  Conn c = Acquire();
  static const std::string sql =
      Sql({"SELECT ", kFileColumns,
           ", deleted_at FROM files WHERE deleted_seq IS NOT NULL ORDER BY deleted_seq DESC"});
  return List<FileView>(c, sql, {}, [](const Row& r) {
    FileView v = ReadFile(r);
    // deleted_at follows the seven columns of kFileColumns, hence index 7.
    v.DeletedAt = r.Int(7);
    return v;
  });
}

base::Result<FileView> DB::GetFile(const base::Context& ctx, std::string_view file) {
  VL_TRY(ctx.Err());
  Conn c = Acquire();
  static const std::string sql =
      Sql({"SELECT ", kFileColumns, " FROM files WHERE file_uuid = ? AND deleted_seq IS NULL"});
  FileView v;
  bool found = VL_TRY(c.QueryRow(sql, {Text(file)}, [&](const Row& r) -> base::Status {
    v = ReadFile(r);
    return base::Ok();
  }));
  if (!found) return base::Fail(ErrNotFound);
  return v;
}

// Looks at the file tree only: live files first, then live subfolders, and the second query is
// skipped once a file is found. Tombstoned children do not count, so a folder whose contents were
// all deleted is empty.
base::Result<bool> DB::FolderIsEmpty(const base::Context& ctx, std::string_view folder) {
  VL_TRY(ctx.Err());
  Conn c = Acquire();
  int64_t n = 0;
  auto count = [&](const Row& r) -> base::Status {
    n = r.Int(0);
    return base::Ok();
  };
  VL_TRY(c.QueryRow("SELECT count(*) FROM files WHERE folder_uuid = ? AND deleted_seq IS NULL",
                    {Text(folder)}, count));
  if (n > 0) return false;
  VL_TRY(
      c.QueryRow("SELECT count(*) FROM file_folders WHERE parent_uuid = ? AND deleted_seq IS NULL",
                 {Text(folder)}, count));
  return n == 0;
}

// Returns the keys of devices that are not revoked, in no set order. DeviceList applies the same
// filter but returns display data, sorted by when each device was added.
base::Result<std::vector<DeviceKey>> DB::Devices(const base::Context& ctx) {
  VL_TRY(ctx.Err());
  Conn c = Acquire();
  return List<DeviceKey>(c, "SELECT device_id, pub_key FROM devices WHERE revoked_seq IS NULL", {},
                         ReadDevice);
}

base::Result<std::vector<DeviceInfo>> DB::DeviceList(const base::Context& ctx) {
  VL_TRY(ctx.Err());
  Conn c = Acquire();
  return List<DeviceInfo>(
      c,
      "SELECT device_id, COALESCE(name, ''), added_seq, COALESCE(linked_at, 0) FROM devices "
      "WHERE revoked_seq IS NULL ORDER BY added_seq, device_id",
      {}, [](const Row& r) {
        return DeviceInfo{r.Text(0), r.Text(1), static_cast<uint64_t>(r.Int(2)), r.Int(3)};
      });
}

// Selects devices by added_seq = 0, the value SeedRootDevice inserts. Revocation is not checked,
// so a revoked anchor is still returned.
base::Result<std::vector<DeviceKey>> DB::AnchorDevices(const base::Context& ctx) {
  VL_TRY(ctx.Err());
  Conn c = Acquire();
  return List<DeviceKey>(c, "SELECT device_id, pub_key FROM devices WHERE added_seq = 0", {},
                         ReadDevice);
}

// Can be run again for the same device. An existing row gets the new key and loses its revocation,
// but keeps its name and its original added_seq, so it becomes an anchor only if that was already
// 0.
base::Status DB::SeedRootDevice(const base::Context& ctx, std::string_view device_id,
                                base::ByteView public_key, std::string_view name) {
  VL_TRY(ctx.Err());
  // The key must be exactly 32 bytes; a wrong length or an empty device id is refused before
  // anything is written.
  if (device_id.empty() || public_key.size() != 32) {
    return base::Fail(base::Error::New("statedb: invalid root device"));
  }
  Conn c = Acquire();
  VL_TRY(c.Run(
      "INSERT INTO devices (device_id, name, pub_key, added_seq, last_modified_seq) "
      "VALUES (?, ?, ?, 0, 0) ON CONFLICT (device_id) DO UPDATE SET pub_key = excluded.pub_key, "
      "revoked_seq = NULL",
      {Text(device_id), TextOrNull(name), Blob(public_key)}));
  return base::Ok();
}

}  // namespace vellumark::statedb
