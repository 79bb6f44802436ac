#include "desktop/internal/sync/adapters.h"

#include <utility>

namespace vellumark::sync {

base::Result<MessageLookup> DBStores::Lookup(const base::Context& ctx, std::string_view uuid) {
  statedb::PushLookup in = VL_TRY(db_->Lookup(ctx, uuid));
  MessageLookup out;
  switch (in.State) {
    case statedb::PushState::Pending:
      out.State = MessageState::Pending;
      break;
    case statedb::PushState::Committed:
      out.State = MessageState::Committed;
      break;
    default:
      out.State = MessageState::Unknown;
  }
  out.Stored = StoredMessage{std::move(in.Object.UUID), in.Object.Size};
  out.PendingRecord = std::move(in.PendingRecord);
  return out;
}

base::Status DBStores::MarkPending(const base::Context& ctx, const StoredMessage& msg,
                                   const proto::RecordEnvelope& record) {
  return db_->MarkPending(ctx, statedb::StoredObject{msg.UUID, msg.Size}, record);
}

base::Status DBStores::MarkCommitted(const base::Context& ctx, std::string_view uuid,
                                     uint64_t seq) {
  return db_->MarkCommitted(ctx, uuid, seq);
}

base::Status DBStores::ConfirmLanded(const base::Context& ctx,
                                     const std::map<std::string, uint64_t>& landed) {
  return db_->ConfirmLanded(ctx, landed);
}

base::Result<ChainHead> DBStores::Head(const base::Context& ctx) {
  auto [hash, seq] = VL_TRY(db_->Head(ctx));
  return ChainHead{std::move(hash), seq};
}

base::Status DBStores::Advance(const base::Context& ctx, base::ByteView hash, uint64_t seq) {
  return db_->Advance(ctx, hash, seq);
}

base::Result<sync::Cursor> DBStores::Cursor(const base::Context& ctx) { return db_->Cursor(ctx); }

base::Status DBStores::Apply(const base::Context& ctx, std::span<const changelog::Decoded> records,
                             const sync::Cursor& cursor) {
  return db_->Apply(ctx, records, cursor);
}

base::Result<StateImage> DBStores::SnapshotImage(const base::Context& ctx) {
  auto [image, at] = VL_TRY(db_->SnapshotImage(ctx));
  return StateImage{std::move(image), std::move(at)};
}

base::Status DBStores::LoadSnapshot(const base::Context& ctx, base::ByteView image, uint64_t seq,
                                    base::ByteView chain_hash) {
  return db_->LoadSnapshot(ctx, image, seq, chain_hash);
}

base::Result<std::vector<crypto::DeviceKey>> DBStores::Devices(const base::Context& ctx) {
  auto rows = VL_TRY(db_->Devices(ctx));
  std::vector<crypto::DeviceKey> out;
  out.reserve(rows.size());
  for (auto& r : rows)
    out.push_back(crypto::DeviceKey{std::move(r.DeviceID), std::move(r.PublicKey)});
  return out;
}

}  // namespace vellumark::sync
