// The program's implementations of the engine's interfaces: the state database serves
// all four local stores, the cloud client is the backend.
#pragma once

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
  base::Status MarkPending(const base::Context& ctx, const StoredMessage& msg,
                           const proto::RecordEnvelope& record) override;
  base::Status MarkCommitted(const base::Context& ctx, std::string_view uuid,
                             uint64_t seq) override;
  base::Status ConfirmLanded(const base::Context& ctx,
                             const std::map<std::string, uint64_t>& landed) override;

  base::Result<ChainHead> Head(const base::Context& ctx) override;
  base::Status Advance(const base::Context& ctx, base::ByteView hash, uint64_t seq) override;

  base::Result<sync::Cursor> Cursor(const base::Context& ctx) override;
  base::Status Apply(const base::Context& ctx, std::span<const changelog::Decoded> records,
                     const sync::Cursor& cursor) override;
  base::Result<StateImage> SnapshotImage(const base::Context& ctx) override;
  base::Status LoadSnapshot(const base::Context& ctx, base::ByteView image, uint64_t seq,
                            base::ByteView chain_hash) override;

  base::Result<std::vector<crypto::DeviceKey>> Devices(const base::Context& ctx) override;

 private:
  statedb::DB* db_;
};

}  // namespace vellumark::sync
