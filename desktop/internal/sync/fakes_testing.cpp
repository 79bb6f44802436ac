#include "desktop/internal/sync/fakes_testing.h"

#include <algorithm>
#include <utility>

#include <sodium.h>

#include "base/format.h"
#include "base/json.h"
#include "desktop/internal/devices/devices.h"

namespace vellumark::sync {

// --- MemBackend -----------------------------------------------------------------------------

namespace {

// A missing id is a successful, default HeadInfo rather than an error, so callers can tell "not
// there" from a failed request. The transparent comparator std::less<> lets find() take the
// string_view without building a string.
base::Result<HeadInfo> HeadIn(const std::map<std::string, base::Bytes, std::less<>>& m,
                              std::string_view id) {
  auto it = m.find(id);
  if (it == m.end()) return HeadInfo{};
  return HeadInfo{static_cast<int64_t>(it->second.size()), true};
}

}  // namespace

// The context is checked before the lock and the counter, here and in the other server calls, so a
// call on an ended context changes nothing and is not counted.
base::Result<HeadInfo> MemBackend::HeadObject(const base::Context& ctx, std::string_view id) {
  VL_TRY(ctx.Err());
  std::lock_guard lock(mu_);
  ++calls_;
  return HeadIn(objects_, id);
}

base::Result<proto::UploadResponse> MemBackend::UploadObject(const base::Context& ctx,
                                                             std::string_view id,
                                                             base::ByteView sealed) {
  VL_TRY(ctx.Err());
  std::lock_guard lock(mu_);
  ++calls_;
  ++uploads_;
  // This must be worked out before the assignment below, because operator[] inserts the id. A
  // first upload of "o1" reports true; a second reports false, yet still replaces the bytes.
  bool stored = !objects_.contains(id);
  objects_[std::string(id)] = base::Bytes(sealed.begin(), sealed.end());
  return proto::UploadResponse{stored, static_cast<int64_t>(sealed.size())};
}

base::Result<HeadInfo> MemBackend::HeadFile(const base::Context& ctx, std::string_view id) {
  VL_TRY(ctx.Err());
  std::lock_guard lock(mu_);
  ++calls_;
  return HeadIn(files_, id);
}

base::Result<proto::UploadResponse> MemBackend::UploadFile(const base::Context& ctx,
                                                           std::string_view id,
                                                           base::ByteView sealed) {
  VL_TRY(ctx.Err());
  std::lock_guard lock(mu_);
  ++calls_;
  ++uploads_;
  bool stored = !files_.contains(id);
  // The view belongs to the caller, so the bytes are copied into the map. Files and objects live
  // in separate maps, and the same id may exist in both.
  files_[std::string(id)] = base::Bytes(sealed.begin(), sealed.end());
  return proto::UploadResponse{stored, static_cast<int64_t>(sealed.size())};
}

// The head check and the append happen under one lock, so of two racing appends that check against
// the same head, the second is refused once the first has added a record. The whole batch is
// accepted or refused together.
base::Result<proto::LogAppendResponse> MemBackend::AppendLog(const base::Context& ctx,
                                                             const proto::LogAppendRequest& req) {
  VL_TRY(ctx.Err());
  std::lock_guard lock(mu_);
  ++calls_;
  // The log's size is also its last seq, as numbering starts at 1 without gaps. With two records
  // stored, an expected head of 2 passes and 1 gives the 409.
  if (req.CheckHead && req.ExpectedPrevSeq != log_.size()) {
    return base::Fail(ServerError(409, "seq_mismatch", "log head moved"));
  }
  proto::LogAppendResponse resp;
  for (const auto& r : req.Records) {
    proto::RecordEnvelope stored = r;
    // Any Seq the caller set is overwritten on the copy. The size is read before the push, so the
    // first record of an empty log gets 1; after the push the size itself is the assigned seq.
    stored.Seq = log_.size() + 1;
    log_.push_back(std::move(stored));
    resp.AssignedSeq.push_back(log_.size());
  }
  return resp;
}

base::Result<proto::LogPullResponse> MemBackend::PullLog(const base::Context& ctx, uint64_t since) {
  VL_TRY(ctx.Err());
  std::lock_guard lock(mu_);
  ++calls_;
  proto::LogPullResponse resp;
  // The head of the whole log, even when the page stops short of it, so a caller can see that more
  // remains to be pulled.
  resp.HighWater = log_.size();
  // Seq n sits at index n - 1, so index `since` is the first record after seq `since`: a pull
  // since 2 starts at log_[2], which is seq 3. A `since` at or past the head gives an empty page,
  // not an error.
  for (uint64_t i = since; i < log_.size() && resp.Records.size() < page_size_; ++i) {
    resp.Records.push_back(log_[i]);
  }
  return resp;
}

base::Result<proto::SnapshotResponse> MemBackend::PutSnapshot(const base::Context& ctx,
                                                              const proto::SnapshotRequest& meta,
                                                              base::ByteView body) {
  VL_TRY(ctx.Err());
  std::lock_guard lock(mu_);
  ++calls_;
  // emplace() drops any earlier snapshot, so just the latest is held. The log is not shortened by
  // it.
  snapshot_.emplace(meta, base::Bytes(body.begin(), body.end()));
  return proto::SnapshotResponse{meta.SupersedesThroughSeq};
}

base::Result<proto::SnapshotRequest> MemBackend::GetSnapshot(const base::Context& ctx,
                                                             const ByteSink& sink) {
  VL_TRY(ctx.Err());
  std::optional<std::pair<proto::SnapshotRequest, base::Bytes>> snap;
  {
    std::lock_guard lock(mu_);
    ++calls_;
    // The snapshot is copied under the lock and delivered after it is released, so a slow sink
    // does not block other calls, a sink may call this backend, and a concurrent PutSnapshot
    // cannot change the body halfway.
    snap = snapshot_;
  }
  if (!snap) return base::Fail(ServerError(404, "not_found", "no snapshot"));
  // Deliver in chunks like a network download.
  constexpr size_t kChunk = 64 * 1024;
  base::ByteView body(snap->second);
  // A body of 150 KiB arrives as chunks of 64, 64 and 22 KiB, and an empty body never calls the
  // sink. The first error from the sink ends the download and is returned.
  for (size_t off = 0; off < body.size(); off += kChunk) {
    VL_TRY(sink(body.subspan(off, std::min(kChunk, body.size() - off))));
  }
  return snap->first;
}

// Returns a copy, as do Object() and File(), so a test can inspect it while other threads go on
// using the backend.
std::vector<proto::RecordEnvelope> MemBackend::Log() const {
  std::lock_guard lock(mu_);
  return log_;
}

std::optional<base::Bytes> MemBackend::Object(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = objects_.find(id);
  if (it == objects_.end()) return std::nullopt;
  return it->second;
}

std::optional<base::Bytes> MemBackend::File(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = files_.find(id);
  if (it == files_.end()) return std::nullopt;
  return it->second;
}

// Counts object and file uploads together, including those that replaced an existing id.
int MemBackend::Uploads() const {
  std::lock_guard lock(mu_);
  return uploads_;
}

int MemBackend::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

// --- FaultyBackend --------------------------------------------------------------------------

void FaultyBackend::FailNext(Op op, base::Error err) {
  std::lock_guard lock(mu_);
  faults_.insert_or_assign(op, Fault{std::move(err), false});
}

// The inner call runs and its effects stay, but the caller gets `err`. This imitates a connection
// that drops after the server has acted, which is the case retries must cope with.
void FaultyBackend::LoseNextReply(Op op, base::Error err) {
  std::lock_guard lock(mu_);
  faults_.insert_or_assign(op, Fault{std::move(err), true});
}

// Unlike the one-shot faults, the function is asked on every counted call until it is replaced; an
// empty function turns it off. It receives the operation and that operation's call number,
// starting at 1.
void FaultyBackend::InjectFaults(std::function<std::optional<base::Error>(Op, int)> fn) {
  std::lock_guard lock(mu_);
  inject_ = std::move(fn);
}

// The hook stays in place for all later pulls that succeed, until replaced; an empty function
// removes it. The append and snapshot hooks behave the same way.
void FaultyBackend::TamperPull(std::function<void(proto::LogPullResponse&)> fn) {
  std::lock_guard lock(mu_);
  tamper_pull_ = std::move(fn);
}

void FaultyBackend::TamperAppend(std::function<void(proto::LogAppendResponse&)> fn) {
  std::lock_guard lock(mu_);
  tamper_append_ = std::move(fn);
}

void FaultyBackend::TamperSnapshot(std::function<void(proto::SnapshotRequest&, base::Bytes&)> fn) {
  std::lock_guard lock(mu_);
  tamper_snapshot_ = std::move(fn);
}

int FaultyBackend::Calls(Op op) const {
  std::lock_guard lock(mu_);
  auto it = calls_.find(op);
  return it == calls_.end() ? 0 : it->second;
}

int FaultyBackend::TotalCalls() const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& [op, c] : calls_) n += c;
  return n;
}

// Counts the call and decides its fault in one locked step, so concurrent calls get distinct
// numbers and a one-shot fault hits exactly one of them.
std::optional<FaultyBackend::Fault> FaultyBackend::enter(Op op) {
  std::lock_guard lock(mu_);
  int n = ++calls_[op];
  if (inject_) {
    // The injected fault wins and strikes before the inner call. A one-shot fault armed for the
    // same operation is not used up and waits for a later call. The function runs with mu_ held,
    // so it must not call back into this wrapper.
    if (auto err = inject_(op, n)) return Fault{std::move(*err), false};
  }
  auto it = faults_.find(op);
  if (it == faults_.end()) return std::nullopt;
  Fault f = std::move(it->second);
  faults_.erase(it);
  return f;
}

// Runs `call` without holding mu_, so parallel requests really overlap in the inner server. R has
// to be a Result type, since a fault is returned through base::Fail.
template <typename R, typename F>
R FaultyBackend::forward(Op op, F&& call) {
  std::optional<Fault> fault = enter(op);
  if (fault && !fault->AfterInner) return base::Fail(fault->Err);
  R r = call();
  // Reached with a fault only if the reply is to be lost. The inner result is dropped whatever it
  // was, so an inner error is hidden by the injected one too.
  if (fault) return base::Fail(fault->Err);
  return r;
}

base::Result<HeadInfo> FaultyBackend::HeadObject(const base::Context& ctx, std::string_view id) {
  return forward<base::Result<HeadInfo>>(Op::HeadObject,
                                         [&] { return inner_->HeadObject(ctx, id); });
}

base::Result<proto::UploadResponse> FaultyBackend::UploadObject(const base::Context& ctx,
                                                                std::string_view id,
                                                                base::ByteView sealed) {
  return forward<base::Result<proto::UploadResponse>>(
      Op::UploadObject, [&] { return inner_->UploadObject(ctx, id, sealed); });
}

// Notes the size of each group before handing over to the base class's implementation. The group
// has no Op of its own: it is not counted, and no fault can be armed for it as a whole.
base::Result<std::vector<proto::UploadResponse>> FaultyBackend::UploadObjects(
    const base::Context& ctx, std::span<const SealedObject> objects) {
  {
    std::lock_guard lock(mu_);
    groups_.push_back(objects.size());
  }
  return Backend::UploadObjects(ctx, objects);
}

std::vector<size_t> FaultyBackend::UploadGroups() const {
  std::lock_guard lock(mu_);
  return groups_;
}

base::Result<HeadInfo> FaultyBackend::HeadFile(const base::Context& ctx, std::string_view id) {
  return forward<base::Result<HeadInfo>>(Op::HeadFile, [&] { return inner_->HeadFile(ctx, id); });
}

base::Result<proto::UploadResponse> FaultyBackend::UploadFile(const base::Context& ctx,
                                                              std::string_view id,
                                                              base::ByteView sealed) {
  return forward<base::Result<proto::UploadResponse>>(
      Op::UploadFile, [&] { return inner_->UploadFile(ctx, id, sealed); });
}

base::Result<proto::LogAppendResponse> FaultyBackend::AppendLog(
    const base::Context& ctx, const proto::LogAppendRequest& req) {
  auto r = forward<base::Result<proto::LogAppendResponse>>(
      Op::AppendLog, [&] { return inner_->AppendLog(ctx, req); });
  // Locked only after forward() has returned, because enter() takes mu_ itself. The hook therefore
  // runs under mu_ and must not call this wrapper. It changes just the reply: the records in the
  // inner log stay as they were appended.
  std::lock_guard lock(mu_);
  if (r && tamper_append_) tamper_append_(*r);
  return r;
}

base::Result<proto::LogPullResponse> FaultyBackend::PullLog(const base::Context& ctx,
                                                            uint64_t since) {
  auto r = forward<base::Result<proto::LogPullResponse>>(
      Op::PullLog, [&] { return inner_->PullLog(ctx, since); });
  std::lock_guard lock(mu_);
  // A failed pull is passed on untouched. The hook edits the reply's own records, so the server's
  // log stays intact and a later pull without the hook sees the real one.
  if (r && tamper_pull_) tamper_pull_(*r);
  return r;
}

base::Result<proto::SnapshotResponse> FaultyBackend::PutSnapshot(const base::Context& ctx,
                                                                 const proto::SnapshotRequest& meta,
                                                                 base::ByteView body) {
  return forward<base::Result<proto::SnapshotResponse>>(
      Op::PutSnapshot, [&] { return inner_->PutSnapshot(ctx, meta, body); });
}

base::Result<proto::SnapshotRequest> FaultyBackend::GetSnapshot(const base::Context& ctx,
                                                                const ByteSink& sink) {
  std::function<void(proto::SnapshotRequest&, base::Bytes&)> tamper;
  {
    std::lock_guard lock(mu_);
    // The hook is copied out so that it and the sink run without mu_, unlike the append and pull
    // hooks.
    tamper = tamper_snapshot_;
  }
  if (!tamper) {
    // Chunks go straight to the caller's sink, so with a lost reply the sink has already received
    // the body when the error comes back.
    return forward<base::Result<proto::SnapshotRequest>>(
        Op::GetSnapshot, [&] { return inner_->GetSnapshot(ctx, sink); });
  }
  // Buffer the download so the body can be rewritten before the caller sees it.
  base::Bytes body;
  // Here the sink gets nothing until the inner call has succeeded, so a failure or a lost reply
  // leaves it untouched.
  auto meta = forward<base::Result<proto::SnapshotRequest>>(Op::GetSnapshot, [&] {
    return inner_->GetSnapshot(ctx, [&](base::ByteView chunk) {
      body.insert(body.end(), chunk.begin(), chunk.end());
      return base::Ok();
    });
  });
  if (!meta) return meta;
  tamper(*meta, body);
  // The changed body is delivered in a single call, whatever its size, and the sink is called even
  // if the hook emptied it.
  VL_TRY(sink(body));
  return meta;
}

// --- MemStores ------------------------------------------------------------------------------

MemStores::MemStores() {
  head_ = ChainHead{changelog::GenesisHash(), 0};
  cursor_ = changelog::Cursor{0, changelog::GenesisHash()};
}

void MemStores::FailNext(StoreOp op, base::Error err) {
  std::lock_guard lock(mu_);
  faults_.insert_or_assign(std::move(op), std::move(err));
}

// Returns the armed error for `op` and disarms it, or Ok if there is none. Callers must already
// hold mu_, as this does not lock. They call it before touching any state, so an injected failure
// leaves the stores unchanged.
base::Status MemStores::take(StoreOp op) {
  auto it = faults_.find(op);
  if (it == faults_.end()) return base::Ok();
  base::Error err = std::move(it->second);
  faults_.erase(it);
  return base::Fail(std::move(err));
}

// An unknown uuid is a success with a default result, whose state is Unknown. The pending record
// is filled in only while the row is Pending; a committed row gives just its state, uuid and size.
base::Result<MessageLookup> MemStores::Lookup(const base::Context&, std::string_view uuid) {
  std::lock_guard lock(mu_);
  VL_TRY(take(StoreOp::Lookup));
  MessageLookup out;
  auto it = push_.find(uuid);
  if (it == push_.end()) return out;
  const PushRow& row = it->second;
  out.State = row.State;
  out.Stored = StoredMessage{std::string(uuid), row.Size};
  if (row.State == MessageState::Pending && row.Pending) out.PendingRecord = *row.Pending;
  return out;
}

// Creates the row or overwrites it, so marking again replaces the record. If "r2" is rebuilt as
// "r2b", only "r2b" can later confirm the message. A committed row goes back to Pending as well.
base::Status MemStores::MarkPending(const base::Context&, const StoredMessage& msg,
                                    const proto::RecordEnvelope& record) {
  std::lock_guard lock(mu_);
  VL_TRY(take(StoreOp::MarkPending));
  PushRow& row = push_[msg.UUID];
  row.State = MessageState::Pending;
  row.Size = msg.Size;
  row.RecordUUID = record.RecordUUID;
  row.Pending = record;
  return base::Ok();
}

base::Status MemStores::MarkCommitted(const base::Context&, std::string_view uuid, uint64_t seq) {
  std::lock_guard lock(mu_);
  VL_TRY(take(StoreOp::MarkCommitted));
  auto it = push_.find(uuid);
  // A uuid without a row is ignored and no row is created.
  if (it == push_.end()) return base::Ok();
  it->second.State = MessageState::Committed;
  it->second.Seq = seq;
  it->second.Pending.reset();
  return base::Ok();
}

// `landed` maps record uuids, not message uuids, to their seq, so the rows are scanned for a
// matching RecordUUID. Rows that are not Pending are skipped and keep the seq they have; landed
// records that match no row are ignored.
base::Status MemStores::ConfirmLanded(const base::Context&,
                                      const std::map<std::string, uint64_t>& landed) {
  std::lock_guard lock(mu_);
  VL_TRY(take(StoreOp::ConfirmLanded));
  for (auto& [uuid, row] : push_) {
    if (row.State != MessageState::Pending) continue;
    auto it = landed.find(row.RecordUUID);
    if (it == landed.end()) continue;
    row.State = MessageState::Committed;
    row.Seq = it->second;
    row.Pending.reset();
  }
  return base::Ok();
}

base::Result<ChainHead> MemStores::Head(const base::Context&) {
  std::lock_guard lock(mu_);
  VL_TRY(take(StoreOp::Head));
  return head_;
}

// Sets the head as given, with no check that seq grows; keeping the order is up to the caller. The
// cursor is separate and moves only through Apply() and LoadSnapshot().
base::Status MemStores::Advance(const base::Context&, base::ByteView hash, uint64_t seq) {
  std::lock_guard lock(mu_);
  VL_TRY(take(StoreOp::Advance));
  head_ = ChainHead{base::Bytes(hash.begin(), hash.end()), seq};
  return base::Ok();
}

base::Result<uint64_t> MemStores::HighestSeen(const base::Context&) {
  std::lock_guard lock(mu_);
  VL_TRY(take(StoreOp::HighestSeen));
  return seen_;
}

base::Status MemStores::NoteSeen(const base::Context&, uint64_t seq) {
  std::lock_guard lock(mu_);
  VL_TRY(take(StoreOp::NoteSeen));
  // The mark never goes down: after 7, noting 5 leaves 7.
  seen_ = std::max(seen_, seq);
  return base::Ok();
}

base::Result<changelog::Cursor> MemStores::Cursor(const base::Context&) {
  std::lock_guard lock(mu_);
  VL_TRY(take(StoreOp::Cursor));
  return cursor_;
}

// Replays pairings and revocations into the device table, then stores table, records and cursor
// together. Records of other operations are only kept in the applied list.
base::Status MemStores::Apply(const base::Context&, std::span<const changelog::Decoded> records,
                              const changelog::Cursor& cursor) {
  std::lock_guard lock(mu_);
  VL_TRY(take(StoreOp::Apply));
  // Counts calls that got past an injected fault, including those that then fail to decode a
  // record.
  ++apply_calls_;
  // All or nothing: work on a copy of the device table.
  auto devices = devices_;
  for (const auto& r : records) {
    // The local variable `devices` does not get in the way of the namespace here, because a name
    // before :: is looked up only among namespaces and types.
    if (r.Op == devices::kOpPaired) {
      auto p = VL_TRYF(devices::DecodePaired(r.Payload), "memstores: apply seq %d: %w", r.Seq);
      auto key = VL_TRYF(base::Base64Decode(p.PublicKey), "memstores: device pubkey: %w");
      // Pairing an id that exists replaces its key and clears an earlier revocation, so the order
      // of the records matters.
      devices[p.DeviceID] = Device{std::move(key), false};
    } else if (r.Op == devices::kOpRevoked) {
      auto p = VL_TRYF(devices::DecodeRevoked(r.Payload), "memstores: apply seq %d: %w", r.Seq);
      auto it = devices.find(p.DeviceID);
      // Revoked devices stay in the table with their key and are only left out by Devices().
      // Revoking an unknown id does nothing.
      if (it != devices.end()) it->second.Revoked = true;
    }
  }
  // Nothing below can return an error, so a record that fails to decode leaves the device table,
  // applied list and cursor as they were.
  devices_ = std::move(devices);
  applied_.insert(applied_.end(), records.begin(), records.end());
  cursor_ = cursor;
  return base::Ok();
}

// Writes the device table and applied records as JSON. Cursor and image are taken under one lock,
// so they describe the same point of the log. Push rows, chain head and highest seen seq are not
// part of it.
base::Result<StateImage> MemStores::SnapshotImage(const base::Context&) {
  std::lock_guard lock(mu_);
  VL_TRY(take(StoreOp::SnapshotImage));
  base::OrderedJson img;
  img["seq"] = cursor_.Seq;
  img["chain_hash"] = base::Base64Encode(cursor_.ChainHash);
  base::OrderedJson devs = base::OrderedJson::array();
  for (const auto& [id, d] : devices_) {
    // Revoked devices are included with their flag, so a store loaded from the image still knows
    // them as revoked.
    devs.push_back(
        {{"DeviceID", id}, {"PubKey", base::Base64Encode(d.Pub)}, {"Revoked", d.Revoked}});
  }
  img["devices"] = devs;
  base::OrderedJson recs = base::OrderedJson::array();
  for (const auto& r : applied_) {
    recs.push_back({{"Seq", r.Seq},
                    {"RecordUUID", r.RecordUUID},
                    {"Op", r.Op},
                    {"Payload", base::Base64Encode(r.Payload)}});
  }
  img["records"] = recs;
  return StateImage{base::ToBytes(base::EncodeJSON(img)), cursor_};
}

// Replaces devices, applied records and cursor with those of an image from SnapshotImage(). The
// cursor comes from the arguments; the "seq" and "chain_hash" inside the image are not read. Push
// rows, chain head and highest seen seq stay as they are.
base::Status MemStores::LoadSnapshot(const base::Context&, base::ByteView image, uint64_t seq,
                                     base::ByteView chain_hash) {
  std::lock_guard lock(mu_);
  VL_TRY(take(StoreOp::LoadSnapshot));
  auto j = VL_TRYF(base::ParseJSON(base::AsText(image)), "memstores: decode snapshot image: %w");
  std::map<std::string, Device> devices;
  std::vector<changelog::Decoded> applied;
  // is_object() has to come first, as the key lookups make sense only on an object. A missing list
  // fails the is_array() test and is reported like one of the wrong type.
  if (!j.is_object() || !j["devices"].is_array() || !j["records"].is_array()) {
    return base::Fail(base::Error::New("memstores: malformed snapshot image"));
  }
  for (const auto& d : j["devices"]) {
    auto pub = VL_TRY(base::Base64Decode(d.value("PubKey", "")));
    devices[d.value("DeviceID", "")] = Device{std::move(pub), d.value("Revoked", false)};
  }
  for (const auto& r : j["records"]) {
    auto payload = VL_TRY(base::Base64Decode(r.value("Payload", "")));
    applied.push_back(changelog::Decoded{r.value("Seq", uint64_t{0}), r.value("RecordUUID", ""),
                                         r.value("Op", ""), std::move(payload)});
  }
  // Everything is decoded into locals before this point, so a bad image leaves the old state in
  // place. Devices added by SeedDevice() are lost here unless the image holds them.
  devices_ = std::move(devices);
  applied_ = std::move(applied);
  cursor_ = changelog::Cursor{seq, base::Bytes(chain_hash.begin(), chain_hash.end())};
  return base::Ok();
}

base::Result<std::vector<crypto::DeviceKey>> MemStores::Devices(const base::Context&) {
  std::lock_guard lock(mu_);
  VL_TRY(take(StoreOp::Devices));
  std::vector<crypto::DeviceKey> out;
  for (const auto& [id, d] : devices_) {
    if (!d.Revoked) out.push_back(crypto::DeviceKey{id, d.Pub});
  }
  return out;
}

// Puts a device in the table directly, without a log record: the applied list and cursor do not
// change. An existing entry is overwritten and is no longer revoked.
void MemStores::SeedDevice(std::string id, base::Bytes pub) {
  std::lock_guard lock(mu_);
  devices_[std::move(id)] = Device{std::move(pub), false};
}

// Reads a row without going through take(), so a test can look at the state without using up an
// armed fault. Applied() and ApplyCalls() do the same.
std::optional<MemStores::PushRow> MemStores::Push(std::string_view uuid) const {
  std::lock_guard lock(mu_);
  auto it = push_.find(uuid);
  if (it == push_.end()) return std::nullopt;
  return it->second;
}

std::vector<changelog::Decoded> MemStores::Applied() const {
  std::lock_guard lock(mu_);
  return applied_;
}

int MemStores::ApplyCalls() const {
  std::lock_guard lock(mu_);
  return apply_calls_;
}

// --- FaultyStores ---------------------------------------------------------------------------

void FaultyStores::FailNext(StoreOp op, base::Error err) {
  std::lock_guard lock(mu_);
  faults_.insert_or_assign(std::move(op), std::move(err));
}

// Takes the lock itself, unlike the MemStores version, and releases it before the forwarding
// method calls the inner store. In the methods below a fault returns before that call, so the
// inner store never sees the request.
base::Status FaultyStores::take(StoreOp op) {
  std::lock_guard lock(mu_);
  auto it = faults_.find(op);
  if (it == faults_.end()) return base::Ok();
  base::Error err = std::move(it->second);
  faults_.erase(it);
  return base::Fail(std::move(err));
}

base::Result<MessageLookup> FaultyStores::Lookup(const base::Context& ctx, std::string_view uuid) {
  VL_TRY(take(StoreOp::Lookup));
  return m_->Lookup(ctx, uuid);
}

base::Status FaultyStores::MarkPending(const base::Context& ctx, const StoredMessage& msg,
                                       const proto::RecordEnvelope& record) {
  VL_TRY(take(StoreOp::MarkPending));
  return m_->MarkPending(ctx, msg, record);
}

base::Status FaultyStores::MarkPendingMany(const base::Context& ctx,
                                           std::span<const PendingPush> pushes) {
  // The batch has its own fault key: a fault armed here for MarkPending does not fire for a batch,
  // nor the other way round.
  VL_TRY(take(StoreOp::MarkPendingMany));
  return m_->MarkPendingMany(ctx, pushes);
}

base::Status FaultyStores::MarkCommitted(const base::Context& ctx, std::string_view uuid,
                                         uint64_t seq) {
  VL_TRY(take(StoreOp::MarkCommitted));
  return m_->MarkCommitted(ctx, uuid, seq);
}

base::Status FaultyStores::ConfirmLanded(const base::Context& ctx,
                                         const std::map<std::string, uint64_t>& landed) {
  VL_TRY(take(StoreOp::ConfirmLanded));
  return m_->ConfirmLanded(ctx, landed);
}

// The chain calls, from here to NoteSeen(), go to c_, while cursor, apply and snapshot calls go to
// s_. These may be different objects, but they share one fault table.
base::Result<ChainHead> FaultyStores::Head(const base::Context& ctx) {
  VL_TRY(take(StoreOp::Head));
  return c_->Head(ctx);
}

base::Status FaultyStores::Advance(const base::Context& ctx, base::ByteView hash, uint64_t seq) {
  VL_TRY(take(StoreOp::Advance));
  return c_->Advance(ctx, hash, seq);
}

base::Result<uint64_t> FaultyStores::HighestSeen(const base::Context& ctx) {
  VL_TRY(take(StoreOp::HighestSeen));
  return c_->HighestSeen(ctx);
}

base::Status FaultyStores::NoteSeen(const base::Context& ctx, uint64_t seq) {
  VL_TRY(take(StoreOp::NoteSeen));
  return c_->NoteSeen(ctx, seq);
}

base::Result<changelog::Cursor> FaultyStores::Cursor(const base::Context& ctx) {
  VL_TRY(take(StoreOp::Cursor));
  return s_->Cursor(ctx);
}

base::Status FaultyStores::Apply(const base::Context& ctx,
                                 std::span<const changelog::Decoded> records,
                                 const changelog::Cursor& cursor) {
  VL_TRY(take(StoreOp::Apply));
  return s_->Apply(ctx, records, cursor);
}

base::Result<StateImage> FaultyStores::SnapshotImage(const base::Context& ctx) {
  VL_TRY(take(StoreOp::SnapshotImage));
  return s_->SnapshotImage(ctx);
}

base::Status FaultyStores::LoadSnapshot(const base::Context& ctx, base::ByteView image,
                                        uint64_t seq, base::ByteView chain_hash) {
  VL_TRY(take(StoreOp::LoadSnapshot));
  return s_->LoadSnapshot(ctx, image, seq, chain_hash);
}

// Devices come from d_, separate from the store that applies records, so the keys returned need
// not follow what Apply() wrote to s_.
base::Result<std::vector<crypto::DeviceKey>> FaultyStores::Devices(const base::Context& ctx) {
  VL_TRY(take(StoreOp::Devices));
  return d_->Devices(ctx);
}

}  // namespace vellumark::sync
