// The program's implementations of the engine's interfaces: the state database serves
// all four local stores, the cloud client is the backend.
#pragma once

#include <atomic>

#include "desktop/internal/cloudapi/client.h"
#include "desktop/internal/statedb/db.h"
#include "desktop/internal/sync/interfaces.h"

namespace vellumark::sync {

// The state database as push-state, chain-head, state and device store. Errors are the
// database's own. The database must outlive the adapter.
class DBStores final : public MessageStore,
                       public ChainStore,
                       public StateStore,
                       public DeviceProvider {
 public:
  explicit DBStores(statedb::DB* db) : db_(db) {}

  base::Result<MessageLookup> Lookup(const base::Context& ctx, std::string_view uuid) override;
  base::Result<std::vector<MessageLookup>> LookupMany(const base::Context& ctx,
                                                      std::span<const std::string> uuids) override;
  base::Status MarkPending(const base::Context& ctx, const StoredMessage& msg,
                           const proto::RecordEnvelope& record) override;
  base::Status MarkCommitted(const base::Context& ctx, std::string_view uuid,
                             uint64_t seq) override;
  base::Status MarkPendingMany(const base::Context& ctx,
                               std::span<const PendingPush> pushes) override;
  base::Status ConfirmLanded(const base::Context& ctx,
                             const std::map<std::string, uint64_t>& landed) override;

  base::Result<ChainHead> Head(const base::Context& ctx) override;
  base::Status Advance(const base::Context& ctx, base::ByteView hash, uint64_t seq) override;
  base::Result<uint64_t> HighestSeen(const base::Context& ctx) override;
  base::Status NoteSeen(const base::Context& ctx, uint64_t seq) override;
  // One transaction when `messages` is this store.
  base::Status Landed(const base::Context& ctx, MessageStore* messages,
                      const std::map<std::string, uint64_t>& landed, base::ByteView hash,
                      uint64_t seq) override;

  base::Result<changelog::Cursor> Cursor(const base::Context& ctx) override;
  base::Status Apply(const base::Context& ctx, std::span<const changelog::Decoded> records,
                     const changelog::Cursor& cursor) override;
  base::Result<StateImage> SnapshotImage(const base::Context& ctx) override;
  base::Status LoadSnapshot(const base::Context& ctx, base::ByteView image, uint64_t seq,
                            base::ByteView chain_hash) override;

  base::Result<std::vector<crypto::DeviceKey>> Devices(const base::Context& ctx) override;

 private:
  statedb::DB* db_;
};

// The cloud client as the engine's backend and the syncer's event source. Errors are the
// client's own (an APIError for every failure reply). The client must outlive the
// adapter; the adapter is as thread-safe as the client.
class ClientBackend final : public Backend, public EventSource {
 public:
  explicit ClientBackend(cloudapi::Client* client) : client_(client) {}

  base::Result<HeadInfo> HeadObject(const base::Context& ctx, std::string_view id) override;
  base::Result<proto::UploadResponse> UploadObject(const base::Context& ctx, std::string_view id,
                                                   base::ByteView sealed) override;
  // One request for all of them; one by one against a server without that route.
  base::Result<std::vector<proto::UploadResponse>> UploadObjects(
      const base::Context& ctx, std::span<const SealedObject> objects) override;
  base::Result<HeadInfo> HeadFile(const base::Context& ctx, std::string_view id) override;
  base::Result<proto::UploadResponse> UploadFile(const base::Context& ctx, std::string_view id,
                                                 base::ByteView sealed) override;
  // The client always checks the head: a request without `CheckHead` is refused.
  base::Result<proto::LogAppendResponse> AppendLog(const base::Context& ctx,
                                                   const proto::LogAppendRequest& req) override;
  base::Result<proto::LogPullResponse> PullLog(const base::Context& ctx, uint64_t since) override;
  base::Result<proto::SnapshotResponse> PutSnapshot(const base::Context& ctx,
                                                    const proto::SnapshotRequest& meta,
                                                    base::ByteView body) override;
  base::Result<proto::SnapshotRequest> GetSnapshot(const base::Context& ctx,
                                                   const ByteSink& sink) override;

  base::Status SubscribeEvents(const base::Context& ctx, const Handler& handler) override;

 private:
  cloudapi::Client* client_;
  std::atomic<bool> no_batch_route_{false};
};

}  // namespace vellumark::sync
