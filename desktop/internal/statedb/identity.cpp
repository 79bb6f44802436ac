// What the archiving run reads and writes to tell messages apart, and the device-local
// record of what each mailbox UID is, on which the completeness check stands.
#include <climits>
#include <set>

#include "desktop/internal/statedb/db.h"

namespace vellumark::statedb {

using base::sqlite::Conn;
using base::sqlite::Int;
using base::sqlite::Row;
using base::sqlite::Text;
using base::sqlite::Tx;

// Returns the account's copies under one Message-ID in rowid order. The query has no deleted_seq
// condition, so binned copies come back as well. A copy whose digest is not known yet is returned
// with "" and 0 in place of NULL, so the empty digest is what tells a caller that it cannot be
// compared by content. No match gives an empty vector and not an error.
base::Result<std::vector<ArchivedCopy>> DB::MessagesByMessageID(const base::Context& ctx,
                                                                std::string_view account,
                                                                std::string_view message_id) {
  VL_TRY(ctx.Err());
  Conn c = AcquireRead();
  std::vector<ArchivedCopy> out;
  VL_TRY(
      c.Query("SELECT msg_uuid, COALESCE(content_digest, ''), COALESCE(content_size, 0), "
              "size_ciphertext FROM messages WHERE account_uuid = ? AND rfc822_message_id = ? "
              "ORDER BY rowid",
              {Text(account), Text(message_id)}, [&](const Row& r) -> base::Status {
                out.push_back(ArchivedCopy{r.Text(0), r.Text(1), r.Int(2), r.Int(3)});
                return base::Ok();
              }));
  return out;
}

// Finds a message by content where there is no Message-ID to go by; a message that has one is left
// out even if its digest matches. If several rows share the digest, the lowest rowid wins. No
// match is a success with an empty string, so the caller has to test for that before using the
// result as a key.
base::Result<std::string> DB::MessageByDigest(const base::Context& ctx, std::string_view account,
                                              std::string_view digest) {
  VL_TRY(ctx.Err());
  Conn c = AcquireRead();
  std::string out;
  VL_TRY(
      c.QueryRow("SELECT msg_uuid FROM messages WHERE account_uuid = ? AND content_digest = ? AND "
                 "(rfc822_message_id IS NULL OR rfc822_message_id = '') ORDER BY rowid LIMIT 1",
                 {Text(account), Text(digest)}, [&](const Row& r) -> base::Status {
                   out = r.Text(0);
                   return base::Ok();
                 }));
  return out;
}

// Lists the messages that MessageByDigest cannot find because their digest was never recorded,
// narrowed to those of the same ciphertext size. They are candidates and not matches: equal size
// does not prove equal content. A row's Message-ID is either NULL or '', so UNION ALL returns no
// row twice, and the rowid is carried along as r because the joined result has to be sorted by it.
base::Result<std::vector<std::string>> DB::UndigestedWithoutMessageID(const base::Context& ctx,
                                                                      std::string_view account,
                                                                      int64_t size_ciphertext) {
  VL_TRY(ctx.Err());
  Conn c = AcquireRead();
  std::vector<std::string> out;
  VL_TRY(
      // The two forms of "no Message-ID" apart, so that each is a range of the
      // (account, Message-ID) index: one OR would walk every message of the account,
      // once for each message without a Message-ID that an archiving run meets.
      c.Query("SELECT msg_uuid FROM (SELECT rowid AS r, msg_uuid FROM messages WHERE "
              "account_uuid = ?1 AND rfc822_message_id IS NULL AND size_ciphertext = ?2 AND "
              "content_digest IS NULL UNION ALL SELECT rowid, msg_uuid FROM messages WHERE "
              "account_uuid = ?1 AND rfc822_message_id = '' AND size_ciphertext = ?2 AND "
              "content_digest IS NULL) ORDER BY r",
              {Text(account), Int(size_ciphertext)}, [&](const Row& r) -> base::Status {
                out.push_back(r.Text(0));
                return base::Ok();
              }));
  return out;
}

// Fills in a digest that was unknown and does not change one already recorded: the NULL condition
// makes the first value stay. Digest and size are set by one statement, so they describe the same
// content. A message that is absent or already digested changes no row and still returns Ok. Once
// filled in, the row drops out of UndigestedWithoutMessageID.
base::Status DB::SetContentDigest(const base::Context& ctx, std::string_view message,
                                  std::string_view digest, int64_t size) {
  VL_TRY(ctx.Err());
  Conn c = Acquire();
  VL_TRY(
      c.Run("UPDATE messages SET content_digest = ?, content_size = ? WHERE msg_uuid = ? AND "
            "content_digest IS NULL",
            {Text(digest), Int(size), Text(message)}));
  return base::Ok();
}

// Starts the record of a mailbox, or leaves it alone if it already runs under this UIDVALIDITY.
// UIDs mean nothing across a change of UIDVALIDITY, so a new value discards the old map and sets a
// new starting UID. For example, (7, from 1) followed by (7, from 3) keeps 1, while a later (8,
// from 1) deletes what was noted under 7. The transaction keeps map and tracking row from
// disagreeing if a step fails.
base::Status DB::TrackMailbox(const base::Context& ctx, std::string_view account,
                              std::string_view mailbox, uint32_t uidvalidity, uint32_t from_uid) {
  VL_TRY(ctx.Err());
  Conn c = Acquire();
  auto tx = VL_TRY(Tx::Begin(c));
  bool same = false;
  VL_TRY(c.QueryRow(
      "SELECT 1 FROM mailbox_tracking WHERE account_uuid = ? AND mailbox = ? AND uidvalidity = ?",
      {Text(account), Text(mailbox), Int(uidvalidity)}, [&](const Row&) -> base::Status {
        same = true;
        return base::Ok();
      }));
  // Nothing has been written here; the commit just ends the transaction, and the from_uid passed
  // in is ignored.
  if (same) return tx.Commit();
  // Rows already noted under the new UIDVALIDITY survive, as NoteMailboxUIDs does not require the
  // mailbox to be tracked first.
  VL_TRY(
      c.Run("DELETE FROM mailbox_uids WHERE account_uuid = ? AND mailbox = ? AND uidvalidity != ?",
            {Text(account), Text(mailbox), Int(uidvalidity)}));
  VL_TRY(c.Run(
      "INSERT OR REPLACE INTO mailbox_tracking (account_uuid, mailbox, uidvalidity, from_uid) "
      "VALUES (?, ?, ?, ?)",
      {Text(account), Text(mailbox), Int(uidvalidity), Int(from_uid)}));
  return tx.Commit();
}

// Gives (UIDVALIDITY, first tracked UID), or nullopt for a mailbox that is not tracked.
base::Result<std::optional<std::pair<uint32_t, uint32_t>>> DB::MailboxTracking(
    const base::Context& ctx, std::string_view account, std::string_view mailbox) {
  VL_TRY(ctx.Err());
  Conn c = AcquireRead();
  std::optional<std::pair<uint32_t, uint32_t>> out;
  VL_TRY(c.QueryRow(
      "SELECT uidvalidity, from_uid FROM mailbox_tracking WHERE account_uuid = ? AND mailbox = ?",
      {Text(account), Text(mailbox)}, [&](const Row& r) -> base::Status {
        int64_t v = r.Int(0), f = r.Int(1);
        // SQLite integers have 64 bits, so the range is checked before narrowing: 4294967296 would
        // otherwise become 0. A UIDVALIDITY of 0 is rejected, while a from_uid of 0 is accepted. A
        // row outside these ranges reads as not tracked.
        if (v > 0 && v <= UINT32_MAX && f >= 0 && f <= UINT32_MAX) {
          out = std::pair<uint32_t, uint32_t>{static_cast<uint32_t>(v), static_cast<uint32_t>(f)};
        }
        return base::Ok();
      }));
  return out;
}

// Records what a batch of UIDs turned out to be, all of them or none, in one transaction. The
// caller supplies the UIDVALIDITY the UIDs were seen under; it is not compared with the tracked
// one. An empty batch returns before a connection is taken.
base::Status DB::NoteMailboxUIDs(const base::Context& ctx, std::string_view account,
                                 std::string_view mailbox, uint32_t uidvalidity,
                                 std::span<const MailboxUID> uids) {
  VL_TRY(ctx.Err());
  if (uids.empty()) return base::Ok();
  Conn c = Acquire();
  auto tx = VL_TRY(Tx::Begin(c));
  auto st = VL_TRY(c.Prepare(
      "INSERT OR REPLACE INTO mailbox_uids (account_uuid, mailbox, uidvalidity, uid, msg_uuid, "
      "reason, size) VALUES (?, ?, ?, ?, ?, ?, ?)"));
  for (const auto& u : uids) {
    VL_TRY(st.Bind({Text(account), Text(mailbox), Int(uidvalidity), Int(u.UID), Text(u.MsgUUID),
                    Text(u.Reason), Int(u.Size)}));
    VL_TRY(st.Step());
    // The statement is prepared once and reused; SQLite does not accept new bindings on a stepped
    // statement until it is reset.
    st.Reset();
  }
  return tx.Commit();
}

// Reads the map back in ascending UID order. The UIDVALIDITY is part of the question, so asking
// for one that TrackMailbox has replaced gives an empty list and not the UIDs of its successor.
base::Result<std::vector<MailboxUID>> DB::MailboxUIDs(const base::Context& ctx,
                                                      std::string_view account,
                                                      std::string_view mailbox,
                                                      uint32_t uidvalidity) {
  VL_TRY(ctx.Err());
  Conn c = AcquireRead();
  std::vector<MailboxUID> out;
  VL_TRY(c.Query(
      "SELECT uid, msg_uuid, reason, size FROM mailbox_uids WHERE account_uuid = ? AND "
      "mailbox = ? AND uidvalidity = ? ORDER BY uid",
      {Text(account), Text(mailbox), Int(uidvalidity)}, [&](const Row& r) -> base::Status {
        int64_t uid = r.Int(0);
        // A value that cannot be a UID is passed over, and the rest of the map is still returned.
        if (uid <= 0 || uid > UINT32_MAX) return base::Ok();
        out.push_back(MailboxUID{static_cast<uint32_t>(uid), r.Text(1), r.Text(2), r.Int(3)});
        return base::Ok();
      }));
  return out;
}

// Brings the account's stored results in line with a check. `listed` names the mailboxes that
// still exist, `rows` holds the results obtained this time. With INBOX and Old stored, empty rows
// and INBOX listed, Old is deleted and INBOX keeps its earlier result. An empty `listed` therefore
// clears all earlier rows of the account.
base::Status DB::ReplaceCompleteness(const base::Context& ctx, std::string_view account,
                                     std::span<const Completeness> rows,
                                     std::span<const std::string> listed) {
  VL_TRY(ctx.Err());
  Conn c = Acquire();
  auto tx = VL_TRY(Tx::Begin(c));
  std::set<std::string> keep(listed.begin(), listed.end());
  std::vector<std::string> gone;
  // The names are collected first and deleted after the query has ended, so the table is not
  // changed while it is being read.
  VL_TRY(c.Query("SELECT mailbox FROM mailbox_completeness WHERE account_uuid = ?", {Text(account)},
                 [&](const Row& r) -> base::Status {
                   if (keep.count(r.Text(0)) == 0) gone.push_back(r.Text(0));
                   return base::Ok();
                 }));
  for (const auto& m : gone) {
    VL_TRY(c.Run("DELETE FROM mailbox_completeness WHERE account_uuid = ? AND mailbox = ?",
                 {Text(account), Text(m)}));
  }
  auto st = VL_TRY(
      c.Prepare("INSERT OR REPLACE INTO mailbox_completeness (account_uuid, mailbox, uidvalidity, "
                "server_count, missing, refused, too_large, not_fetched, checked_at) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)"));
  // Written after the deletions, so a mailbox in `rows` ends up stored even if `listed` lacks it.
  // The account is taken from the argument, not from the row's own AccountUUID.
  for (const auto& r : rows) {
    VL_TRY(st.Bind({Text(account), Text(r.Mailbox), Int(r.UIDValidity), Int(r.ServerCount),
                    Int(r.Missing), Int(r.Refused), Int(r.TooLarge), Int(r.NotFetched),
                    Int(r.CheckedAt)}));
    VL_TRY(st.Step());
    st.Reset();
  }
  return tx.Commit();
}

// Removes the push record of an object while it is still in state 1. MarkCommitted moves a record
// to state 2, and the condition keeps such a record even when this is called late. Nothing to
// remove is not an error.
base::Status DB::ForgetPending(const base::Context& ctx, std::string_view object_uuid) {
  VL_TRY(ctx.Err());
  Conn c = Acquire();
  VL_TRY(c.Run("DELETE FROM object_push_state WHERE object_uuid = ? AND state = 1",
               {Text(object_uuid)}));
  return base::Ok();
}

// Returns the mailboxes with messages missing, over all accounts that are not removed. The join
// also drops results whose account has no row. `missing` alone decides: a mailbox with 0 there is
// left out whatever its other counts say.
base::Result<std::vector<Completeness>> DB::Incomplete(const base::Context& ctx) {
  VL_TRY(ctx.Err());
  Conn c = AcquireRead();
  std::vector<Completeness> out;
  VL_TRY(c.Query(
      "SELECT k.account_uuid, k.mailbox, k.uidvalidity, k.server_count, k.missing, k.refused, "
      "k.too_large, k.not_fetched, k.checked_at FROM mailbox_completeness k JOIN accounts a ON "
      "a.account_uuid = k.account_uuid WHERE a.deleted_seq IS NULL AND k.missing > 0 "
      "ORDER BY k.account_uuid, k.mailbox",
      {}, [&](const Row& r) -> base::Status {
        Completeness k;
        k.AccountUUID = r.Text(0);
        k.Mailbox = r.Text(1);
        k.UIDValidity = static_cast<uint32_t>(r.Int(2));
        k.ServerCount = r.Int(3);
        k.Missing = r.Int(4);
        k.Refused = r.Int(5);
        k.TooLarge = r.Int(6);
        k.NotFetched = r.Int(7);
        k.CheckedAt = r.Int(8);
        out.push_back(std::move(k));
        return base::Ok();
      }));
  return out;
}

}  // namespace vellumark::statedb
