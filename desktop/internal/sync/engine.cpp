#include "desktop/internal/sync/engine.h"

#include <algorithm>
#include <ctime>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/uuid.h"
#include "crypto/record.h"
#include "crypto/snapshot.h"
#include "crypto/stream.h"
#include "desktop/internal/changelog/changelog.h"
#include "desktop/internal/changelog/payloads.h"
#include "desktop/internal/devices/devices.h"
#include "proto/record.h"

namespace vellumark::sync {

namespace {

constexpr size_t kMaxSnapshotMetaField = 256;

base::Error ChainConflict(std::string_view fmt_rest, std::initializer_list<base::FormatArg> args) {
  // "%w: <rest>" with the sentinel as the cause.
  std::string rest = base::VFormat(fmt_rest, args);
  return base::Error::Wrapped(std::string(ErrChainConflict.text) + ": " + rest,
                              base::Error::From(ErrChainConflict));
}

}  // namespace

static_assert(crypto::kMaxPayloadCiphertext == proto::kMaxPayloadCiphertextBytes);
static_assert(crypto::kMaxHeaderField == proto::kMaxHeaderFieldBytes);

size_t MaxRecordPayload() {
  // Record UUIDs are 36 characters; the sealed form adds a fixed header and tag.
  static const size_t max = [] {
    int64_t overhead = crypto::SealedSize(crypto::kKindLog, std::string(36, '0'), 0);
    return crypto::kMaxPayloadCiphertext - static_cast<size_t>(overhead);
  }();
  return max;
}

base::Status CheckRecordPayload(base::ByteView payload) {
  if (payload.size() <= MaxRecordPayload()) return base::Ok();
  return base::Fail(base::Error::Wrapped(base::Sprintf("%s (%d > %d bytes)", ErrRecordTooLarge.text,
                                                       payload.size(), MaxRecordPayload()),
                                         base::Error::From(ErrRecordTooLarge)));
}

const Engine::Kind Engine::kMessageKind{crypto::kKindMsg, changelog::op::kMsgAdded,
                                        &Backend::HeadObject, &Backend::UploadObject};
const Engine::Kind Engine::kFileKind{crypto::kKindFile, changelog::op::kFileAdded,
                                     &Backend::HeadFile, &Backend::UploadFile};

base::Result<std::unique_ptr<Engine>> Engine::New(EngineConfig config) {
  if (config.Server == nullptr) return base::Fail(base::Error::New("sync: engine needs a backend"));
  if (config.State == nullptr) {
    return base::Fail(base::Error::New("sync: engine needs a state store"));
  }
  if (config.Devices == nullptr) {
    return base::Fail(base::Error::New("sync: engine needs a device provider"));
  }
  if (config.ADK.size() != crypto::kKeySize) {
    return base::Fail(base::Errorf("sync: archive data key must be %d bytes, got %d",
                                   crypto::kKeySize, config.ADK.size()));
  }
  if (config.DevicePriv.size() != 64) {
    return base::Fail(base::Errorf("sync: device private key must be %d bytes, got %d", 64,
                                   config.DevicePriv.size()));
  }
  if (config.DeviceID.empty()) return base::Fail(base::Error::New("sync: empty device id"));
  if (config.MaxSnapshotBytes <= 0) config.MaxSnapshotBytes = kMaxSnapshotBytes;
  auto cipher = VL_TRYF(crypto::ObjectCipher::New(config.ADK), "sync: %w");
  return std::unique_ptr<Engine>(new Engine(std::move(config), std::move(cipher)));
}

Engine::Engine(EngineConfig config, crypto::ObjectCipher cipher)
    : cfg_(std::move(config)), cipher_(std::move(cipher)) {
  int n = cfg_.VerifyThreads;
  if (n <= 0) n = static_cast<int>(std::thread::hardware_concurrency());
  verify_threads_ = std::clamp(n, 1, kMaxVerifyThreads);
  upload_threads_ =
      cfg_.UploadThreads > 0 ? std::min(cfg_.UploadThreads, 64) : kDefaultUploadThreads;
}

Engine::~Engine() {
  base::Wipe(cfg_.ADK);
  base::Wipe(cfg_.DevicePriv);
}

// --- Building and appending records -----------------------------------------------------

base::Result<proto::RecordEnvelope> Engine::build(std::string_view op, base::ByteView prev_hash,
                                                  base::ByteView payload) {
  VL_TRY(CheckRecordPayload(payload));
  changelog::MakeInput in;
  in.ADK = cfg_.ADK;
  in.PrevHash = prev_hash;
  in.Payload = payload;
  return changelog::Make(cfg_.DevicePriv, cfg_.DeviceID, op, in);
}

base::Result<uint64_t> Engine::appendAndAdvance(const base::Context& ctx, const ChainHead& head,
                                                proto::RecordEnvelope record) {
  // Already landed: the record is the head itself (a crash between Advance and the
  // caller's bookkeeping).
  if (head.Seq != 0) {
    record.Seq = head.Seq;
    auto h = changelog::ChainHash(record);
    if (h && crypto::ConstantTimeEqual(*h, head.Hash)) return head.Seq;
  }
  record.Seq = 0;
  if (record.PrevHash != head.Hash) {
    return base::Fail(
        ChainConflict("record built off a stale head (needs rebuild after reconcile)", {}));
  }

  proto::LogAppendRequest req;
  req.Records.push_back(record);
  req.CheckHead = true;
  req.ExpectedPrevSeq = head.Seq;
  auto resp = cfg_.Server->AppendLog(ctx, req);
  if (!resp) {
    if (ServerErrorCode(resp.error()) == "seq_mismatch") {
      return base::Fail(ChainConflict("backend rejected stale append at head %d", {head.Seq}));
    }
    return base::Fail(base::Errorf("sync: append log: %w", resp.error()));
  }
  if (resp->AssignedSeq.size() != 1) {
    return base::Fail(
        base::Errorf("sync: expected 1 assigned seq, got %d", resp->AssignedSeq.size()));
  }
  uint64_t seq = resp->AssignedSeq[0];
  if (seq != head.Seq + 1) {
    return base::Fail(ChainConflict("assigned seq %d, head seq %d", {seq, head.Seq}));
  }
  VL_TRY(noteSeen(ctx, seq));
  record.Seq = seq;
  auto hash = VL_TRYF(changelog::ChainHash(record), "sync: chain hash: %w");
  VL_TRYF(cfg_.Chain->Advance(ctx, hash, seq), "sync: advance chain: %w");
  return seq;
}

base::Status Engine::noteSeen(const base::Context& ctx, uint64_t seq) {
  if (cfg_.Chain == nullptr || seq == 0) return base::Ok();
  VL_TRYF(cfg_.Chain->NoteSeen(ctx, seq), "sync: note seen seq: %w");
  return base::Ok();
}

base::Result<uint64_t> Engine::appendRecordLocked(const base::Context& ctx, std::string_view op,
                                                  base::ByteView payload) {
  if (cfg_.Chain == nullptr) {
    return base::Fail(base::Error::New("sync: engine has no chain-head store"));
  }
  ChainHead head = VL_TRYF(cfg_.Chain->Head(ctx), "sync: chain head: %w");
  auto record = VL_TRYF(build(op, head.Hash, payload), "sync: build record: %w");
  return appendAndAdvance(ctx, head, std::move(record));
}

base::Result<uint64_t> Engine::AppendRecord(const base::Context& ctx, std::string_view op,
                                            base::ByteView payload) {
  if (op.empty()) return base::Fail(base::Error::New("sync: AppendRecord requires a non-empty op"));
  std::lock_guard lock(mu_);
  return appendRecordLocked(ctx, op, payload);
}

base::Result<uint64_t> Engine::RegisterDevice(const base::Context& ctx, std::string_view device_id,
                                              base::ByteView public_key) {
  if (device_id.empty()) {
    return base::Fail(base::Error::New("sync: RegisterDevice requires a non-empty device id"));
  }
  if (public_key.size() != 32) {
    return base::Fail(
        base::Errorf("sync: device signing key must be %d bytes, got %d", 32, public_key.size()));
  }
  devices::PairedPayload p;
  p.DeviceID = std::string(device_id);
  p.PublicKey = base::Base64Encode(public_key);
  p.PairedAt = static_cast<int64_t>(std::time(nullptr));  // shown as "linked on"
  return AppendRecord(ctx, devices::kOpPaired, base::AsBytes(devices::Encode(p)));
}

base::Result<uint64_t> Engine::RevokeDevice(const base::Context& ctx, std::string_view device_id) {
  if (device_id.empty()) {
    return base::Fail(base::Error::New("sync: RevokeDevice requires a non-empty device id"));
  }
  devices::RevokedPayload p;
  p.DeviceID = std::string(device_id);
  return AppendRecord(ctx, devices::kOpRevoked, base::AsBytes(devices::Encode(p)));
}

// --- Pushing objects -------------------------------------------------------------------------

base::Result<PushResult> Engine::PushMessage(const base::Context& ctx, const Message& msg) {
  return push(ctx, kMessageKind, msg);
}

base::Result<PushResult> Engine::PushFile(const base::Context& ctx, const File& file) {
  return push(ctx, kFileKind, file);
}

base::Result<PushResult> Engine::PushStoredFile(const base::Context& ctx, std::string_view uuid,
                                                base::ByteView payload) {
  Message m{std::string(uuid), {}, base::Bytes(payload.begin(), payload.end())};
  return push(ctx, kFileKind, m, true);
}

base::Result<PushResult> Engine::push(const base::Context& ctx, const Kind& kind,
                                      const Message& msg, bool stored) {
  if (msg.UUID.empty()) return base::Fail(base::Error::New("sync: object UUID is required"));
  // Refused before the object is uploaded: its record could never be appended.
  VL_TRY(CheckRecordPayload(msg.MetadataPayload));
  if (cfg_.Messages == nullptr || cfg_.Chain == nullptr) {
    return base::Fail(base::Error::New("sync: engine has no push-state or chain-head store"));
  }
  std::lock_guard lock(mu_);
  MessageLookup look = VL_TRYF(cfg_.Messages->Lookup(ctx, msg.UUID), "sync: state lookup: %w");
  if (look.State == MessageState::Committed) {
    return PushResult{.AlreadyPresent = true, .Size = look.Stored.Size};
  }
  // A pending row without a record (never written by this engine) cannot be resumed;
  // the object is pushed afresh, which finds the ciphertext already on the server.
  if (look.State == MessageState::Pending && !look.PendingRecord.RecordUUID.empty()) {
    look.Stored.UUID = msg.UUID;
    auto r = VL_TRY(resume(ctx, look));
    r.Resumed = true;
    return r;
  }

  if (stored) {
    HeadInfo present = VL_TRYF((cfg_.Server->*kind.Head)(ctx, msg.UUID), "sync: head object: %w");
    if (!present.Present) {
      return base::Fail(base::Errorf("sync: object %q is not on the server", msg.UUID));
    }
    return announce(ctx, kind, msg, present.Size);
  }
  auto sealed = VL_TRYF(cipher_.Seal(kind.Seal, msg.UUID, msg.Raw), "sync: seal object: %w");
  HeadInfo present = VL_TRYF((cfg_.Server->*kind.Head)(ctx, msg.UUID), "sync: head object: %w");
  int64_t size = present.Size;
  if (!present.Present) {
    auto up =
        VL_TRYF((cfg_.Server->*kind.Upload)(ctx, msg.UUID, sealed), "sync: upload object: %w");
    size = up.Size;
  }
  return announce(ctx, kind, msg, size);
}

// Builds the object's record once its ciphertext is durable on the server, stores the
// push as pending and commits it.
base::Result<PushResult> Engine::announce(const base::Context& ctx, const Kind& kind,
                                          const Message& msg, int64_t size) {
  ChainHead head = VL_TRYF(cfg_.Chain->Head(ctx), "sync: chain head: %w");
  auto record = VL_TRYF(build(kind.Op, head.Hash, msg.MetadataPayload), "sync: build record: %w");
  StoredMessage stored{msg.UUID, size};
  VL_TRYF(cfg_.Messages->MarkPending(ctx, stored, record), "sync: record pending: %w");
  // From here on a crash is resumed by the next push of this object.
  return commit(ctx, stored, record);
}

base::Result<PushResult> Engine::commit(const base::Context& ctx, const StoredMessage& stored,
                                        const proto::RecordEnvelope& record) {
  ChainHead head = VL_TRYF(cfg_.Chain->Head(ctx), "sync: chain head: %w");
  uint64_t seq = VL_TRY(appendAndAdvance(ctx, head, record));
  VL_TRYF(cfg_.Messages->MarkCommitted(ctx, stored.UUID, seq), "sync: mark committed: %w");
  return PushResult{.Seq = seq, .Size = stored.Size};
}

// Resuming a pending push. Its record is appended unchanged when it was built on the
// current chain head (a retry is byte-identical and carries the same record UUID), or
// recognised as the head itself. When the head has moved past the record's base, the
// record never reached the server: a record lands only directly after the head it was
// built on, every pull confirms this device's landed records before it moves the head
// over them, and this engine's own appends move the head only over records they placed
// themselves. A record of a batch, though, is built on the one before it, not on the head;
// so before anything is rebuilt, the server is asked whether its log goes past the head
// (mayRebuild): then the record may have landed and the caller must pull first. Such a
// record is rebuilt on the current head with a new record UUID and the same payload, and
// replaces the pending one before it is appended, so the object still ends committed
// exactly once with one announcing record.
base::Result<PushResult> Engine::resume(const base::Context& ctx, const MessageLookup& pending) {
  ChainHead head = VL_TRYF(cfg_.Chain->Head(ctx), "sync: chain head: %w");
  proto::RecordEnvelope record = pending.PendingRecord;
  record.Seq = 0;
  bool landed_as_head = false;
  if (head.Seq != 0) {
    proto::RecordEnvelope at_head = record;
    at_head.Seq = head.Seq;
    auto h = changelog::ChainHash(at_head);
    landed_as_head = h && crypto::ConstantTimeEqual(*h, head.Hash);
  }
  if (!landed_as_head && record.PrevHash != head.Hash) {
    VL_TRY(mayRebuild(ctx, head));
    auto payload =
        VL_TRYF(cipher_.Open(crypto::kKindLog, record.RecordUUID, record.PayloadCiphertext),
                "sync: open pending record: %w");
    record = VL_TRYF(build(record.Op, head.Hash, payload), "sync: build record: %w");
    VL_TRYF(cfg_.Messages->MarkPending(ctx, pending.Stored, record), "sync: record pending: %w");
  }
  return commit(ctx, pending.Stored, record);
}

// --- Snapshots -------------------------------------------------------------------------------

base::Result<SnapshotResult> Engine::PushSnapshot(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  StateImage img = VL_TRYF(cfg_.State->SnapshotImage(ctx), "sync: snapshot image: %w");
  std::string uuid = base::NewUUID();
  auto sealed =
      VL_TRYF(cipher_.Seal(crypto::kKindMetaDB, uuid, img.Image), "sync: seal snapshot: %w");
  base::Wipe(img.Image);
  auto body_hash = crypto::Sha256(sealed);

  crypto::SnapshotEnvelope env;
  env.SnapshotUUID = uuid;
  env.SupersedesThroughSeq = img.At.Seq;
  env.LastLogHash = img.At.ChainHash;
  env.BodyHash = base::Bytes(body_hash.begin(), body_hash.end());
  env.CreatedDeviceID = cfg_.DeviceID;
  VL_TRYF(crypto::SignSnapshot(cfg_.DevicePriv, env), "sync: sign snapshot: %w");

  proto::SnapshotRequest meta;
  meta.SupersedesThroughSeq = env.SupersedesThroughSeq;
  meta.LastLogHash = base::Base64Encode(env.LastLogHash);
  meta.BodyHash = base::Base64Encode(env.BodyHash);
  meta.SnapshotUUID = env.SnapshotUUID;
  meta.CreatedDeviceID = env.CreatedDeviceID;
  meta.DeviceSignature = base::Base64Encode(env.DeviceSignature);
  auto resp = VL_TRYF(cfg_.Server->PutSnapshot(ctx, meta, sealed), "sync: put snapshot: %w");
  return SnapshotResult{uuid, env.SupersedesThroughSeq, resp.AcceptedSeq};
}

namespace {

base::Result<crypto::SnapshotEnvelope> DecodeMeta(const proto::SnapshotRequest& meta) {
  const std::pair<std::string_view, const std::string*> fields[] = {
      {"last_log_hash", &meta.LastLogHash},
      {"body_hash", &meta.BodyHash},
      {"device_signature", &meta.DeviceSignature},
  };
  for (const auto& [key, text] : fields) {
    if (text->size() > kMaxSnapshotMetaField) {
      return base::Fail(base::Errorf("sync: snapshot field %s too large (%d)", key, text->size()));
    }
  }
  crypto::SnapshotEnvelope env;
  env.SnapshotUUID = meta.SnapshotUUID;
  env.SupersedesThroughSeq = meta.SupersedesThroughSeq;
  env.CreatedDeviceID = meta.CreatedDeviceID;
  env.LastLogHash = VL_TRYF(base::Base64Decode(meta.LastLogHash), "last_log_hash: %w");
  env.BodyHash = VL_TRYF(base::Base64Decode(meta.BodyHash), "body_hash: %w");
  env.DeviceSignature = VL_TRYF(base::Base64Decode(meta.DeviceSignature), "device_signature: %w");
  return env;
}

}  // namespace

base::Result<BootstrapResult> Engine::BootstrapFromSnapshot(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  base::Bytes body;
  const auto limit = static_cast<uint64_t>(cfg_.MaxSnapshotBytes);
  auto meta = cfg_.Server->GetSnapshot(ctx, [&](base::ByteView chunk) -> base::Status {
    if (body.size() + chunk.size() > limit) return base::Fail(ErrSnapshotTooLarge);
    body.insert(body.end(), chunk.begin(), chunk.end());
    return base::Ok();
  });
  if (!meta) {
    if (ServerErrorCode(meta.error()) == "not_found") return base::Fail(ErrNoSnapshot);
    return base::Fail(base::Errorf("sync: get snapshot: %w", meta.error()));
  }
  auto env = VL_TRYF(DecodeMeta(*meta), "sync: decode snapshot meta: %w");
  auto devices = VL_TRYF(cfg_.Devices->Devices(ctx), "sync: load devices: %w");
  changelog::Cursor cursor = VL_TRYF(cfg_.State->Cursor(ctx), "sync: load cursor: %w");
  VL_TRYF(crypto::RequireFreshSnapshot(cursor.Seq, env), "sync: %w");
  // The chain hash the image must be bound to: this device's own when it has applied the
  // log exactly that far; otherwise only the signature binds it.
  base::Bytes expected = env.LastLogHash;
  if (cursor.Seq != 0 && cursor.Seq == env.SupersedesThroughSeq) expected = cursor.ChainHash;
  VL_TRYF(crypto::VerifySnapshot(body, expected, devices, env), "sync: verify snapshot: %w");
  auto image =
      VL_TRYF(cipher_.Open(crypto::kKindMetaDB, env.SnapshotUUID, body), "sync: open snapshot: %w");
  auto loaded = cfg_.State->LoadSnapshot(ctx, image, env.SupersedesThroughSeq, env.LastLogHash);
  base::Wipe(image);
  if (!loaded) return base::Fail(base::Errorf("sync: load snapshot: %w", loaded.error()));

  // Records are built on the chain head; one behind the loaded state would make every
  // append of this device fail as stale until a pull happens to apply new records.
  if (cfg_.Chain != nullptr) {
    ChainHead head = VL_TRYF(cfg_.Chain->Head(ctx), "sync: chain head: %w");
    if (head.Seq < env.SupersedesThroughSeq) {
      VL_TRYF(cfg_.Chain->Advance(ctx, env.LastLogHash, env.SupersedesThroughSeq),
              "sync: advance chain: %w");
    }
  }
  return BootstrapResult{env.SupersedesThroughSeq};
}

}  // namespace vellumark::sync
