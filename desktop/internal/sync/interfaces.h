// The small interfaces the sync engine stands on, so that each store or the server can
// be replaced in isolation. In the program all four stores are the state database and
// the backend is the cloud client (adapters.h); fakes.h holds in-memory versions with
// fault injection for tests.
//
// Every implementation is safe to call from any thread. The engine serialises its own
// calls, but other components (the local API's read handlers) may use the same objects
// at the same time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "crypto/crypto.h"
#include "desktop/internal/changelog/cursor.h"
#include "desktop/internal/changelog/decoded.h"
#include "proto/api.h"
#include "proto/record.h"

namespace vellumark::sync {

// --- Server ---------------------------------------------------------------------------

// Whether the server holds an object and its stored size.
struct HeadInfo {
  int64_t Size = 0;
  bool Present = false;
};

// Receives a download chunk by chunk; an error stops the transfer and is returned by
// the download.
using ByteSink = std::function<base::Status(base::ByteView chunk)>;

// The archive server as the engine uses it. Failures of the server itself (a non-success
// reply) carry a machine code that `ServerErrorCode` reads ("seq_mismatch" when a log
// append's head check failed, "not_found" when there is no snapshot); transport errors
// carry none. Nothing is retried by the engine.
class Backend {
 public:
  virtual ~Backend() = default;

  // Objects (archived messages) and files, by UUID. Absent is no error.
  virtual base::Result<HeadInfo> HeadObject(const base::Context& ctx, std::string_view id) = 0;
  virtual base::Result<proto::UploadResponse> UploadObject(const base::Context& ctx,
                                                           std::string_view id,
                                                           base::ByteView sealed) = 0;
  // Many small objects in one call, each one's reply in order. The server may hold some
  // of them already (it keeps its copy and says so). The default uploads them one by
  // one.
  struct SealedObject {
    std::string_view ID;
    base::ByteView Sealed;
  };
  virtual base::Result<std::vector<proto::UploadResponse>> UploadObjects(
      const base::Context& ctx, std::span<const SealedObject> objects) {
    std::vector<proto::UploadResponse> out;
    out.reserve(objects.size());
    for (const auto& o : objects) out.push_back(VL_TRY(UploadObject(ctx, o.ID, o.Sealed)));
    return out;
  }
  virtual base::Result<HeadInfo> HeadFile(const base::Context& ctx, std::string_view id) = 0;
  virtual base::Result<proto::UploadResponse> UploadFile(const base::Context& ctx,
                                                         std::string_view id,
                                                         base::ByteView sealed) = 0;

  // Appends the records in order. With `CheckHead` the server refuses the whole request
  // with code "seq_mismatch" unless its highest sequence equals `ExpectedPrevSeq`.
  virtual base::Result<proto::LogAppendResponse> AppendLog(const base::Context& ctx,
                                                           const proto::LogAppendRequest& req) = 0;
  // Records with sequence above `since`, in order (one page), and the highest sequence.
  virtual base::Result<proto::LogPullResponse> PullLog(const base::Context& ctx,
                                                       uint64_t since) = 0;

  // Replaces the archive's snapshot with `body` described by `meta`.
  virtual base::Result<proto::SnapshotResponse> PutSnapshot(const base::Context& ctx,
                                                            const proto::SnapshotRequest& meta,
                                                            base::ByteView body) = 0;
  // Streams the current snapshot's body into `sink` and returns its meta; "not_found"
  // when there is none. The meta is checked before any of the body is written.
  virtual base::Result<proto::SnapshotRequest> GetSnapshot(const base::Context& ctx,
                                                           const ByteSink& sink) = 0;
};

// The machine code of a server failure anywhere in `err`'s chain, or "" for none.
std::string ServerErrorCode(const base::Error& err);
// A failure reply of the server with HTTP status and machine code, recognised by
// `ServerErrorCode` exactly like the cloud client's errors (for fakes of the server).
base::Error ServerError(int status, std::string code, std::string message);

// --- Local stores -----------------------------------------------------------------------

// Push state of one object: unknown (no row), pending (ciphertext on the server, record
// stored locally, sequence not yet known), committed (record's sequence known).
enum class MessageState { Unknown = 0, Pending = 1, Committed = 2 };

// An object whose ciphertext the server holds durably, with that ciphertext's size.
struct StoredMessage {
  std::string UUID;
  int64_t Size = 0;
};

struct MessageLookup {
  MessageState State = MessageState::Unknown;
  StoredMessage Stored;                 // pending or committed: the object and its size
  proto::RecordEnvelope PendingRecord;  // pending: the record to append on resume
};

// One object of a batch made pending: its stored ciphertext and the record to append.
struct PendingPush {
  StoredMessage Stored;
  proto::RecordEnvelope Record;
};

// The crash-safe two-phase push state. Each call is atomic on its own.
class MessageStore {
 public:
  virtual ~MessageStore() = default;
  // No row is `Unknown` without error.
  virtual base::Result<MessageLookup> Lookup(const base::Context& ctx, std::string_view uuid) = 0;
  // Lookup of many objects, in input order; the default looks them up one by one.
  virtual base::Result<std::vector<MessageLookup>> LookupMany(const base::Context& ctx,
                                                              std::span<const std::string> uuids) {
    std::vector<MessageLookup> out;
    out.reserve(uuids.size());
    for (const auto& u : uuids) out.push_back(VL_TRY(Lookup(ctx, u)));
    return out;
  }
  // Inserts or replaces the object's row as pending with this record (a rebuilt record
  // replaces the earlier one, with its record UUID).
  virtual base::Status MarkPending(const base::Context& ctx, const StoredMessage& msg,
                                   const proto::RecordEnvelope& record) = 0;
  virtual base::Status MarkCommitted(const base::Context& ctx, std::string_view uuid,
                                     uint64_t seq) = 0;
  // MarkPending for several objects. A store that can should do it in one transaction;
  // the default marks them one by one (a failure part-way leaves the first ones pending,
  // which a later push resumes like any other).
  virtual base::Status MarkPendingMany(const base::Context& ctx,
                                       std::span<const PendingPush> pushes) {
    for (const auto& p : pushes) VL_TRY(MarkPending(ctx, p.Stored, p.Record));
    return base::Ok();
  }
  // Marks committed, in one transaction, every pending object whose pending record's
  // UUID is a key of `landed`, with that sequence. Others are left alone.
  virtual base::Status ConfirmLanded(const base::Context& ctx,
                                     const std::map<std::string, uint64_t>& landed) = 0;
};

// This device's chain head: the hash and sequence its next record is built on.
struct ChainHead {
  base::Bytes Hash;
  uint64_t Seq = 0;
};

class ChainStore {
 public:
  virtual ~ChainStore() = default;
  // The genesis hash with sequence 0 when none is stored.
  virtual base::Result<ChainHead> Head(const base::Context& ctx) = 0;
  // Writes the head unconditionally.
  virtual base::Status Advance(const base::Context& ctx, base::ByteView hash, uint64_t seq) = 0;
  // The highest log sequence this device was ever given: assigned to its own records,
  // pulled, or reported as the end of the server's log. 0 when none.
  virtual base::Result<uint64_t> HighestSeen(const base::Context& ctx) = 0;
  // Raises the highest sequence seen to `seq`; a lower value changes nothing.
  virtual base::Status NoteSeen(const base::Context& ctx, uint64_t seq) = 0;
  // After an append of this device's records landed, the last at `seq`: notes `seq` as
  // seen, marks committed on `messages` (when given) the pending objects of `landed`,
  // and moves the head to (hash, seq). The default makes these calls in this order,
  // each safe as the last one before a crash; a store that also holds `messages` may
  // make them one transaction.
  virtual base::Status Landed(const base::Context& ctx, MessageStore* messages,
                              const std::map<std::string, uint64_t>& landed, base::ByteView hash,
                              uint64_t seq) {
    if (auto st = NoteSeen(ctx, seq); !st) {
      return base::Fail(base::Errorf("sync: note seen seq: %w", st.error()));
    }
    if (messages != nullptr && !landed.empty()) {
      if (auto st = messages->ConfirmLanded(ctx, landed); !st) {
        return base::Fail(base::Errorf("sync: mark committed: %w", st.error()));
      }
    }
    if (auto st = Advance(ctx, hash, seq); !st) {
      return base::Fail(base::Errorf("sync: advance chain: %w", st.error()));
    }
    return base::Ok();
  }
};

// A snapshot image and the apply cursor it reflects.
struct StateImage {
  base::Bytes Image;
  changelog::Cursor At;
};

// The materialised archive state and its apply cursor.
class StateStore {
 public:
  virtual ~StateStore() = default;
  // The genesis hash with sequence 0 on a fresh store.
  virtual base::Result<changelog::Cursor> Cursor(const base::Context& ctx) = 0;
  // Applies the records and moves the cursor, all or nothing.
  virtual base::Status Apply(const base::Context& ctx, std::span<const changelog::Decoded> records,
                             const changelog::Cursor& cursor) = 0;
  // The JSON image of the synced state, read consistently with the cursor.
  virtual base::Result<StateImage> SnapshotImage(const base::Context& ctx) = 0;
  // Replaces the synced state with the image and sets the cursor, all or nothing.
  virtual base::Status LoadSnapshot(const base::Context& ctx, base::ByteView image, uint64_t seq,
                                    base::ByteView chain_hash) = 0;
};

class DeviceProvider {
 public:
  virtual ~DeviceProvider() = default;
  // The devices not revoked, each with its Ed25519 public key.
  virtual base::Result<std::vector<crypto::DeviceKey>> Devices(const base::Context& ctx) = 0;
};

// --- Runners --------------------------------------------------------------------------

// What one pull did: records applied over all pages, and the cursor after the last
// applied page.
struct PullStats {
  int64_t Applied = 0;
  changelog::Cursor Cursor;
};

class Puller {
 public:
  virtual ~Puller() = default;
  virtual base::Result<PullStats> PullAndApply(const base::Context& ctx) = 0;
};

// The server's change notifications.
class EventSource {
 public:
  virtual ~EventSource() = default;
  using Handler = std::function<void(const proto::EventEnvelope&)>;
  // Calls `handler` for each event, on the calling thread, until the stream ends or
  // `ctx` is done. Returns no error when `ctx` ended it; a stream closed by the server
  // is an error.
  virtual base::Status SubscribeEvents(const base::Context& ctx, const Handler& handler) = 0;
};

}  // namespace vellumark::sync
