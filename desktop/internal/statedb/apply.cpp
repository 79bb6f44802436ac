// Applying change-log records to the synced tables.
//
// Full-text rows are keyed by the rowid of their `messages` row, so that re-indexing a
// message is a lookup rather than a scan of the index. The program never runs VACUUM
// (which could renumber those rowids); every path that deletes a `messages` row deletes
// its full-text row in the same transaction.
#include <functional>
#include <unordered_map>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "desktop/internal/changelog/payloads.h"
#include "desktop/internal/devices/devices.h"
#include "desktop/internal/senderaddr/senderaddr.h"
#include "desktop/internal/statedb/conversation.h"
#include "desktop/internal/statedb/db.h"
#include "desktop/internal/statedb/fold.h"
#include "desktop/internal/statedb/fts.h"
#include "desktop/internal/statedb/membership.h"

namespace vellumark::statedb {

using base::sqlite::Blob;
using base::sqlite::Bool;
using base::sqlite::Conn;
using base::sqlite::Int;
using base::sqlite::IntOrNull;
using base::sqlite::Row;
using base::sqlite::Text;
using base::sqlite::TextOrNull;
using base::sqlite::Tx;

// A rowid with no full-text row matches nothing and is no error, so a message can be deleted and
// later purged with both handlers calling this.
base::Status DeleteFullText(Conn& c, int64_t rowid) {
  VL_TRY(c.Run("DELETE FROM messages_fts WHERE rowid = ?", {Int(rowid)}));
  return base::Ok();
}

// A plain insert: the caller must know that no full-text row exists under this rowid. MsgAdded
// calls it directly for a row it has just created; where an old entry may exist, use
// IndexFullText. The three text columns are stored folded, while msg_uuid is stored unchanged.
base::Status InsertFullText(Conn& c, int64_t rowid, std::string_view msg_uuid,
                            std::string_view subject, std::string_view sender,
                            std::string_view snippet) {
  // Searches are folded the same way (query.cpp).
  std::string s = Fold(subject), f = Fold(sender), n = Fold(snippet);
  VL_TRY(c.Run(
      "INSERT INTO messages_fts (rowid, msg_uuid, subject, sender, snippet) VALUES (?, ?, ?, ?, ?)",
      {Int(rowid), Text(msg_uuid), Text(s), Text(f), Text(n)}));
  return base::Ok();
}

base::Status IndexFullText(Conn& c, int64_t rowid, std::string_view msg_uuid,
                           std::string_view subject, std::string_view sender,
                           std::string_view snippet) {
  // The old entry goes first because the rowid is the key of the new one. It may already be gone:
  // MsgDeleted removes it, and MsgRestored then comes through here to put it back.
  VL_TRY(DeleteFullText(c, rowid));
  return InsertFullText(c, rowid, msg_uuid, subject, sender, snippet);
}

namespace {

// The messages of the batch being applied whose conversations are still to be joined.
// They are joined after the batch's other records: joining a reply rewrites several rows,
// and any statement that may write several rows makes the full-text tables write out the
// terms they hold in memory so far; done in between, that would happen once per reply.
thread_local std::vector<int64_t>* tJoinLater = nullptr;

// DB::Apply points tJoinLater at its own vector while it runs the records; at other times the
// pointer is null and the join happens at once. The list is not tidied: a message added twice in
// one batch is on it twice, and one purged later in the batch stays on it.
base::Status JoinNowOrLater(Conn& c, int64_t rowid) {
  if (tJoinLater == nullptr) return JoinConversation(c, rowid);
  tJoinLater->push_back(rowid);
  return base::Ok();
}

// The rowid of a message row, or nullopt when there is none.
base::Result<std::optional<int64_t>> MessageRowid(Conn& c, std::string_view msg_uuid) {
  // The callback runs only when a row is found, so an unknown msg_uuid leaves this empty and the
  // caller decides whether that matters.
  std::optional<int64_t> rowid;
  VL_TRY(c.QueryRow("SELECT rowid FROM messages WHERE msg_uuid = ?", {Text(msg_uuid)},
                    [&](const Row& r) -> base::Status {
                      // Must stay the rowid and not msg_uuid, because the full-text row is keyed
                      // by it.
                      rowid = r.Int(0);
                      return base::Ok();
                    }));
  return rowid;
}

// The type of T picks the Decode overload. A payload that does not decode fails its handler, and
// with it the whole batch, so no handler works on a half-filled payload.
template <typename T>
base::Result<T> DecodePayload(base::ByteView payload) {
  T p;
  VL_TRY(Decode(payload, &p));
  return p;
}

using Handler = base::Status (*)(Conn&, const changelog::Decoded&);

base::Status MsgAdded(Conn& c, const changelog::Decoded& rec) {
  auto p = VL_TRY(DecodePayload<changelog::MsgAddedPayload>(rec.Payload));
  auto [addr, domain] = senderaddr::Parse(p.Sender);
  int64_t s = static_cast<int64_t>(rec.Seq);
  // NULL: not known; "" (known to be none) is kept as written.
  base::sqlite::Value flags = p.Flags ? Text(*p.Flags) : base::sqlite::Value(base::sqlite::Null{});
  // The common case is a new message: insert it and its full-text row without first
  // looking it up or deleting a full-text row that cannot exist. An existing row is
  // updated in place (keeping its rowid, binning and provider columns) and re-indexed.
  static const std::string insert =
      "INSERT INTO messages (msg_uuid, account_uuid, folder_uuid, rfc822_message_id, subject, "
      "sender, snippet, sent_at, size_ciphertext, has_attachment, sender_addr, sender_domain, "
      "last_modified_seq, content_digest, content_size, flags, rowid) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, " +
      std::string(kNextMessageRowid) + ") ON CONFLICT (msg_uuid) DO NOTHING";
  // The count tells the two cases apart: 1 when the row was new, 0 when msg_uuid was already there
  // and DO NOTHING applied.
  int64_t inserted =
      VL_TRY(c.Run(insert, {Text(p.MsgUUID), Text(p.AccountUUID), TextOrNull(p.FolderUUID),
                            TextOrNull(p.RFC822MessageID), Text(p.Subject), Text(p.Sender),
                            Text(p.Snippet), IntOrNull(p.SentAt), Int(p.SizeCiphertext),
                            Bool(p.HasAttachment), TextOrNull(addr), TextOrNull(domain), Int(s),
                            TextOrNull(p.ContentDigest), IntOrNull(p.ContentSize), flags}));
  if (inserted == 1) {
    // Read at once, since a later insert on this connection would change what it returns.
    int64_t rowid = c.LastInsertRowid();
    // Text this device indexed while archiving it, before the record came back.
    VL_TRY(MovePendingText(c, rowid, p.MsgUUID));
    VL_TRY(JoinNowOrLater(c, rowid));
    // The plain insert is enough here: the messages row is new, and deleting a messages row takes
    // its full-text row along, so nothing is left under this rowid.
    return InsertFullText(c, rowid, p.MsgUUID, p.Subject, p.Sender, p.Snippet);
  }
  // The insert changed nothing, so a row with this msg_uuid must exist in the same transaction. If
  // it is not found, the batch stops rather than run an update that matches nothing.
  auto existing = VL_TRY(MessageRowid(c, p.MsgUUID));
  if (!existing) return base::Fail(base::Error::New("message row vanished during upsert"));
  // Unlike the digest, size and flags, the other columns are overwritten even when the new value
  // is empty. A second record with no folder therefore clears the folder held before.
  VL_TRY(c.Run(
      "UPDATE messages SET account_uuid = ?, folder_uuid = ?, rfc822_message_id = ?, "
      "subject = ?, sender = ?, snippet = ?, sent_at = ?, size_ciphertext = ?, "
      "has_attachment = ?, sender_addr = ?, sender_domain = ?, last_modified_seq = ?, "
      // A record without a digest (an older writer) keeps the one known.
      "content_digest = COALESCE(?, content_digest), content_size = COALESCE(?, content_size), "
      "flags = COALESCE(?, flags) WHERE rowid = ?",
      {Text(p.AccountUUID), TextOrNull(p.FolderUUID), TextOrNull(p.RFC822MessageID),
       Text(p.Subject), Text(p.Sender), Text(p.Snippet), IntOrNull(p.SentAt), Int(p.SizeCiphertext),
       Bool(p.HasAttachment), TextOrNull(addr), TextOrNull(domain), Int(s),
       TextOrNull(p.ContentDigest), IntOrNull(p.ContentSize), flags, Int(*existing)}));
  VL_TRY(JoinNowOrLater(c, *existing));
  // The subject, sender or snippet may have changed, so the old entry is replaced.
  return IndexFullText(c, *existing, p.MsgUUID, p.Subject, p.Sender, p.Snippet);
}

// An empty folder in the payload leaves the message in no folder. For an unknown message the
// update matches nothing, and the record still counts as applied.
base::Status MsgMoved(Conn& c, const changelog::Decoded& rec) {
  auto p = VL_TRY(DecodePayload<changelog::MsgMovedPayload>(rec.Payload));
  VL_TRY(c.Run("UPDATE messages SET folder_uuid = ?, last_modified_seq = ? WHERE msg_uuid = ?",
               {TextOrNull(p.FolderUUID), Int(rec.Seq), Text(p.MsgUUID)}));
  // The user asked for one place: the message leaves every other folder.
  return ForgetFolders(c, p.MsgUUID);
}

// The messages row stays and is only marked, which lets MsgRestored bring the message back with
// its text. The full-text row is removed, so that the message no longer turns up in the index.
base::Status MsgDeleted(Conn& c, const changelog::Decoded& rec) {
  auto p = VL_TRY(DecodePayload<changelog::MsgDeletedPayload>(rec.Payload));
  // deleted_at falls back on the binning time: with DeletedAt 0 and BinnedAt 500 both columns get
  // 500, and with DeletedAt 700 they get 500 for binned_at and 700 for deleted_at.
  VL_TRY(c.Run(
      "UPDATE messages SET deleted_seq = ?, last_modified_seq = ?, rule_id = ?, binned_at = ?, "
      "deleted_at = ? WHERE msg_uuid = ?",
      {Int(rec.Seq), Int(rec.Seq), TextOrNull(p.RuleID), IntOrNull(p.BinnedAt),
       IntOrNull(p.DeletedAt != 0 ? p.DeletedAt : p.BinnedAt), Text(p.MsgUUID)}));
  auto rowid = VL_TRY(MessageRowid(c, p.MsgUUID));
  if (rowid) VL_TRY(DeleteFullText(c, *rowid));
  return base::Ok();
}

// Undoes MsgDeleted in steps: drop a folder that is gone, clear the marks, then rebuild the
// full-text row from the stored text.
base::Status MsgRestored(Conn& c, const changelog::Decoded& rec) {
  auto p = VL_TRY(DecodePayload<changelog::MsgDeletedPayload>(rec.Payload));
  // NOT EXISTS holds both for a folder with no row and for one marked deleted. Without this step
  // the message would come back inside a folder that is itself deleted; with it the message
  // returns with no folder.
  VL_TRY(c.Run(
      "UPDATE messages SET folder_uuid = NULL WHERE msg_uuid = ? AND folder_uuid IS NOT NULL "
      "AND NOT EXISTS (SELECT 1 FROM mail_folders f WHERE f.folder_uuid = messages.folder_uuid "
      "AND f.deleted_seq IS NULL)",
      {Text(p.MsgUUID)}));
  // SQL reads the old column values on the right-hand side, so the CASE sees rule_id before it is
  // cleared. A message with rule_id "r1" and retention_exempt 0 ends with NULL and 1; one with no
  // rule keeps the retention_exempt it had.
  VL_TRY(
      c.Run("UPDATE messages SET deleted_seq = NULL, last_modified_seq = ?, "
            "retention_exempt = CASE WHEN rule_id IS NOT NULL THEN 1 ELSE retention_exempt END, "
            "rule_id = NULL, binned_at = NULL, deleted_at = NULL WHERE msg_uuid = ?",
            {Int(rec.Seq), Text(p.MsgUUID)}));
  VL_TRY(ForgetDeletedFolders(c, p.MsgUUID));
  int64_t rowid = 0;
  std::string subject, sender, snippet;
  // The text is read from the messages row, which holds it unfolded; IndexFullText folds it again.
  bool found =
      VL_TRY(c.QueryRow("SELECT rowid, subject, sender, snippet FROM messages WHERE msg_uuid = ?",
                        {Text(p.MsgUUID)}, [&](const Row& r) -> base::Status {
                          rowid = r.Int(0);
                          subject = r.Text(1);
                          sender = r.Text(2);
                          snippet = r.Text(3);
                          return base::Ok();
                        }));
  // An unknown message must not get a full-text row, as that row would have no messages row to
  // belong to.
  if (!found) return base::Ok();
  return IndexFullText(c, rowid, p.MsgUUID, subject, sender, snippet);
}

// Removes the message for good, whether or not it was marked deleted before. A second purge finds
// no row and changes nothing.
base::Status MsgPurged(Conn& c, const changelog::Decoded& rec) {
  auto p = VL_TRY(DecodePayload<changelog::MsgDeletedPayload>(rec.Payload));
  // Looked up before anything is deleted: the full-text row and the message's text are reached by
  // rowid, which can't be found once the messages row is gone.
  auto rowid = VL_TRY(MessageRowid(c, p.MsgUUID));
  if (!rowid) return base::Ok();
  VL_TRY(DeleteFullText(c, *rowid));
  VL_TRY(c.Run("DELETE FROM messages WHERE rowid = ?", {Int(*rowid)}));
  VL_TRY(ForgetFolders(c, p.MsgUUID));
  VL_TRY(ForgetText(c, *rowid, p.MsgUUID));
  return base::Ok();
}

base::Status MsgFolderAdded(Conn& c, const changelog::Decoded& rec) {
  return ApplyFolderAdded(c, rec);
}

// created_at is set only by the insert, so a repeated record keeps the first creation time.
// deleted_seq is not in the update list either, so such a record does not bring back a deleted
// file; that takes FileRestored.
base::Status FileAdded(Conn& c, const changelog::Decoded& rec) {
  auto p = VL_TRY(DecodePayload<changelog::FileAddedPayload>(rec.Payload));
  VL_TRY(c.Run(
      "INSERT INTO files (file_uuid, folder_uuid, name, mime, size_ciphertext, created_at, "
      "updated_at, content_hash, last_modified_seq) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT (file_uuid) DO UPDATE SET folder_uuid = excluded.folder_uuid, "
      "name = excluded.name, mime = excluded.mime, size_ciphertext = excluded.size_ciphertext, "
      "updated_at = excluded.updated_at, content_hash = excluded.content_hash, "
      "last_modified_seq = excluded.last_modified_seq",
      {Text(p.FileUUID), TextOrNull(p.FolderUUID), Text(p.Name), TextOrNull(p.MIME),
       Int(p.SizeCiphertext), Int(p.CreatedAt), Int(p.UpdatedAt), TextOrNull(p.ContentHash),
       Int(rec.Seq)}));
  return base::Ok();
}

base::Status FileMoved(Conn& c, const changelog::Decoded& rec) {
  auto p = VL_TRY(DecodePayload<changelog::FileMovedPayload>(rec.Payload));
  // An empty name means the record only moves the file. A file "a.txt" moved with an empty name
  // keeps "a.txt"; writing the payload's name in both cases would blank it.
  if (!p.Name.empty()) {
    VL_TRY(
        c.Run("UPDATE files SET folder_uuid = ?, name = ?, updated_at = ?, last_modified_seq = ? "
              "WHERE file_uuid = ?",
              {TextOrNull(p.FolderUUID), Text(p.Name), Int(p.UpdatedAt), Int(rec.Seq),
               Text(p.FileUUID)}));
  } else {
    VL_TRY(
        c.Run("UPDATE files SET folder_uuid = ?, updated_at = ?, last_modified_seq = ? "
              "WHERE file_uuid = ?",
              {TextOrNull(p.FolderUUID), Int(p.UpdatedAt), Int(rec.Seq), Text(p.FileUUID)}));
  }
  return base::Ok();
}

// Marks the file and keeps its row until FilePurged. The folder stays on the row too, so
// FileRestored can return the file to it.
base::Status FileDeleted(Conn& c, const changelog::Decoded& rec) {
  auto p = VL_TRY(DecodePayload<changelog::FileDeletedPayload>(rec.Payload));
  VL_TRY(c.Run(
      "UPDATE files SET deleted_seq = ?, last_modified_seq = ?, deleted_at = ? WHERE file_uuid = ?",
      {Int(rec.Seq), Int(rec.Seq), IntOrNull(p.DeletedAt), Text(p.FileUUID)}));
  return base::Ok();
}

base::Status FileRestored(Conn& c, const changelog::Decoded& rec) {
  auto p = VL_TRY(DecodePayload<changelog::FileDeletedPayload>(rec.Payload));
  // As for messages, a folder that is missing or marked deleted is dropped, and the file comes
  // back with no folder. A folder that still exists is kept.
  VL_TRY(
      c.Run("UPDATE files SET folder_uuid = NULL WHERE file_uuid = ? AND folder_uuid IS NOT NULL "
            "AND NOT EXISTS (SELECT 1 FROM file_folders f WHERE f.folder_uuid = files.folder_uuid "
            "AND f.deleted_seq IS NULL)",
            {Text(p.FileUUID)}));
  VL_TRY(
      c.Run("UPDATE files SET deleted_seq = NULL, deleted_at = NULL, last_modified_seq = ? WHERE "
            "file_uuid = ?",
            {Int(rec.Seq), Text(p.FileUUID)}));
  return base::Ok();
}

// Deletes by file_uuid whatever state the file is in; an unknown or already purged file matches
// nothing.
base::Status FilePurged(Conn& c, const changelog::Decoded& rec) {
  auto p = VL_TRY(DecodePayload<changelog::FileDeletedPayload>(rec.Payload));
  VL_TRY(c.Run("DELETE FROM files WHERE file_uuid = ?", {Text(p.FileUUID)}));
  return base::Ok();
}

// The folder table and item table of a folder tree.
base::Result<std::pair<std::string_view, std::string_view>> Tree(std::string_view tree) {
  // SQL can't bind a table name as a parameter, so callers join these names into the statement
  // text. They are fixed literals chosen here, never text from the record, and the views stay
  // valid for the whole run.
  if (tree == "mail")
    return std::pair<std::string_view, std::string_view>{"mail_folders", "messages"};
  if (tree == "file") return std::pair<std::string_view, std::string_view>{"file_folders", "files"};
  return base::Fail(base::Errorf("unknown folder tree %q", tree));
}

// Creates a folder or, for a known folder_uuid, replaces its parent and name. A deleted_seq
// already on the row is left alone.
base::Status FolderCreated(Conn& c, const changelog::Decoded& rec) {
  auto p = VL_TRY(DecodePayload<changelog::FolderCreatedPayload>(rec.Payload));
  // Called only for its error. The branch below treats whatever is not "file" as mail, so without
  // this check a record with an unknown tree would end up in mail_folders.
  VL_TRY(Tree(p.Tree));
  if (p.Tree == "file") {
    VL_TRY(
        c.Run("INSERT INTO file_folders (folder_uuid, parent_uuid, name, last_modified_seq) "
              "VALUES (?, ?, ?, ?) ON CONFLICT (folder_uuid) DO UPDATE SET "
              "parent_uuid = excluded.parent_uuid, name = excluded.name, "
              "last_modified_seq = excluded.last_modified_seq",
              {Text(p.FolderUUID), TextOrNull(p.ParentUUID), Text(p.Name), Int(rec.Seq)}));
  } else {
    // Only mail folders belong to an account; file_folders has no such column in its insert.
    VL_TRY(
        c.Run("INSERT INTO mail_folders (folder_uuid, account_uuid, parent_uuid, name, "
              "last_modified_seq) VALUES (?, ?, ?, ?, ?) ON CONFLICT (folder_uuid) DO UPDATE SET "
              "account_uuid = excluded.account_uuid, parent_uuid = excluded.parent_uuid, "
              "name = excluded.name, last_modified_seq = excluded.last_modified_seq",
              {Text(p.FolderUUID), Text(p.AccountUUID), TextOrNull(p.ParentUUID), Text(p.Name),
               Int(rec.Seq)}));
  }
  return base::Ok();
}

// The two folder tables share the columns written here, so one statement serves both trees. Tree
// fails for any other tree before the statement is built.
base::Status FolderRenamed(Conn& c, const changelog::Decoded& rec) {
  auto p = VL_TRY(DecodePayload<changelog::FolderRenamedPayload>(rec.Payload));
  auto [folders, items] = VL_TRY(Tree(p.Tree));
  (void)items;
  VL_TRY(c.Run(std::string("UPDATE ") + std::string(folders) +
                   " SET name = ?, last_modified_seq = ? WHERE folder_uuid = ?",
               {Text(p.Name), Int(rec.Seq), Text(p.FolderUUID)}));
  return base::Ok();
}

// Marks the folder and the items directly in it with the same seq. It goes by this one folder_uuid
// and does not walk down to child folders.
base::Status FolderDeleted(Conn& c, const changelog::Decoded& rec) {
  auto p = VL_TRY(DecodePayload<changelog::FolderDeletedPayload>(rec.Payload));
  auto [folders, items] = VL_TRY(Tree(p.Tree));
  VL_TRY(c.Run(std::string("UPDATE ") + std::string(folders) +
                   " SET deleted_seq = ?, last_modified_seq = ? WHERE folder_uuid = ?",
               {Int(rec.Seq), Int(rec.Seq), Text(p.FolderUUID)}));
  // Runs before the update of the items. That update picks rows by the folder_uuid they hold at
  // that moment, so changing the order could change which messages get marked.
  if (p.Tree == "mail") VL_TRY(LeaveDeletedFolder(c, p.FolderUUID, rec.Seq));
  // Items already deleted keep their own seq: a message deleted at seq 40 still has deleted_seq 40
  // after its folder is deleted at seq 90, while its live neighbours get 90.
  VL_TRY(c.Run(std::string("UPDATE ") + std::string(items) +
                   " SET deleted_seq = ?, last_modified_seq = ? WHERE folder_uuid = ? AND "
                   "deleted_seq IS NULL",
               {Int(rec.Seq), Int(rec.Seq), Text(p.FolderUUID)}));
  return base::Ok();
}

// Goes by account, so all its live credentials are revoked together. Those revoked earlier keep
// their first revoked_seq, and an account with none is no error.
base::Status RevokeCredentials(Conn& c, std::string_view account, uint64_t seq) {
  VL_TRY(c.Run(
      "UPDATE credentials SET revoked_seq = ?, last_modified_seq = ? WHERE account_uuid = ? AND "
      "revoked_seq IS NULL",
      {Int(seq), Int(seq), Text(account)}));
  return base::Ok();
}

// Writes the account and, when the record carries one, its credential. added_seq is set only by
// the insert, so a repeated record keeps the seq at which the account first appeared.
base::Status AccountAdded(Conn& c, const changelog::Decoded& rec) {
  auto p = VL_TRY(DecodePayload<changelog::AccountAddedPayload>(rec.Payload));
  VL_TRY(c.Run(
      "INSERT INTO accounts (account_uuid, display_name, login_email, provider, host, port, "
      "requires_app_pw, added_seq, last_modified_seq) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT (account_uuid) DO UPDATE SET display_name = excluded.display_name, "
      "login_email = excluded.login_email, provider = excluded.provider, host = excluded.host, "
      "port = excluded.port, requires_app_pw = excluded.requires_app_pw, "
      "last_modified_seq = excluded.last_modified_seq",
      {Text(p.AccountUUID), TextOrNull(p.DisplayName), TextOrNull(p.Email), TextOrNull(p.Provider),
       TextOrNull(p.Host), IntOrNull(p.Port), Bool(p.RequiresAppPW), Int(rec.Seq), Int(rec.Seq)}));
  // A record may bring an account alone; credentials already stored are then left as they are.
  if (p.CredentialUUID.empty()) return base::Ok();
  // The column holds the decoded bytes, not the Base64 text. The account row is already written at
  // this point, but a failure here undoes it with the rest of the batch.
  auto secret = VL_TRYF(base::Base64Decode(p.SecretCiphertext), "account credential secret: %w");
  // A known credential has its secret replaced but keeps its revoked_seq, unlike in
  // CredentialUpdated, and other credentials of the account are not revoked.
  VL_TRY(c.Run(
      "INSERT INTO credentials (credential_uuid, account_uuid, credential_type, "
      "secret_ciphertext, device_id, added_seq, last_modified_seq) VALUES (?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT (credential_uuid) DO UPDATE SET credential_type = excluded.credential_type, "
      "secret_ciphertext = excluded.secret_ciphertext, device_id = excluded.device_id, "
      "last_modified_seq = excluded.last_modified_seq",
      {Text(p.CredentialUUID), Text(p.AccountUUID), Text(p.CredentialType), Blob(secret),
       TextOrNull(p.DeviceID), Int(rec.Seq), Int(rec.Seq)}));
  return base::Ok();
}

// Overwrites every column it names, so a record must carry the full settings and not just the
// changed ones. login_email is not among them and keeps its value.
base::Status AccountUpdated(Conn& c, const changelog::Decoded& rec) {
  auto p = VL_TRY(DecodePayload<changelog::AccountUpdatedPayload>(rec.Payload));
  VL_TRY(
      c.Run("UPDATE accounts SET display_name = ?, provider = ?, host = ?, port = ?, "
            "requires_app_pw = ?, last_modified_seq = ? WHERE account_uuid = ?",
            {TextOrNull(p.DisplayName), TextOrNull(p.Provider), TextOrNull(p.Host),
             IntOrNull(p.Port), Bool(p.RequiresAppPW), Int(rec.Seq), Text(p.AccountUUID)}));
  return base::Ok();
}

// The account row stays, marked as deleted, and its live credentials are revoked with the same
// seq.
base::Status AccountRemoved(Conn& c, const changelog::Decoded& rec) {
  auto p = VL_TRY(DecodePayload<changelog::AccountRemovedPayload>(rec.Payload));
  VL_TRY(c.Run("UPDATE accounts SET deleted_seq = ?, last_modified_seq = ? WHERE account_uuid = ?",
               {Int(rec.Seq), Int(rec.Seq), Text(p.AccountUUID)}));
  return RevokeCredentials(c, p.AccountUUID, rec.Seq);
}

// Replaces what the account signs in with. If c1 is live and a record at seq 50 brings c2, c1 gets
// revoked_seq 50 and c2 is the live one.
base::Status CredentialUpdated(Conn& c, const changelog::Decoded& rec) {
  auto p = VL_TRY(DecodePayload<changelog::CredentialUpdatedPayload>(rec.Payload));
  // Must come before the insert, since it revokes every live credential of the account and would
  // otherwise catch the new one.
  VL_TRY(RevokeCredentials(c, p.AccountUUID, rec.Seq));
  auto secret = VL_TRYF(base::Base64Decode(p.SecretCiphertext), "credential secret: %w");
  // When the record reuses a known credential_uuid, the step above has just revoked it; setting
  // revoked_seq to NULL makes it live again with the new secret. device_id is not written here, so
  // a known credential keeps the one it has.
  VL_TRY(c.Run(
      "INSERT INTO credentials (credential_uuid, account_uuid, credential_type, "
      "secret_ciphertext, added_seq, last_modified_seq) VALUES (?, ?, ?, ?, ?, ?) "
      "ON CONFLICT (credential_uuid) DO UPDATE SET credential_type = excluded.credential_type, "
      "secret_ciphertext = excluded.secret_ciphertext, revoked_seq = NULL, "
      "last_modified_seq = excluded.last_modified_seq",
      {Text(p.CredentialUUID), Text(p.AccountUUID), Text(p.CredentialType), Blob(secret),
       Int(rec.Seq), Int(rec.Seq)}));
  return base::Ok();
}

// Although the record is about a credential, the account selects the rows, so every live
// credential of that account is revoked.
base::Status CredentialRevoked(Conn& c, const changelog::Decoded& rec) {
  auto p = VL_TRY(DecodePayload<changelog::CredentialRevokedPayload>(rec.Payload));
  return RevokeCredentials(c, p.AccountUUID, rec.Seq);
}

// Keeps one row per account and folder. Values are replaced without comparing them, so the later
// record wins even if its numbers are lower.
base::Status CursorAdvanced(Conn& c, const changelog::Decoded& rec) {
  auto p = VL_TRY(DecodePayload<changelog::CursorAdvancedPayload>(rec.Payload));
  // folder_uuid is bound with Text, so an empty one is stored as "" and meets the same row next
  // time. SQLite treats NULLs as distinct in a unique key, so a NULL would never reach the DO
  // UPDATE part.
  VL_TRY(c.Run(
      "INSERT INTO sync_cursors (account_uuid, folder_uuid, uidvalidity, uid_next, history_id, "
      "last_modified_seq) VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (account_uuid, folder_uuid) DO "
      "UPDATE SET uidvalidity = excluded.uidvalidity, uid_next = excluded.uid_next, "
      "history_id = excluded.history_id, last_modified_seq = excluded.last_modified_seq",
      {Text(p.AccountUUID), Text(p.FolderUUID), IntOrNull(p.UIDValidity), IntOrNull(p.UIDNext),
       TextOrNull(p.HistoryID), Int(rec.Seq)}));
  return base::Ok();
}

// Pairing a known device_id again replaces its name and key and clears revoked_seq, so a revoked
// device becomes active again. added_seq keeps the seq of the first pairing.
base::Status DevicePaired(Conn& c, const changelog::Decoded& rec) {
  auto p = VL_TRY(devices::DecodePaired(rec.Payload));
  auto key = VL_TRYF(base::Base64Decode(p.PublicKey), "device pubkey: %w");
  VL_TRY(
      c.Run("INSERT INTO devices (device_id, name, pub_key, added_seq, last_modified_seq, "
            "linked_at) VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (device_id) DO UPDATE SET "
            "name = excluded.name, pub_key = excluded.pub_key, revoked_seq = NULL, "
            "last_modified_seq = excluded.last_modified_seq, linked_at = excluded.linked_at",
            {Text(p.DeviceID), TextOrNull(p.Name), Blob(key), Int(rec.Seq), Int(rec.Seq),
             IntOrNull(p.PairedAt)}));
  return base::Ok();
}

// The row stays, with its key. A second revocation overwrites revoked_seq, whereas
// RevokeCredentials keeps the first one.
base::Status DeviceRevoked(Conn& c, const changelog::Decoded& rec) {
  auto p = VL_TRY(devices::DecodeRevoked(rec.Payload));
  VL_TRY(c.Run("UPDATE devices SET revoked_seq = ?, last_modified_seq = ? WHERE device_id = ?",
               {Int(rec.Seq), Int(rec.Seq), Text(p.DeviceID)}));
  return base::Ok();
}

// Creates a rule or replaces its settings. created_device_id and created_at are written only by
// the insert, so an edit from another device does not change where or when the rule was made.
base::Status RetentionRuleSet(Conn& c, const changelog::Decoded& rec) {
  auto p = VL_TRY(DecodePayload<changelog::RetentionRulePayload>(rec.Payload));
  // The column holds JSON text. A record with no folder list gives null and one with an empty list
  // gives [], so the two stay distinct; a list of a and b gives ["a","b"].
  std::string folders = "null";
  if (p.Folders) {
    folders = base::EncodeJSON(base::Json(*p.Folders));
    folders.pop_back();  // the line feed
  }
  VL_TRY(c.Run(
      "INSERT INTO retention_rules (rule_id, name, enabled, max_age_days, sender_kind, "
      "sender_value, folders, created_device_id, created_at, last_modified_seq) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (rule_id) DO UPDATE SET "
      "name = excluded.name, enabled = excluded.enabled, max_age_days = excluded.max_age_days, "
      "sender_kind = excluded.sender_kind, sender_value = excluded.sender_value, "
      "folders = excluded.folders, last_modified_seq = excluded.last_modified_seq",
      {Text(p.RuleID), Text(p.Name), Bool(p.Enabled), Int(p.MaxAgeDays), Text(p.SenderKind),
       Text(p.SenderValue), Text(folders), Text(p.CreatedDeviceID), Int(p.CreatedAt),
       Int(rec.Seq)}));
  return base::Ok();
}

// The row is really deleted, not marked. Messages the rule has binned keep its rule_id, so
// MsgRestored can still tell that a rule binned them.
base::Status RetentionRuleDeleted(Conn& c, const changelog::Decoded& rec) {
  auto p = VL_TRY(DecodePayload<changelog::RetentionRuleDeletedPayload>(rec.Payload));
  VL_TRY(c.Run("DELETE FROM retention_rules WHERE rule_id = ?", {Text(p.RuleID)}));
  return base::Ok();
}

// The settings live in the single row with id 1. This only updates, so that row must already
// exist; without it nothing is stored and the record still counts as applied.
base::Status RetentionConfigSet(Conn& c, const changelog::Decoded& rec) {
  auto p = VL_TRY(DecodePayload<changelog::RetentionConfigPayload>(rec.Payload));
  VL_TRY(c.Run("UPDATE retention_config SET grace_days = ?, last_modified_seq = ? WHERE id = 1",
               {Int(p.GraceDays), Int(rec.Seq)}));
  return base::Ok();
}

// Works on one fixed row in the same way as RetentionConfigSet.
base::Status PurgeConfigSet(Conn& c, const changelog::Decoded& rec) {
  auto p = VL_TRY(DecodePayload<changelog::PurgeConfigPayload>(rec.Payload));
  VL_TRY(
      c.Run("UPDATE purge_config SET enabled = ?, older_than_days = ?, last_modified_seq = ? "
            "WHERE id = 1",
            {Bool(p.Enabled), Int(p.OlderThanDays), Int(rec.Seq)}));
  return base::Ok();
}

// The map is built once, on first use, and only read afterwards. An op needs an entry here as well
// as a handler: without one DB::Apply passes over its records and still moves the cursor beyond
// them, so they are not applied later.
const std::unordered_map<std::string_view, Handler>& Handlers() {
  static const std::unordered_map<std::string_view, Handler> handlers = {
      {changelog::op::kMsgAdded, MsgAdded},
      {changelog::op::kMsgMoved, MsgMoved},
      {changelog::op::kMsgDeleted, MsgDeleted},
      {changelog::op::kMsgRestored, MsgRestored},
      {changelog::op::kMsgPurged, MsgPurged},
      {changelog::op::kMsgFolderAdded, MsgFolderAdded},
      {changelog::op::kFileAdded, FileAdded},
      {changelog::op::kFileMoved, FileMoved},
      {changelog::op::kFileDeleted, FileDeleted},
      {changelog::op::kFileRestored, FileRestored},
      {changelog::op::kFilePurged, FilePurged},
      {changelog::op::kFolderCreated, FolderCreated},
      {changelog::op::kFolderRenamed, FolderRenamed},
      {changelog::op::kFolderDeleted, FolderDeleted},
      {changelog::op::kAccountAdded, AccountAdded},
      {changelog::op::kAccountUpdated, AccountUpdated},
      {changelog::op::kAccountRemoved, AccountRemoved},
      {changelog::op::kCredentialUpdated, CredentialUpdated},
      {changelog::op::kCredentialRevoked, CredentialRevoked},
      {changelog::op::kCursorAdvanced, CursorAdvanced},
      {changelog::op::kDevicePaired, DevicePaired},
      {changelog::op::kDeviceRevoked, DeviceRevoked},
      {changelog::op::kRetentionRuleSet, RetentionRuleSet},
      {changelog::op::kRetentionRuleDeleted, RetentionRuleDeleted},
      {changelog::op::kRetentionConfigSet, RetentionConfigSet},
      {changelog::op::kPurgeConfigSet, PurgeConfigSet},
  };
  return handlers;
}

}  // namespace

// Applies a batch, the conversation joins and the new cursor in one transaction, so the tables and
// the cursor can't drift apart. If records 11 to 20 are given and 15 fails, the cursor stays at 10
// and none of the batch remains. Records are applied in the order given, and the cursor is stored
// as passed, without a check against the last record.
base::Status DB::Apply(const base::Context& ctx, std::span<const changelog::Decoded> records,
                       const changelog::Cursor& cursor) {
  VL_TRY(ctx.Err());
  Conn c = conn_->Acquire();
  // Declared after the connection and so destroyed before it: on an early return the transaction
  // ends while its connection is still held.
  auto tx = Tx::Begin(c);
  if (!tx) return base::Fail(base::Errorf("statedb: begin apply: %w", tx.error()));
  const auto& handlers = Handlers();
  std::vector<int64_t> join_later;
  tJoinLater = &join_later;
  // Clears the pointer on every way out, including the early returns in the loop. It is declared
  // after join_later and so runs before that vector is destroyed; a pointer left behind would
  // dangle for the next call on this thread.
  struct Reset {
    ~Reset() { tJoinLater = nullptr; }
  } reset;
  for (const changelog::Decoded& rec : records) {
    // Cancellation is honoured between records; the batch then rolls back whole.
    VL_TRY(ctx.Err());
    auto it = handlers.find(rec.Op);
    if (it == handlers.end()) continue;  // an op of a later version: skipped
    // The error names the seq and op, as the caller otherwise sees only that the batch failed.
    if (auto st = it->second(c, rec); !st) {
      return base::Fail(
          base::Errorf("statedb: apply seq %d (%s): %w", rec.Seq, rec.Op, st.error()));
    }
  }
  // The records are done. From here JoinNowOrLater would join at once instead of growing the list
  // that is about to be read.
  tJoinLater = nullptr;
  // Still inside the transaction, so readers of committed data don't see the new messages before
  // they are joined.
  if (auto st = JoinConversations(c, join_later); !st) {
    return base::Fail(base::Errorf("statedb: apply: join conversations: %w", st.error()));
  }
  // This runs for an empty batch too, which then just moves the cursor.
  auto moved =
      c.Run("UPDATE log_apply_state SET last_applied_seq = ?, last_chain_hash = ? WHERE id = 1",
            {Int(static_cast<int64_t>(cursor.Seq)), Blob(cursor.ChainHash)});
  if (!moved) return base::Fail(base::Errorf("statedb: advance cursor: %w", moved.error()));
  return tx->Commit();
}

// Returns the position up to which records have been applied. A missing state row is an error that
// wraps ErrNotFound, not a cursor at zero, so a caller can tell it from a log with nothing
// applied.
base::Result<changelog::Cursor> DB::Cursor(const base::Context& ctx) {
  VL_TRY(ctx.Err());
  // Committed state: the cursor moves only in the apply transaction's commit.
  Conn c = AcquireRead();
  changelog::Cursor cur;
  auto found =
      c.QueryRow("SELECT last_applied_seq, last_chain_hash FROM log_apply_state WHERE id = 1", {},
                 [&](const Row& r) -> base::Status {
                   cur.Seq = static_cast<uint64_t>(r.Int(0));
                   cur.ChainHash = r.Blob(1);
                   return base::Ok();
                 });
  if (!found) return base::Fail(base::Errorf("statedb: read cursor: %w", found.error()));
  if (!*found) {
    return base::Fail(base::Errorf("statedb: read cursor: %w", base::Error::From(ErrNotFound)));
  }
  // An empty stored hash is replaced by the genesis hash, so the caller gets a starting point for
  // the chain in either case.
  if (cur.ChainHash.empty()) cur.ChainHash = changelog::GenesisHash();
  return cur;
}

}  // namespace vellumark::statedb
