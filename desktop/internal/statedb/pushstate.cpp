// The two-phase push state of uploaded objects and the push chain head.
#include <algorithm>
#include <cstdint>

#include "base/format.h"
#include "base/json.h"
#include "desktop/internal/statedb/db.h"
#include "proto/api.h"

namespace vellumark::statedb {

using base::sqlite::Blob;
using base::sqlite::Conn;
using base::sqlite::Int;
using base::sqlite::Row;
using base::sqlite::Text;
using base::sqlite::Tx;

namespace {

// Reads one object's push state on a connection the caller already holds, so that Lookup and
// LookupMany share it. An object without a row is a normal result, returned as a default
// PushLookup, not an error.
base::Result<PushLookup> LookupOn(Conn& c, std::string_view object_uuid) {
  PushLookup out;
  int64_t state = 0;
  std::string pending;
  bool found = VL_TRY(
      c.QueryRow("SELECT state, size, pending_record FROM object_push_state WHERE object_uuid = ?",
                 {Text(object_uuid)}, [&](const Row& r) -> base::Status {
                   state = r.Int(0);
                   out.Object.Size = r.Int(1);
                   pending = r.Text(2);
                   return base::Ok();
                 }));
  if (!found) return PushLookup{};
  out.Object.UUID = std::string(object_uuid);
  if (state == static_cast<int64_t>(PushState::Committed)) {
    out.State = PushState::Committed;
  } else if (state == static_cast<int64_t>(PushState::Pending)) {
    out.State = PushState::Pending;
    // A pending row may have no stored record, and PendingRecord then stays at its default. Text
    // that is present but does not decode fails the whole lookup.
    if (!pending.empty()) {
      auto json = VL_TRYF(base::ParseJSON(pending), "statedb: decode pending record: %w");
      VL_TRYF(proto::RecordEnvelopeFromJSON(json, &out.PendingRecord),
              "statedb: decode pending record: %w");
    }
  } else {
    // A state number that is neither pending nor committed gives the same answer as a missing row;
    // the size and UUID filled in above are dropped.
    return PushLookup{};
  }
  return out;
}

}  // namespace

base::Result<PushLookup> DB::Lookup(const base::Context& ctx, std::string_view object_uuid) {
  VL_TRY(ctx.Err());
  Conn c = AcquireRead();
  return LookupOn(c, object_uuid);
}

// Returns one entry per requested UUID in the same order, duplicates included, so callers can
// match by index. The first failing lookup discards the whole result.
base::Result<std::vector<PushLookup>> DB::LookupMany(const base::Context& ctx,
                                                     std::span<const std::string> object_uuids) {
  VL_TRY(ctx.Err());
  std::vector<PushLookup> out;
  out.reserve(object_uuids.size());
  Conn c = AcquireRead();
  for (const std::string& uuid : object_uuids) out.push_back(VL_TRY(LookupOn(c, uuid)));
  return out;
}

namespace {

// Inserts the row or overwrites the one already there. An object that was committed goes back to
// state 1 with the new size and record, so marking the same object again needs no delete first.
constexpr std::string_view kMarkPendingSQL =
    "INSERT INTO object_push_state (object_uuid, state, size, record_uuid, pending_record) "
    "VALUES (?, 1, ?, ?, ?) ON CONFLICT (object_uuid) DO UPDATE SET state = 1, "
    "size = excluded.size, record_uuid = excluded.record_uuid, "
    "pending_record = excluded.pending_record";

std::string PendingJSON(const proto::RecordEnvelope& record) {
  std::string json = base::EncodeJSON(proto::RecordEnvelopeToJSON(record));
  json.pop_back();  // the line feed
  return json;
}

}  // namespace

// Stores the full record beside the state, so that a later Lookup can hand the same envelope back
// while the push is still unconfirmed.
base::Status DB::MarkPending(const base::Context& ctx, const StoredObject& object,
                             const proto::RecordEnvelope& record) {
  VL_TRY(ctx.Err());
  std::string json = PendingJSON(record);
  Conn c = Acquire();
  VL_TRY(c.Run(kMarkPendingSQL,
               {Text(object.UUID), Int(object.Size), Text(record.RecordUUID), Text(json)}));
  return base::Ok();
}

base::Status DB::MarkPendingMany(
    const base::Context& ctx,
    std::span<const std::pair<StoredObject, const proto::RecordEnvelope*>> objects) {
  VL_TRY(ctx.Err());
  if (objects.empty()) return base::Ok();
  std::vector<std::string> json;
  json.reserve(objects.size());
  // All records are encoded before the connection is taken, which keeps that work outside the
  // transaction. json[i] belongs to objects[i], and each record pointer must be non-null.
  for (const auto& [object, record] : objects) json.push_back(PendingJSON(*record));
  Conn c = Acquire();
  auto tx = VL_TRY(Tx::Begin(c));
  auto st = VL_TRY(c.Prepare(kMarkPendingSQL));
  for (size_t i = 0; i < objects.size(); ++i) {
    const auto& [object, record] = objects[i];
    VL_TRY(st.Bind({Text(object.UUID), Int(object.Size), Text(record->RecordUUID), Text(json[i])}));
    VL_TRY(st.Step());
    st.Reset();
  }
  // Commit is reached only when each row was written, so the batch becomes pending as a whole.
  return tx.Commit();
}

// Finds the row by object UUID and commits it whatever its current state, unlike ConfirmOn, which
// goes by record UUID and touches pending rows only. The stored record is cleared because only the
// pending phase uses it. An unknown object changes nothing and still returns Ok.
base::Status DB::MarkCommitted(const base::Context& ctx, std::string_view object_uuid,
                               uint64_t seq) {
  VL_TRY(ctx.Err());
  Conn c = Acquire();
  VL_TRY(
      c.Run("UPDATE object_push_state SET state = 2, seq = ?, pending_record = NULL WHERE "
            "object_uuid = ?",
            {Int(static_cast<int64_t>(seq)), Text(object_uuid)}));
  return base::Ok();
}

namespace {

// Commits the objects whose records landed, from a map of record UUID to sequence number. The
// state = 1 condition makes a repeat harmless: a row already committed keeps its first seq. The
// caller supplies the transaction.
base::Status ConfirmOn(Conn& c, const std::map<std::string, uint64_t>& landed) {
  auto st = VL_TRY(
      c.Prepare("UPDATE object_push_state SET state = 2, seq = ?, pending_record = NULL WHERE "
                "record_uuid = ? AND state = 1"));
  for (const auto& [record_uuid, seq] : landed) {
    VL_TRY(st.Bind({Int(static_cast<int64_t>(seq)), Text(record_uuid)}));
    VL_TRY(st.Step());
    st.Reset();
  }
  return base::Ok();
}

constexpr std::string_view kAdvanceSQL =
    "UPDATE chain_head SET seq = ?, chain_hash = ? WHERE id = 1";
// The condition lets the mark only rise. With 12 stored, noting 9 matches no row and 12 stays;
// noting 15 stores 15.
constexpr std::string_view kNoteSeenSQL =
    "UPDATE chain_head SET highest_seen_seq = ? WHERE id = 1 AND highest_seen_seq < ?";

}  // namespace

base::Status DB::ConfirmLanded(const base::Context& ctx,
                               const std::map<std::string, uint64_t>& landed) {
  VL_TRY(ctx.Err());
  if (landed.empty()) return base::Ok();
  Conn c = Acquire();
  auto tx = VL_TRY(Tx::Begin(c));
  VL_TRY(ConfirmOn(c, landed));
  return tx.Commit();
}

// Records a finished push in one transaction: the highest seen number, the confirmed objects and
// the new chain head are stored together or not at all. Unlike ConfirmLanded, an empty map does
// not return early, because the head still has to move.
base::Status DB::Landed(const base::Context& ctx, const std::map<std::string, uint64_t>& landed,
                        base::ByteView chain_hash, uint64_t seq) {
  VL_TRY(ctx.Err());
  // SQLite integers are signed 64-bit, so a larger number would be stored as negative and break
  // the comparison in kNoteSeenSQL.
  if (seq > static_cast<uint64_t>(INT64_MAX)) {
    return base::Fail(base::Errorf("statedb: note seen seq: %d out of range", seq));
  }
  const auto s = static_cast<int64_t>(seq);
  Conn c = Acquire();
  auto tx = VL_TRY(Tx::Begin(c));
  VL_TRY(c.Run(kNoteSeenSQL, {Int(s), Int(s)}));
  VL_TRY(ConfirmOn(c, landed));
  VL_TRY(c.Run(kAdvanceSQL, {Int(s), Blob(chain_hash)}));
  return tx.Commit();
}

base::Result<std::pair<base::Bytes, uint64_t>> DB::Head(const base::Context& ctx) {
  VL_TRY(ctx.Err());
  Conn c = Acquire();
  int64_t seq = 0;
  base::Bytes hash;
  auto found = c.QueryRow("SELECT seq, chain_hash FROM chain_head WHERE id = 1", {},
                          [&](const Row& r) -> base::Status {
                            seq = r.Int(0);
                            hash = r.Blob(1);
                            return base::Ok();
                          });
  // Checked by hand instead of with VL_TRY so that the error says which read failed.
  if (!found) return base::Fail(base::Errorf("statedb: read chain head: %w", found.error()));
  if (!*found) {
    return base::Fail(base::Errorf("statedb: read chain head: %w", base::Error::From(ErrNotFound)));
  }
  // A head that has not advanced yet reads as the genesis hash with sequence 0, so callers can
  // chain the first record without a special case.
  if (seq == 0 || hash.empty())
    return std::pair<base::Bytes, uint64_t>{changelog::GenesisHash(), 0};
  return std::pair<base::Bytes, uint64_t>{std::move(hash), static_cast<uint64_t>(seq)};
}

// Moves the head only. The highest seen number and the object states stay as they are; Landed
// updates all three.
base::Status DB::Advance(const base::Context& ctx, base::ByteView chain_hash, uint64_t seq) {
  VL_TRY(ctx.Err());
  Conn c = Acquire();
  VL_TRY(c.Run(kAdvanceSQL, {Int(static_cast<int64_t>(seq)), Blob(chain_hash)}));
  return base::Ok();
}

base::Result<uint64_t> DB::HighestSeen(const base::Context& ctx) {
  VL_TRY(ctx.Err());
  Conn c = Acquire();
  int64_t seq = 0;
  auto found = c.QueryRow("SELECT highest_seen_seq FROM chain_head WHERE id = 1", {},
                          [&](const Row& r) -> base::Status {
                            seq = r.Int(0);
                            return base::Ok();
                          });
  if (!found) return base::Fail(base::Errorf("statedb: read highest seen seq: %w", found.error()));
  // A negative stored value reads as 0 instead of wrapping to a huge unsigned number.
  return static_cast<uint64_t>(std::max<int64_t>(seq, 0));
}

base::Status DB::NoteSeen(const base::Context& ctx, uint64_t seq) {
  VL_TRY(ctx.Err());
  if (seq > static_cast<uint64_t>(INT64_MAX)) {
    return base::Fail(base::Errorf("statedb: note seen seq: %d out of range", seq));
  }
  Conn c = Acquire();
  VL_TRY(c.Run(kNoteSeenSQL, {Int(static_cast<int64_t>(seq)), Int(static_cast<int64_t>(seq))}));
  return base::Ok();
}

}  // namespace vellumark::statedb
