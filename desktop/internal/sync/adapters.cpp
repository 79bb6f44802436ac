/*
 * Translates between the sync engine's interfaces and two concrete back ends, the state database
 * and the cloud client. Calls mostly forward directly, converting argument and result structs
 * where the two sides differ and otherwise passing errors through unchanged. Three places decide
 * something themselves: recording landed appends picks between one database call and the base
 * class's routine, batch upload falls back when the route is absent, and log append refuses a
 * request without a head check. The database side keeps no state beyond its pointer, while the
 * cloud side also remembers across calls whether the batch route is missing.
 */
#include "desktop/internal/sync/adapters.h"

#include <utility>

namespace vellumark::sync {

namespace {

// Takes its argument by value so the UUID and pending record can be moved out of it. Both are
// copied across whatever the state is, so callers must look at State before relying on them.
MessageLookup FromDB(statedb::PushLookup in) {
  MessageLookup out;
  switch (in.State) {
    case statedb::PushState::Pending:
      out.State = MessageState::Pending;
      break;
    case statedb::PushState::Committed:
      out.State = MessageState::Committed;
      break;
    // Any state other than Pending or Committed becomes Unknown, which the engine's push treats as
    // an object still to be sent.
    default:
      out.State = MessageState::Unknown;
  }
  out.Stored = StoredMessage{std::move(in.Object.UUID), in.Object.Size};
  out.PendingRecord = std::move(in.PendingRecord);
  return out;
}

}  // namespace

base::Result<MessageLookup> DBStores::Lookup(const base::Context& ctx, std::string_view uuid) {
  return FromDB(VL_TRY(db_->Lookup(ctx, uuid)));
}

base::Result<std::vector<MessageLookup>> DBStores::LookupMany(const base::Context& ctx,
                                                              std::span<const std::string> uuids) {
  auto in = VL_TRY(db_->LookupMany(ctx, uuids));
  std::vector<MessageLookup> out;
  out.reserve(in.size());
  // Results keep the order and number of the database's rows; nothing here matches them up with
  // `uuids`.
  for (auto& l : in) out.push_back(FromDB(std::move(l)));
  return out;
}

// The engine calls this before it appends the record, so that a crash in between leaves a pending
// row from which the next push can resume.
base::Status DBStores::MarkPending(const base::Context& ctx, const StoredMessage& msg,
                                   const proto::RecordEnvelope& record) {
  return db_->MarkPending(ctx, statedb::StoredObject{msg.UUID, msg.Size}, record);
}

base::Status DBStores::MarkPendingMany(const base::Context& ctx,
                                       std::span<const PendingPush> pushes) {
  std::vector<std::pair<statedb::StoredObject, const proto::RecordEnvelope*>> rows;
  rows.reserve(pushes.size());
  // Each row points at the caller's record instead of copying it, so `pushes` must stay alive and
  // unchanged until the database call returns. Iterating by reference matters too: the address
  // must not be that of a loop-local copy.
  for (const auto& p : pushes)
    rows.emplace_back(statedb::StoredObject{p.Stored.UUID, p.Stored.Size}, &p.Record);
  return db_->MarkPendingMany(ctx, rows);
}

// Comes after the chain head has advanced. If a crash separates the two, the retry finds that its
// pending record hashes to the head and commits it with the head's seq, without appending again.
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

base::Result<uint64_t> DBStores::HighestSeen(const base::Context& ctx) {
  return db_->HighestSeen(ctx);
}

base::Status DBStores::NoteSeen(const base::Context& ctx, uint64_t seq) {
  return db_->NoteSeen(ctx, seq);
}

base::Status DBStores::Landed(const base::Context& ctx, MessageStore* messages,
                              const std::map<std::string, uint64_t>& landed, base::ByteView hash,
                              uint64_t seq) {
  // The database call can only update push state held in this same database. A different message
  // store therefore goes through the base class, while null or this very store takes the direct
  // path below.
  if (messages != nullptr && messages != this) {
    return ChainStore::Landed(ctx, messages, landed, hash, seq);
  }
  if (auto st = db_->Landed(ctx, landed, hash, seq); !st) {
    return base::Fail(base::Errorf("sync: record landed append: %w", st.error()));
  }
  return base::Ok();
}

base::Result<changelog::Cursor> DBStores::Cursor(const base::Context& ctx) {
  return db_->Cursor(ctx);
}

base::Status DBStores::Apply(const base::Context& ctx, std::span<const changelog::Decoded> records,
                             const changelog::Cursor& cursor) {
  return db_->Apply(ctx, records, cursor);
}

// Image and position come from one database call because the engine signs the position's seq and
// chain hash together with the image; fetched separately, they could describe different moments.
base::Result<StateImage> DBStores::SnapshotImage(const base::Context& ctx) {
  auto [image, at] = VL_TRY(db_->SnapshotImage(ctx));
  return StateImage{std::move(image), std::move(at)};
}

// The engine reads the chain head after this call and advances it if it is still behind `seq`.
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

// --- ClientBackend ---------------------------------------------------------------------------

base::Result<HeadInfo> ClientBackend::HeadObject(const base::Context& ctx, std::string_view id) {
  auto h = VL_TRY(client_->HeadObject(ctx, id));
  return HeadInfo{h.Size, h.Present};
}

base::Result<std::vector<proto::UploadResponse>> ClientBackend::UploadObjects(
    const base::Context& ctx, std::span<const SealedObject> objects) {
  // With three objects, the first call sends one batch of three. If that answers not_found, the
  // same three go through the base class within this call, and later calls skip the batch attempt.
  if (!no_batch_route_) {
    std::vector<cloudapi::Client::BatchObject> batch;
    batch.reserve(objects.size());
    for (const auto& o : objects) batch.push_back({o.ID, o.Sealed});
    auto r = client_->UploadObjects(ctx, batch);
    // Only not_found triggers the fallback. Any other failure is returned as it is and leaves the
    // flag clear, so the next call tries the batch again.
    if (r || cloudapi::ErrorCode(r.error()) != "not_found") return r;
    // A server from before the batch route.
    no_batch_route_ = true;
  }
  return Backend::UploadObjects(ctx, objects);
}

base::Result<proto::UploadResponse> ClientBackend::UploadObject(const base::Context& ctx,
                                                                std::string_view id,
                                                                base::ByteView sealed) {
  return client_->UploadObject(ctx, id, sealed);
}

base::Result<HeadInfo> ClientBackend::HeadFile(const base::Context& ctx, std::string_view id) {
  auto h = VL_TRY(client_->HeadFile(ctx, id));
  return HeadInfo{h.Size, h.Present};
}

base::Result<proto::UploadResponse> ClientBackend::UploadFile(const base::Context& ctx,
                                                              std::string_view id,
                                                              base::ByteView sealed) {
  return client_->UploadFile(ctx, id, sealed);
}

base::Result<proto::LogAppendResponse> ClientBackend::AppendLog(
    const base::Context& ctx, const proto::LogAppendRequest& req) {
  // The client call below takes an expected previous seq but no way to switch the check off, so an
  // unchecked request would silently become a checked one.
  if (!req.CheckHead) {
    return base::Fail(base::Error::New("sync: log appends without a head check are not used"));
  }
  // With the head at 7 the engine passes 7 here, and accepts only a single assigned seq of 8.
  auto seqs = VL_TRY(client_->AppendLog(ctx, req.Records, req.ExpectedPrevSeq));
  return proto::LogAppendResponse{std::move(seqs)};
}

base::Result<proto::LogPullResponse> ClientBackend::PullLog(const base::Context& ctx,
                                                            uint64_t since) {
  return client_->PullLog(ctx, since);
}

base::Result<proto::SnapshotResponse> ClientBackend::PutSnapshot(const base::Context& ctx,
                                                                 const proto::SnapshotRequest& meta,
                                                                 base::ByteView body) {
  return client_->PutSnapshot(ctx, meta, body);
}

namespace {

// Lets the client write a download into a callback. The sink's status is returned to the client
// unchanged, which is how the engine's size limit reports an oversized snapshot.
class SinkWriter final : public cloudapi::Writer {
 public:
  explicit SinkWriter(const ByteSink& sink) : sink_(sink) {}
  base::Status Write(base::ByteView chunk) override { return sink_(chunk); }

 private:
  // Held by reference, so the sink must outlive the writer; GetSnapshot keeps the writer on its
  // stack for just one call.
  const ByteSink& sink_;
};

}  // namespace

base::Result<proto::SnapshotRequest> ClientBackend::GetSnapshot(const base::Context& ctx,
                                                                const ByteSink& sink) {
  SinkWriter w(sink);
  return client_->GetSnapshot(ctx, w);
}

base::Status ClientBackend::SubscribeEvents(const base::Context& ctx, const Handler& handler) {
  return client_->SubscribeEvents(ctx, handler);
}

}  // namespace vellumark::sync
