/*
 * Maintains the folders a message is in besides the one in its messages row, and answers
 * membership questions from both places. A message's own folder is not to be repeated in
 * message_folders: adding refuses such a row, and a folder deletion removes one that its own move
 * creates. The applying functions run on the caller's connection and begin no transaction, so
 * several statements are atomic only inside one the caller holds. The DB methods acquire their own
 * connection.
 */
#include "desktop/internal/statedb/membership.h"

#include "desktop/internal/changelog/payloads.h"
#include "desktop/internal/statedb/db.h"

namespace vellumark::statedb {

using base::sqlite::Conn;
using base::sqlite::Int;
using base::sqlite::Row;
using base::sqlite::Text;

base::Status ApplyFolderAdded(Conn& c, const changelog::Decoded& rec) {
  changelog::MsgFolderPayload p;
  VL_TRY(changelog::Decode(rec.Payload, &p));
  if (p.MsgUUID.empty() || p.FolderUUID.empty()) return base::Ok();
  // Selecting from messages makes an unknown message insert nothing. COALESCE lets a message with
  // no folder through, since NULL != ?2 would not be true. Adding twice, at 9 and 10, leaves one
  // row with sequence 10.
  VL_TRY(
      c.Run("INSERT INTO message_folders (msg_uuid, folder_uuid, last_modified_seq) "
            "SELECT msg_uuid, ?2, ?3 FROM messages WHERE msg_uuid = ?1 AND "
            "COALESCE(folder_uuid, '') != ?2 "
            "ON CONFLICT (msg_uuid, folder_uuid) DO UPDATE SET last_modified_seq = "
            "excluded.last_modified_seq",
            {Text(p.MsgUUID), Text(p.FolderUUID), Int(static_cast<int64_t>(rec.Seq))}));
  return base::Ok();
}

base::Status ForgetFolders(Conn& c, std::string_view msg_uuid) {
  VL_TRY(c.Run("DELETE FROM message_folders WHERE msg_uuid = ?", {Text(msg_uuid)}));
  return base::Ok();
}

// A folder with no row in mail_folders counts as deleted here too.
base::Status ForgetDeletedFolders(Conn& c, std::string_view msg_uuid) {
  VL_TRY(
      c.Run("DELETE FROM message_folders WHERE msg_uuid = ? AND NOT EXISTS (SELECT 1 FROM "
            "mail_folders f WHERE f.folder_uuid = message_folders.folder_uuid AND "
            "f.deleted_seq IS NULL)",
            {Text(msg_uuid)}));
  return base::Ok();
}

// The order matters: messages move first, while their memberships can still be read. If m2 is in
// Work and also in Old and INBOX, deleting Work moves it to INBOX, the smallest key; the last
// statement finds it by the new sequence and drops its INBOX membership, leaving Old. Binned
// messages are not moved.
base::Status LeaveDeletedFolder(Conn& c, std::string_view folder, uint64_t seq) {
  // Used for both the choice and the EXISTS test; without the test, min over no rows would set
  // folder_uuid to NULL.
  static constexpr std::string_view kLiveOther =
      "FROM message_folders mf JOIN mail_folders f ON f.folder_uuid = mf.folder_uuid AND "
      "f.deleted_seq IS NULL WHERE mf.msg_uuid = messages.msg_uuid AND mf.folder_uuid != ?1";
  const int64_t s = static_cast<int64_t>(seq);
  VL_TRY(c.Run(std::string("UPDATE messages SET folder_uuid = (SELECT min(mf.folder_uuid) ") +
                   std::string(kLiveOther) +
                   "), last_modified_seq = ?2 WHERE folder_uuid = ?1 AND deleted_seq IS NULL "
                   "AND EXISTS (SELECT 1 " +
                   std::string(kLiveOther) + ")",
               {Text(folder), Int(s)}));
  VL_TRY(c.Run("DELETE FROM message_folders WHERE folder_uuid = ?", {Text(folder)}));
  // A message that moved keeps no membership of the folder that is now its own.
  VL_TRY(
      c.Run("DELETE FROM message_folders WHERE EXISTS (SELECT 1 FROM messages m WHERE "
            "m.msg_uuid = message_folders.msg_uuid AND m.folder_uuid = message_folders.folder_uuid "
            "AND m.last_modified_seq = ?)",
            {Int(s)}));
  return base::Ok();
}

// Checks the own folder and the further ones. Being in the bin makes no difference to the answer.
base::Result<bool> DB::InFolder(const base::Context& ctx, std::string_view msg_uuid,
                                std::string_view folder) {
  VL_TRY(ctx.Err());
  Conn c = Acquire();
  bool in = false;
  VL_TRY(c.QueryRow(
      "SELECT EXISTS (SELECT 1 FROM messages WHERE msg_uuid = ?1 AND folder_uuid = ?2) OR "
      "EXISTS (SELECT 1 FROM message_folders WHERE msg_uuid = ?1 AND folder_uuid = ?2)",
      {Text(msg_uuid), Text(folder)}, [&](const Row& r) -> base::Status {
        in = r.Int(0) != 0;
        return base::Ok();
      }));
  return in;
}

base::Result<std::vector<std::string>> DB::FurtherFolders(const base::Context& ctx,
                                                          std::string_view msg_uuid) {
  VL_TRY(ctx.Err());
  Conn c = Acquire();
  std::vector<std::string> out;
  VL_TRY(c.Query("SELECT folder_uuid FROM message_folders WHERE msg_uuid = ? ORDER BY folder_uuid",
                 {Text(msg_uuid)}, [&](const Row& r) -> base::Status {
                   out.push_back(r.Text(0));
                   return base::Ok();
                 }));
  return out;
}

}  // namespace vellumark::statedb
