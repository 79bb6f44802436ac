// In-memory implementations of the engine's interfaces, for tests: an archive server
// (`MemBackend`), a fault-injecting and tampering wrapper around any backend
// (`FaultyBackend`) and the four local stores (`MemStores`). All are safe to call from any
// thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/internal/sync/interfaces.h"

namespace vellumark::sync {

// An operation of the four local stores, for fault injection.
enum class StoreOp {
  Lookup,
  MarkPending,
  MarkPendingMany,  // the batch form of MarkPending
  MarkCommitted,
  ConfirmLanded,
  Head,
  Advance,
  Cursor,
  Apply,
  SnapshotImage,
  LoadSnapshot,
  Devices,
  HighestSeen,
  NoteSeen,
};

// An archive server in memory. The log assigns sequences from 1; an append with
// `CheckHead` whose `ExpectedPrevSeq` is not the highest sequence fails with "seq_mismatch"
// (409). Pulls return at most `page_size` records after `since`.
class MemBackend final : public Backend {
 public:
  explicit MemBackend(size_t page_size = 4096) : page_size_(page_size) {}

  base::Result<HeadInfo> HeadObject(const base::Context& ctx, std::string_view id) override;
  base::Result<proto::UploadResponse> UploadObject(const base::Context& ctx, std::string_view id,
                                                   base::ByteView sealed) override;
  base::Result<HeadInfo> HeadFile(const base::Context& ctx, std::string_view id) override;
  base::Result<proto::UploadResponse> UploadFile(const base::Context& ctx, std::string_view id,
                                                 base::ByteView sealed) override;
  base::Result<proto::LogAppendResponse> AppendLog(const base::Context& ctx,
                                                   const proto::LogAppendRequest& req) override;
  base::Result<proto::LogPullResponse> PullLog(const base::Context& ctx, uint64_t since) override;
  base::Result<proto::SnapshotResponse> PutSnapshot(const base::Context& ctx,
                                                    const proto::SnapshotRequest& meta,
                                                    base::ByteView body) override;
  base::Result<proto::SnapshotRequest> GetSnapshot(const base::Context& ctx,
                                                   const ByteSink& sink) override;

  // Inspection.
  std::vector<proto::RecordEnvelope> Log() const;
  std::optional<base::Bytes> Object(std::string_view id) const;
  std::optional<base::Bytes> File(std::string_view id) const;
  int Uploads() const;
  // Every call of any operation.
  int Calls() const;

 private:
  mutable std::mutex mu_;
  size_t page_size_;
  std::vector<proto::RecordEnvelope> log_;
  std::map<std::string, base::Bytes, std::less<>> objects_;
  std::map<std::string, base::Bytes, std::less<>> files_;
  std::optional<std::pair<proto::SnapshotRequest, base::Bytes>> snapshot_;
  int uploads_ = 0;
  int calls_ = 0;
};

// Forwards to another backend (which must outlive it), with faults and tampering
// injected per operation.
class FaultyBackend final : public Backend {
 public:
  enum class Op {
    HeadObject,
    UploadObject,
    HeadFile,
    UploadFile,
    AppendLog,
    PullLog,
    PutSnapshot,
    GetSnapshot,
  };

  explicit FaultyBackend(Backend* inner) : inner_(inner) {}

  // The next call of `op` fails with `err` without reaching the inner backend.
  void FailNext(Op op, base::Error err);
  // The next call of `op` reaches the inner backend and takes effect there, then fails
  // with `err`: a lost reply, or a process that died right after the server acted.
  void LoseNextReply(Op op, base::Error err);
  // Called before every call with the op and how many calls of it there have been
  // (this one included, from 1); an error it returns fails the call before it reaches
  // the inner backend. For faults that follow a pattern (every third upload, the
  // second append of a run). Cleared by passing nullptr.
  void InjectFaults(std::function<std::optional<base::Error>(Op, int)> fn);
  // Rewrites every successful pull reply before it is returned.
  void TamperPull(std::function<void(proto::LogPullResponse&)> fn);
  // Rewrites every successful append reply.
  void TamperAppend(std::function<void(proto::LogAppendResponse&)> fn);
  // Rewrites the snapshot download (meta and body) before it reaches the caller.
  void TamperSnapshot(std::function<void(proto::SnapshotRequest&, base::Bytes&)> fn);
  int Calls(Op op) const;
  int TotalCalls() const;
  // The number of objects of each UploadObjects call, in call order. Each object of a
  // group goes through UploadObject (and its faults).
  std::vector<size_t> UploadGroups() const;

  base::Result<HeadInfo> HeadObject(const base::Context& ctx, std::string_view id) override;
  base::Result<proto::UploadResponse> UploadObject(const base::Context& ctx, std::string_view id,
                                                   base::ByteView sealed) override;
  base::Result<std::vector<proto::UploadResponse>> UploadObjects(
      const base::Context& ctx, std::span<const SealedObject> objects) override;
  base::Result<HeadInfo> HeadFile(const base::Context& ctx, std::string_view id) override;
  base::Result<proto::UploadResponse> UploadFile(const base::Context& ctx, std::string_view id,
                                                 base::ByteView sealed) override;
  base::Result<proto::LogAppendResponse> AppendLog(const base::Context& ctx,
                                                   const proto::LogAppendRequest& req) override;
  base::Result<proto::LogPullResponse> PullLog(const base::Context& ctx, uint64_t since) override;
  base::Result<proto::SnapshotResponse> PutSnapshot(const base::Context& ctx,
                                                    const proto::SnapshotRequest& meta,
                                                    base::ByteView body) override;
  base::Result<proto::SnapshotRequest> GetSnapshot(const base::Context& ctx,
                                                   const ByteSink& sink) override;

 private:
  struct Fault {
    base::Error Err;
    bool AfterInner = false;
  };
  // Counts the call and takes the fault of `op`, if any.
  std::optional<Fault> enter(Op op);
  template <typename R, typename F>
  R forward(Op op, F&& call);

  Backend* inner_;
  mutable std::mutex mu_;
  std::map<Op, Fault> faults_;
  std::map<Op, int> calls_;
  std::function<std::optional<base::Error>(Op, int)> inject_;
  std::vector<size_t> groups_;
  std::function<void(proto::LogPullResponse&)> tamper_pull_;
  std::function<void(proto::LogAppendResponse&)> tamper_append_;
  std::function<void(proto::SnapshotRequest&, base::Bytes&)> tamper_snapshot_;
};

// The four local stores in memory, with the state database's semantics where the engine
// relies on them: the push-state rules, the genesis head and cursor, all-or-nothing
// `Apply` that also keeps the trusted-device table (`device_paired` adds a device or
// replaces its key, `device_revoked` revokes it), and a snapshot image of the applied
// state. `FailNext` makes the next call of an operation fail with the given error,
// before it has any effect.
class MemStores final : public MessageStore,
                        public ChainStore,
                        public StateStore,
                        public DeviceProvider {
 public:
  MemStores();

  base::Result<MessageLookup> Lookup(const base::Context& ctx, std::string_view uuid) override;
  base::Status MarkPending(const base::Context& ctx, const StoredMessage& msg,
                           const proto::RecordEnvelope& record) override;
  base::Status MarkCommitted(const base::Context& ctx, std::string_view uuid,
                             uint64_t seq) override;
  base::Status ConfirmLanded(const base::Context& ctx,
                             const std::map<std::string, uint64_t>& landed) override;

  base::Result<ChainHead> Head(const base::Context& ctx) override;
  base::Status Advance(const base::Context& ctx, base::ByteView hash, uint64_t seq) override;
  base::Result<uint64_t> HighestSeen(const base::Context& ctx) override;
  base::Status NoteSeen(const base::Context& ctx, uint64_t seq) override;

  base::Result<changelog::Cursor> Cursor(const base::Context& ctx) override;
  base::Status Apply(const base::Context& ctx, std::span<const changelog::Decoded> records,
                     const changelog::Cursor& cursor) override;
  base::Result<StateImage> SnapshotImage(const base::Context& ctx) override;
  base::Status LoadSnapshot(const base::Context& ctx, base::ByteView image, uint64_t seq,
                            base::ByteView chain_hash) override;

  base::Result<std::vector<crypto::DeviceKey>> Devices(const base::Context& ctx) override;

  // Seeds a trusted root device.
  void SeedDevice(std::string id, base::Bytes pub);
  void FailNext(StoreOp op, base::Error err);

  // Inspection.
  struct PushRow {
    MessageState State = MessageState::Unknown;
    int64_t Size = 0;
    uint64_t Seq = 0;
    std::string RecordUUID;
    std::optional<proto::RecordEnvelope> Pending;
  };
  std::optional<PushRow> Push(std::string_view uuid) const;
  std::vector<changelog::Decoded> Applied() const;
  int ApplyCalls() const;

 private:
  struct Device {
    base::Bytes Pub;
    bool Revoked = false;
  };
  base::Status take(StoreOp op);

  mutable std::mutex mu_;
  std::map<StoreOp, base::Error> faults_;
  std::map<std::string, PushRow, std::less<>> push_;
  ChainHead head_;
  uint64_t seen_ = 0;
  changelog::Cursor cursor_;
  std::vector<changelog::Decoded> applied_;
  std::map<std::string, Device> devices_;
  int apply_calls_ = 0;
};

// Forwards the four local stores to others (which must outlive it). `FailNext` makes the
// next call of an operation fail with the given error before it reaches the store: a
// process that dies at that point.
class FaultyStores final : public MessageStore,
                           public ChainStore,
                           public StateStore,
                           public DeviceProvider {
 public:
  FaultyStores(MessageStore* m, ChainStore* c, StateStore* s, DeviceProvider* d)
      : m_(m), c_(c), s_(s), d_(d) {}
  template <typename T>
  explicit FaultyStores(T* all) : FaultyStores(all, all, all, all) {}

  void FailNext(StoreOp op, base::Error err);

  base::Result<MessageLookup> Lookup(const base::Context& ctx, std::string_view uuid) override;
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
  base::Result<changelog::Cursor> Cursor(const base::Context& ctx) override;
  base::Status Apply(const base::Context& ctx, std::span<const changelog::Decoded> records,
                     const changelog::Cursor& cursor) override;
  base::Result<StateImage> SnapshotImage(const base::Context& ctx) override;
  base::Status LoadSnapshot(const base::Context& ctx, base::ByteView image, uint64_t seq,
                            base::ByteView chain_hash) override;
  base::Result<std::vector<crypto::DeviceKey>> Devices(const base::Context& ctx) override;

 private:
  base::Status take(StoreOp op);

  MessageStore* m_;
  ChainStore* c_;
  StateStore* s_;
  DeviceProvider* d_;
  std::mutex mu_;
  std::map<StoreOp, base::Error> faults_;
};

}  // namespace vellumark::sync
