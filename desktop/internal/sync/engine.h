// The sync engine: the one writer and reader of the archive's change log on this
// device.
//
// Writing: objects (archived messages, stored files) are sealed, made durable on the
// server, and announced by one record each through a crash-safe two-phase state in the
// local push-state store; bare records are built on the device's chain head. Every
// append lands directly after the chain head or fails with ErrChainConflict.
// Reading: the log after the apply cursor is fetched page by page, every record is
// verified against the chain and the trusted devices and decrypted, and each page is
// applied in one step with the new cursor. Snapshots publish or load a signed image of
// the state.
//
// Thread safety: every operation takes the engine's one lock for its whole duration,
// server calls included, so pushes, appends, pulls and snapshots of one engine never
// interleave; callers on other threads wait.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "crypto/crypto.h"
#include "desktop/internal/sync/errors.h"
#include "desktop/internal/sync/interfaces.h"
#include "desktop/internal/sync/workers.h"

namespace vellumark::sync {

// An object to push: its UUID, plaintext (the raw RFC 5322 message or the file's
// contents) and the JSON payload of its `msg_added` / `file_added` record.
struct Message {
  std::string UUID;
  base::Bytes Raw;
  base::Bytes MetadataPayload;
};
using File = Message;

struct PushResult {
  bool AlreadyPresent = false;  // committed earlier; nothing was sent
  bool Resumed = false;         // a pending push of an earlier attempt was finished
  uint64_t Seq = 0;             // sequence of the appended record; 0 when AlreadyPresent
  int64_t Size = 0;             // durable ciphertext size on the server
};

struct SnapshotResult {
  std::string SnapshotUUID;
  uint64_t SupersededSeq = 0;
  uint64_t AcceptedSeq = 0;
};

struct BootstrapResult {
  uint64_t SupersededSeq = 0;
};

// One record of a batched append: its op and JSON payload.
struct RecordInput {
  std::string Op;
  base::Bytes Payload;
};

// Largest page a pull accepts, and largest snapshot body a bootstrap reads.
inline constexpr size_t kMaxPullPage = 4096;
// Most records (and so most objects of a batched push) that one append carries; the
// server places such an append whole or not at all.
inline constexpr size_t kMaxAppendBatch = 4096;

// The largest plaintext payload a record may carry: its sealed form then stays within
// crypto::kMaxPayloadCiphertext, the limit of the server and of every verifier.
size_t MaxRecordPayload();

// Fails with ErrRecordTooLarge ("%w (%d > %d bytes)") when `payload` is larger than
// MaxRecordPayload(). Every append checks it before anything reaches the server.
base::Status CheckRecordPayload(base::ByteView payload);
inline constexpr int kDefaultUploadThreads = 8;
inline constexpr int64_t kMaxSnapshotBytes = int64_t{512} << 20;
inline constexpr int kMaxVerifyThreads = 8;

struct EngineConfig {
  crypto::ADK ADK;                    // 32 bytes
  base::Bytes DevicePriv;             // Ed25519 seed followed by the public key, 64 bytes
  std::string DeviceID;               // written as created_device_id of every record
  Backend* Server = nullptr;          // required
  MessageStore* Messages = nullptr;   // required for pushes; optional for pulls
  ChainStore* Chain = nullptr;        // required for appends; optional for pulls
  StateStore* State = nullptr;        // required
  DeviceProvider* Devices = nullptr;  // required
  int64_t MaxSnapshotBytes = kMaxSnapshotBytes;
  // Threads that check a pulled page's signatures and decrypt its payloads, the calling
  // thread included; 0 means one per processor (at most kMaxVerifyThreads), 1 keeps a
  // pull on the calling thread and one helper that fetches ahead.
  int VerifyThreads = 0;
  // Threads that seal and upload the objects of a batched push, kept for the engine's
  // life; 0 means kDefaultUploadThreads. Each holds one group of small sealed objects
  // (2 MiB at most) or one large sealed object in memory.
  int UploadThreads = 0;
};

class Engine final : public Puller {
 public:
  // The stores and the server are not owned and must outlive the engine. Fails on a
  // missing server, state store or device provider, an ADK that is not 32 bytes, a
  // device key that is not 64 bytes or an empty device id.
  static base::Result<std::unique_ptr<Engine>> New(EngineConfig config);
  ~Engine() override;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Pushes a message (sealed as "msg", announced by `msg_added`) or a file ("file",
  // `file_added`) exactly once across crashes and retries. A pending push of an earlier
  // attempt is resumed; when the chain head has moved on since its record was built (and
  // that record never reached the server), the record is rebuilt on the current head
  // with a new record UUID and the same payload, replacing the pending one. Errors:
  // ErrChainConflict when the server's log is ahead of the chain head (pull, then push
  // again); the object then stays pending.
  base::Result<PushResult> PushMessage(const base::Context& ctx, const Message& msg);
  base::Result<PushResult> PushFile(const base::Context& ctx, const File& file);
  // Announces a file whose sealed object the caller already stored on the server under
  // `uuid` (a file too large for memory is sealed and uploaded as it arrives). The server
  // must hold the object; the durable size is the one it reports. Otherwise as PushFile,
  // with `payload` as the `file_added` payload.
  base::Result<PushResult> PushStoredFile(const base::Context& ctx, std::string_view uuid,
                                          base::ByteView payload);

  // Pushes many messages at once, with the same exactly-once guarantee as PushMessage,
  // and returns one result per input in input order. The objects are sealed and
  // uploaded concurrently (EngineConfig::UploadThreads); then every record of the batch
  // is built on the chain head, one chained after the other, made pending in one local
  // transaction, and appended in ONE server call that places them at contiguous
  // sequences; their push states are committed together and the chain head moves to the
  // last one. An input whose UUID appears earlier in the batch is reported
  // AlreadyPresent with the first one's size. At most kMaxAppendBatch objects.
  //
  // After a crash at any point the next push of the same objects (in one batch or one
  // by one) ends with exactly one record per object: records made pending but never
  // appended are appended unchanged when they still continue the chain head, rebuilt
  // on the head when it has moved past them, and refused with ErrChainConflict when the
  // server's log has gone past the chain head (they may have landed: pull, which marks
  // the landed ones committed, then push again). The caller pulls after a batch, as
  // after a single push. Errors as PushMessage; a failed upload fails the whole batch
  // before anything is recorded (what was uploaded is found on the server next time).
  base::Result<std::vector<PushResult>> PushMessages(const base::Context& ctx,
                                                     std::span<const Message> msgs);

  // Seals and uploads, ahead of their push, the objects of `msgs` this device has no
  // push state for, and remembers their durable sizes: the next PushMessages of them
  // then records them without uploading again. Nothing is recorded here, and a failure
  // only means that the push uploads what is missing (it is not an error of the
  // batch). Does not wait for a running push or pull: it may run beside them.
  base::Status UploadAhead(const base::Context& ctx, std::span<const Message> msgs);

  // Appends many bare records in ONE server call, chained on the chain head in the
  // given order, and returns their sequences (contiguous, in input order). The server
  // places all of them or none. At most kMaxAppendBatch records; an empty list appends
  // nothing. Like AppendRecord, nothing is stored locally first: after a failure
  // (ErrChainConflict when the head is stale, or a lost reply) the caller decides
  // whether to retry, so the records appended this way should be harmless to repeat
  // (msg_deleted, msg_purged and the like). Fails before any server call when an op is
  // empty.
  base::Result<std::vector<uint64_t>> AppendRecords(const base::Context& ctx,
                                                    std::span<const RecordInput> records);

  // Appends one record built on the chain head and returns its sequence. Nothing is
  // stored locally before the append: a failure leaves no trace.
  base::Result<uint64_t> AppendRecord(const base::Context& ctx, std::string_view op,
                                      base::ByteView payload);

  // Records a device's signing key (`device_paired`) or its revocation
  // (`device_revoked`) and returns the record's sequence.
  base::Result<uint64_t> RegisterDevice(const base::Context& ctx, std::string_view device_id,
                                        base::ByteView public_key);
  base::Result<uint64_t> RevokeDevice(const base::Context& ctx, std::string_view device_id);

  // Brings the state store up to the server's log. Verification is all or nothing per
  // page: a bad record (ErrVerification) stops the call before anything of its page is
  // confirmed or applied; earlier pages stay applied and `progress` (when given) holds
  // their stats also on failure. Pages are applied strictly in log order, each only
  // after every record of it verified in order against the chain and the devices trusted
  // at that record. Meanwhile the next page is already fetched and its signatures checked
  // on helper threads (EngineConfig::VerifyThreads); those checks are only used where
  // the signer's key they assumed is the one trusted when the record's turn comes, and
  // everything is joined before the call returns. The backend is called from a helper
  // thread.
  base::Result<PullStats> PullAndApply(const base::Context& ctx) override;
  base::Result<PullStats> PullAndApply(const base::Context& ctx, PullStats* progress);
  // The text of the last pull's verification failure (ErrVerification): the server sent
  // records or a log end that failed verification, and the state stays where it was
  // until a pull succeeds. "" after a successful pull or before any failed one. Never
  // waits for a running pull.
  std::string VerificationFailure() const;

  // Publishes a signed, sealed image of the state store at its apply cursor.
  base::Result<SnapshotResult> PushSnapshot(const base::Context& ctx);
  // Replaces the state store with the server's snapshot after verifying it: ErrNoSnapshot
  // when there is none, ErrSnapshotTooLarge (wrapped) for a body over the limit. A
  // failure changes nothing locally. Afterwards the chain head is moved to the
  // snapshot's position when it was behind it.
  base::Result<BootstrapResult> BootstrapFromSnapshot(const base::Context& ctx);

 private:
  // What distinguishes a message push from a file push.
  struct Kind {
    std::string_view Seal;  // sealing kind
    std::string_view Op;    // record op
    base::Result<HeadInfo> (Backend::*Head)(const base::Context&, std::string_view);
    base::Result<proto::UploadResponse> (Backend::*Upload)(const base::Context&, std::string_view,
                                                           base::ByteView);
  };
  static const Kind kMessageKind;
  static const Kind kFileKind;
  explicit Engine(EngineConfig config, crypto::ObjectCipher cipher);

  // With `stored` the object is already on the server and `msg.Raw` is not used.
  base::Result<PushResult> push(const base::Context& ctx, const Kind& kind, const Message& msg,
                                bool stored = false);
  base::Result<PushResult> announce(const base::Context& ctx, const Kind& kind, const Message& msg,
                                    int64_t size);
  base::Result<PushResult> resume(const base::Context& ctx, const MessageLookup& pending);
  base::Result<PushResult> commit(const base::Context& ctx, const StoredMessage& stored,
                                  const proto::RecordEnvelope& record);
  base::Result<proto::RecordEnvelope> build(std::string_view op, base::ByteView prev_hash,
                                            base::ByteView payload);
  base::Result<uint64_t> appendAndAdvance(const base::Context& ctx, const ChainHead& head,
                                          proto::RecordEnvelope record);
  base::Result<std::vector<PushResult>> pushBatch(const base::Context& ctx, const Kind& kind,
                                                  std::span<const Message> msgs);
  base::Status uploadAll(const base::Context& ctx, const Kind& kind, std::span<const Message> msgs,
                         const std::vector<size_t>& which, std::vector<int64_t>& sizes);
  base::Result<std::vector<uint64_t>> appendChain(const base::Context& ctx, const ChainHead& head,
                                                  std::vector<proto::RecordEnvelope>& records);
  base::Status mayRebuild(const base::Context& ctx, const ChainHead& head);
  // Raises the highest sequence this device was given (nothing without a chain store).
  base::Status noteSeen(const base::Context& ctx, uint64_t seq);
  // PullAndApply under `mu_`.
  base::Result<PullStats> pullLocked(const base::Context& ctx, PullStats* progress);
  base::Result<uint64_t> appendRecordLocked(const base::Context& ctx, std::string_view op,
                                            base::ByteView payload);

  EngineConfig cfg_;
  crypto::ObjectCipher cipher_;
  int verify_threads_;  // resolved EngineConfig::VerifyThreads
  int upload_threads_;  // resolved EngineConfig::UploadThreads
  Workers uploaders_;
  std::mutex mu_;  // serialises every operation, server calls included
  // Objects uploaded by UploadAhead and not pushed yet: UUID -> durable size.
  std::mutex ahead_mu_;
  std::map<std::string, int64_t, std::less<>> ahead_;  // guarded by ahead_mu_
  mutable std::mutex failure_mu_;
  std::string verification_failure_;  // guarded by failure_mu_
};

}  // namespace vellumark::sync
