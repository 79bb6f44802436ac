// The provider side of archived messages: their device-local provider UIDs (written by
// the archiving run and the back-fill), and what the provider purge reads.
#include <algorithm>
#include <climits>

#include "desktop/internal/statedb/db.h"

namespace vellumark::statedb {

using base::sqlite::Conn;
using base::sqlite::Int;
using base::sqlite::Row;
using base::sqlite::Text;
using base::sqlite::Tx;

// Writes the whole batch in one transaction, with the same uidvalidity for each message. A
// msg_uuid without a row updates nothing and is no error, and if a message occurs twice the later
// pair wins. An empty batch returns before a connection is taken.
base::Status DB::SetProviderUIDs(const base::Context& ctx,
                                 std::span<const std::pair<std::string, uint32_t>> uids,
                                 uint32_t uidvalidity) {
  VL_TRY(ctx.Err());
  if (uids.empty()) return base::Ok();
  Conn c = Acquire();
  auto tx = VL_TRY(Tx::Begin(c));
  auto st =
      VL_TRY(c.Prepare("UPDATE messages SET provider_uid = ?, uidvalidity = ? WHERE msg_uuid = ?"));
  for (const auto& [msg, uid] : uids) {
    VL_TRY(st.Bind({Int(uid), Int(uidvalidity), Text(msg)}));
    VL_TRY(st.Step());
    // The prepared statement is reused for the next pair and has to be reset before it can be
    // bound again.
    st.Reset();
  }
  return tx.Commit();
}

// Lists live messages dated strictly before the cutoff, oldest first: with a cutoff of 1000, a
// message sent at 999 is listed and one sent at 1000 is not. Messages with no date, or with a date
// of 0 or less, are left out. msg_uuid breaks ties so that the order is repeatable.
base::Result<std::vector<PurgeCandidateRow>> DB::PurgeCandidates(const base::Context& ctx,
                                                                 int64_t cutoff) {
  VL_TRY(ctx.Err());
  Conn c = AcquireRead();
  std::vector<PurgeCandidateRow> out;
  VL_TRY(c.Query(
      "SELECT msg_uuid, account_uuid, COALESCE(folder_uuid, ''), sent_at, last_modified_seq, "
      "size_ciphertext, COALESCE(provider_uid, 0), COALESCE(uidvalidity, 0), "
      "COALESCE(rfc822_message_id, ''), COALESCE(content_digest, ''), COALESCE(content_size, 0) "
      "FROM messages WHERE deleted_seq IS NULL AND "
      "sent_at IS NOT NULL AND sent_at > 0 AND sent_at < ? ORDER BY sent_at, msg_uuid",
      {Int(cutoff)}, [&](const Row& r) -> base::Status {
        PurgeCandidateRow row;
        row.MsgUUID = r.Text(0);
        row.AccountUUID = r.Text(1);
        row.Mailbox = r.Text(2);
        row.SentAt = r.Int(3);
        // Clamped before the cast, since -1 would otherwise turn into 18446744073709551615.
        row.DurableSeq = static_cast<uint64_t>(std::max<int64_t>(r.Int(4), 0));
        row.Size = r.Int(5);
        int64_t uid = r.Int(6), validity = r.Int(7);
        // Anything outside 32 bits is not a UID a server gave.
        bool valid = uid > 0 && uid <= UINT32_MAX && validity > 0 && validity <= UINT32_MAX;
        // Both numbers are kept or both become 0, because an IMAP UID means something only
        // together with its UIDVALIDITY. A uid of 42 with a validity of 0 therefore comes out as 0
        // and 0.
        row.ProviderUID = valid ? static_cast<uint32_t>(uid) : 0;
        row.UIDValidity = valid ? static_cast<uint32_t>(validity) : 0;
        row.MessageID = r.Text(8);
        row.ContentDigest = r.Text(9);
        row.ContentSize = r.Int(10);
        out.push_back(std::move(row));
        return base::Ok();
      }));
  return out;
}

// Matches on the message's own folder_uuid only; memberships recorded in message_folders are not
// consulted. Messages without a Message-ID are skipped.
base::Result<std::vector<std::pair<std::string, std::string>>> DB::FolderMessageIDs(
    const base::Context& ctx, std::string_view account, std::string_view folder) {
  VL_TRY(ctx.Err());
  Conn c = AcquireRead();
  std::vector<std::pair<std::string, std::string>> out;
  VL_TRY(
      c.Query("SELECT msg_uuid, rfc822_message_id FROM messages WHERE account_uuid = ? AND "
              "folder_uuid = ? AND deleted_seq IS NULL AND rfc822_message_id IS NOT NULL AND "
              "rfc822_message_id != '' ORDER BY msg_uuid",
              {Text(account), Text(folder)}, [&](const Row& r) -> base::Status {
                out.emplace_back(r.Text(0), r.Text(1));
                return base::Ok();
              }));
  return out;
}

base::Result<PurgeSettings> DB::PurgeConfig(const base::Context& ctx) {
  VL_TRY(ctx.Err());
  Conn c = AcquireRead();
  PurgeSettings s;
  bool found = VL_TRY(c.QueryRow("SELECT enabled, older_than_days FROM purge_config WHERE id = 1",
                                 {}, [&](const Row& r) -> base::Status {
                                   s.Enabled = r.Int(0) != 0;
                                   s.OlderThanDays = r.Int(1);
                                   return base::Ok();
                                 }));
  // A missing settings row is reported as ErrNotFound, so the caller can tell "never configured"
  // from "configured but disabled".
  if (!found) return base::Fail(ErrNotFound);
  return s;
}

}  // namespace vellumark::statedb
