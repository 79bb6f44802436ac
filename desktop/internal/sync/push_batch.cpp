// Batched pushes and appends: many objects or records announced by one append.
#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "base/format.h"
#include "desktop/internal/changelog/changelog.h"
#include "desktop/internal/sync/engine.h"

namespace vellumark::sync {

namespace {

base::Error ChainConflictf(std::string_view fmt_rest, std::initializer_list<base::FormatArg> args) {
  return base::Error::Wrapped(
      std::string(ErrChainConflict.text) + ": " + base::VFormat(fmt_rest, args),
      base::Error::From(ErrChainConflict));
}

// Objects from this size on are looked for on the server before they are uploaded.
constexpr size_t kAskBeforeUploadBytes = 256 * 1024;
// Small objects uploaded in one request: at most this many, of at most this many bytes
// together (well within what the server takes in one request).
constexpr size_t kUploadGroupObjects = 64;
constexpr size_t kUploadGroupBytes = 2 << 20;
static_assert(kUploadGroupObjects <= proto::kMaxBatchObjects);
static_assert(kUploadGroupBytes + kUploadGroupObjects * 1024 <= proto::kMaxBatchUploadBody);
// Objects uploaded ahead of their push that are remembered at most.
constexpr size_t kMaxAhead = 2 * kMaxAppendBatch;

}  // namespace

base::Result<std::vector<PushResult>> Engine::PushMessages(const base::Context& ctx,
                                                           std::span<const Message> msgs) {
  return pushBatch(ctx, kMessageKind, msgs);
}

base::Status Engine::UploadAhead(const base::Context& ctx, std::span<const Message> msgs) {
  if (cfg_.Messages == nullptr) {
    return base::Fail(base::Error::New("sync: engine has no push-state store"));
  }
  std::vector<std::string> uuids;
  std::vector<size_t> index;
  {
    std::set<std::string_view> seen;
    std::lock_guard lock(ahead_mu_);
    for (size_t i = 0; i < msgs.size(); ++i) {
      if (msgs[i].UUID.empty() || ahead_.contains(msgs[i].UUID)) continue;
      if (!seen.insert(msgs[i].UUID).second) continue;
      uuids.push_back(msgs[i].UUID);
      index.push_back(i);
    }
  }
  if (uuids.empty()) return base::Ok();
  std::vector<MessageLookup> looks =
      VL_TRYF(cfg_.Messages->LookupMany(ctx, uuids), "sync: state lookup: %w");
  if (looks.size() != uuids.size()) {
    return base::Fail(
        base::Errorf("sync: state lookup: %d answers for %d objects", looks.size(), uuids.size()));
  }
  std::vector<size_t> which;
  for (size_t k = 0; k < looks.size(); ++k) {
    const MessageLookup& look = looks[k];
    bool known = look.State == MessageState::Committed ||
                 (look.State == MessageState::Pending && !look.PendingRecord.RecordUUID.empty());
    if (!known) which.push_back(index[k]);
  }
  std::vector<int64_t> sizes(msgs.size());
  auto uploaded = uploadAll(ctx, kMessageKind, msgs, which, sizes);
  std::lock_guard lock(ahead_mu_);
  // Objects uploaded ahead whose push never came (a failed batch) are forgotten now
  // and then; their push uploads them again.
  if (ahead_.size() + which.size() > kMaxAhead) ahead_.clear();
  // After a failure, those that did get a durable size are kept all the same (a sealed
  // object is never empty).
  for (size_t i : which) {
    if (sizes[i] > 0) ahead_[msgs[i].UUID] = sizes[i];
  }
  return uploaded;
}

// Seals and uploads the objects `which` of `msgs` on up to upload_threads_ threads;
// `sizes` receives each one's durable size. Small objects go in groups, one request
// (and one durable commit on the server) per group; a large one is looked for on the
// server first (HEAD) and uploaded alone. The first failure stops the others at their
// next group.
base::Status Engine::uploadAll(const base::Context& ctx, const Kind& kind,
                               std::span<const Message> msgs, const std::vector<size_t>& which,
                               std::vector<int64_t>& sizes) {
  if (which.empty()) return base::Ok();
  // Groups of indices into `which`: [begin, end).
  std::vector<std::pair<size_t, size_t>> groups;
  const bool batched = kind.Upload == &Backend::UploadObject;
  for (size_t k = 0; k < which.size();) {
    size_t end = k + 1;
    size_t bytes = msgs[which[k]].Raw.size();
    if (batched && bytes < kAskBeforeUploadBytes) {
      while (end < which.size() && end - k < kUploadGroupObjects) {
        size_t next = msgs[which[end]].Raw.size();
        if (next >= kAskBeforeUploadBytes || bytes + next > kUploadGroupBytes) break;
        bytes += next;
        ++end;
      }
    }
    groups.emplace_back(k, end);
    k = end;
  }
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex err_mu;
  std::optional<base::Error> first_err;
  auto fail = [&](base::Error e) {
    std::lock_guard lock(err_mu);
    if (!first_err) first_err = std::move(e);
    failed = true;
  };
  auto one = [&](const Message& msg) -> base::Result<int64_t> {
    auto sealed = VL_TRYF(cipher_.Seal(kind.Seal, msg.UUID, msg.Raw), "sync: seal object: %w");
    // A small object is uploaded without asking first: the server keeps the copy it
    // may already hold and says so, and the question would cost as much as the upload.
    if (sealed.size() >= kAskBeforeUploadBytes) {
      HeadInfo present = VL_TRYF((cfg_.Server->*kind.Head)(ctx, msg.UUID), "sync: head object: %w");
      if (present.Present) return present.Size;
    }
    auto up =
        VL_TRYF((cfg_.Server->*kind.Upload)(ctx, msg.UUID, sealed), "sync: upload object: %w");
    return up.Size;
  };
  auto group = [&](size_t begin, size_t end) -> base::Status {
    std::vector<base::Bytes> sealed;
    sealed.reserve(end - begin);
    std::vector<Backend::SealedObject> objects;
    objects.reserve(end - begin);
    for (size_t k = begin; k < end; ++k) {
      const Message& msg = msgs[which[k]];
      sealed.push_back(
          VL_TRYF(cipher_.Seal(kind.Seal, msg.UUID, msg.Raw), "sync: seal object: %w"));
      objects.push_back({msg.UUID, sealed.back()});
    }
    auto up = VL_TRYF(cfg_.Server->UploadObjects(ctx, objects), "sync: upload object: %w");
    if (up.size() != objects.size()) {
      return base::Fail(base::Errorf("sync: upload object: %d replies for %d objects", up.size(),
                                     objects.size()));
    }
    for (size_t k = begin; k < end; ++k) sizes[which[k]] = up[k - begin].Size;
    return base::Ok();
  };
  auto work = [&] {
    while (!failed) {
      size_t g = next.fetch_add(1);
      if (g >= groups.size()) return;
      auto [begin, end] = groups[g];
      if (end - begin == 1) {
        auto size = one(msgs[which[begin]]);
        if (!size) return fail(size.error());
        sizes[which[begin]] = *size;
      } else if (auto st = group(begin, end); !st) {
        return fail(st.error());
      }
    }
  };
  uploaders_.Run(std::min<int>(upload_threads_, static_cast<int>(groups.size())), work);
  if (first_err) return base::Fail(std::move(*first_err));
  return base::Ok();
}

// A pending record that does not continue the chain head is rebuilt only when it cannot
// have landed: when the server's log ends at the head. Otherwise the caller pulls first;
// the pull marks committed whatever of this device's pending records it meets.
base::Status Engine::mayRebuild(const base::Context& ctx, const ChainHead& head) {
  auto page = VL_TRYF(cfg_.Server->PullLog(ctx, head.Seq), "sync: pull log: %w");
  if (page.HighWater < head.Seq) {
    return base::Fail(base::Error::Wrapped(
        base::Sprintf("%s: the server's log ends at seq %d, below this device's chain head %d",
                      ErrVerification.text, page.HighWater, head.Seq),
        base::Error::From(ErrVerification)));
  }
  if (!page.Records.empty() || page.HighWater > head.Seq) {
    return base::Fail(ChainConflictf(
        "log is ahead of head %d with records of this device pending (pull, then push again)",
        {head.Seq}));
  }
  return base::Ok();
}

// Appends `records` (built as a chain on `head`, Seq 0) in one call and returns their
// sequences; the chain head is NOT moved, nor the sequences noted as seen (Landed).
base::Result<std::vector<uint64_t>> Engine::appendChain(
    const base::Context& ctx, const ChainHead& head, std::vector<proto::RecordEnvelope>& records) {
  proto::LogAppendRequest req;
  req.Records = std::move(records);
  req.CheckHead = true;
  req.ExpectedPrevSeq = head.Seq;
  auto resp = cfg_.Server->AppendLog(ctx, req);
  records = std::move(req.Records);
  if (!resp) {
    if (ServerErrorCode(resp.error()) == "seq_mismatch") {
      return base::Fail(ChainConflictf("backend rejected stale append at head %d", {head.Seq}));
    }
    return base::Fail(base::Errorf("sync: append log: %w", resp.error()));
  }
  if (resp->AssignedSeq.size() != records.size()) {
    return base::Fail(base::Errorf("sync: expected %d assigned seqs, got %d", records.size(),
                                   resp->AssignedSeq.size()));
  }
  for (size_t i = 0; i < records.size(); ++i) {
    uint64_t want = head.Seq + 1 + i;
    if (resp->AssignedSeq[i] != want) {
      return base::Fail(
          ChainConflictf("assigned seq %d, expected %d", {resp->AssignedSeq[i], want}));
    }
  }
  return std::move(resp->AssignedSeq);
}

base::Result<std::vector<PushResult>> Engine::pushBatch(const base::Context& ctx, const Kind& kind,
                                                        std::span<const Message> msgs) {
  for (const auto& m : msgs) {
    if (m.UUID.empty()) return base::Fail(base::Error::New("sync: object UUID is required"));
    VL_TRY(CheckRecordPayload(m.MetadataPayload));
  }
  if (msgs.size() > kMaxAppendBatch) {
    return base::Fail(
        base::Errorf("sync: batch of %d objects exceeds %d", msgs.size(), kMaxAppendBatch));
  }
  if (cfg_.Messages == nullptr || cfg_.Chain == nullptr) {
    return base::Fail(base::Error::New("sync: engine has no push-state or chain-head store"));
  }
  std::vector<PushResult> out(msgs.size());
  if (msgs.empty()) return out;
  std::lock_guard lock(mu_);

  // Where each object stands.
  std::map<std::string_view, size_t> first;     // UUID -> index of its first occurrence
  std::vector<std::pair<size_t, size_t>> dups;  // (index, index of the first occurrence)
  std::vector<size_t> fresh;
  std::vector<std::pair<size_t, MessageLookup>> pending;
  std::vector<size_t> unique;
  for (size_t i = 0; i < msgs.size(); ++i) {
    auto [it, inserted] = first.emplace(msgs[i].UUID, i);
    if (inserted) {
      unique.push_back(i);
    } else {
      dups.emplace_back(i, it->second);
    }
  }
  std::vector<std::string> uuids;
  uuids.reserve(unique.size());
  for (size_t i : unique) uuids.push_back(msgs[i].UUID);
  std::vector<MessageLookup> looks =
      VL_TRYF(cfg_.Messages->LookupMany(ctx, uuids), "sync: state lookup: %w");
  if (looks.size() != unique.size()) {
    return base::Fail(
        base::Errorf("sync: state lookup: %d answers for %d objects", looks.size(), unique.size()));
  }
  for (size_t k = 0; k < unique.size(); ++k) {
    size_t i = unique[k];
    MessageLookup look = std::move(looks[k]);
    if (look.State == MessageState::Committed) {
      out[i] = PushResult{.AlreadyPresent = true, .Size = look.Stored.Size};
    } else if (look.State == MessageState::Pending && !look.PendingRecord.RecordUUID.empty()) {
      look.Stored.UUID = msgs[i].UUID;
      pending.emplace_back(i, std::move(look));
    } else {
      fresh.push_back(i);
    }
  }

  std::vector<int64_t> sizes(msgs.size());
  std::vector<size_t> upload;
  {
    // What UploadAhead made durable is not uploaded again; whatever the lookup found,
    // the object's entry is used up by this push.
    std::lock_guard ahead(ahead_mu_);
    for (size_t i : fresh) {
      auto it = kind.Upload == &Backend::UploadObject ? ahead_.find(msgs[i].UUID) : ahead_.end();
      if (it != ahead_.end()) {
        sizes[i] = it->second;
      } else {
        upload.push_back(i);
      }
    }
    for (const std::string& u : uuids) {
      if (auto it = ahead_.find(u); it != ahead_.end()) ahead_.erase(it);
    }
  }
  VL_TRY(uploadAll(ctx, kind, msgs, upload, sizes));

  ChainHead head = VL_TRYF(cfg_.Chain->Head(ctx), "sync: chain head: %w");
  // The records to append, in chain order, with the input index each announces.
  std::vector<proto::RecordEnvelope> records;
  std::vector<size_t> owner;
  std::vector<PendingPush> to_mark;  // new or rebuilt pending rows
  base::Bytes hash = head.Hash;
  uint64_t seq = head.Seq;
  auto chain_on = [&](proto::RecordEnvelope r, size_t i) -> base::Status {
    r.Seq = seq + 1;
    hash = VL_TRYF(changelog::ChainHash(r), "sync: chain hash: %w");
    ++seq;
    r.Seq = 0;
    records.push_back(std::move(r));
    owner.push_back(i);
    return base::Ok();
  };

  // Pending records of an earlier attempt: one that is the head itself landed (only the
  // last bookkeeping step was lost); those that continue the head, one after the other,
  // are appended unchanged; the rest are rebuilt when that is safe.
  std::vector<std::pair<size_t, MessageLookup>> rest;
  if (!pending.empty()) {
    std::vector<bool> used(pending.size());
    if (head.Seq != 0) {
      for (size_t k = 0; k < pending.size(); ++k) {
        proto::RecordEnvelope at_head = pending[k].second.PendingRecord;
        at_head.Seq = head.Seq;
        auto h = changelog::ChainHash(at_head);
        if (h && crypto::ConstantTimeEqual(*h, head.Hash)) {
          auto& [i, look] = pending[k];
          VL_TRYF(cfg_.Messages->MarkCommitted(ctx, look.Stored.UUID, head.Seq),
                  "sync: mark committed: %w");
          out[i] = PushResult{.Resumed = true, .Seq = head.Seq, .Size = look.Stored.Size};
          used[k] = true;
        }
      }
    }
    for (bool grew = true; grew;) {
      grew = false;
      for (size_t k = 0; k < pending.size(); ++k) {
        if (used[k] || pending[k].second.PendingRecord.PrevHash != hash) continue;
        used[k] = true;
        grew = true;
        VL_TRY(chain_on(pending[k].second.PendingRecord, pending[k].first));
      }
    }
    for (size_t k = 0; k < pending.size(); ++k) {
      if (!used[k]) rest.push_back(std::move(pending[k]));
    }
    if (!rest.empty()) VL_TRY(mayRebuild(ctx, head));
  }
  for (auto& [i, look] : rest) {
    const auto& old = look.PendingRecord;
    auto payload = VL_TRYF(cipher_.Open(crypto::kKindLog, old.RecordUUID, old.PayloadCiphertext),
                           "sync: open pending record: %w");
    auto record = VL_TRYF(build(old.Op, hash, payload), "sync: build record: %w");
    to_mark.push_back(PendingPush{look.Stored, record});
    VL_TRY(chain_on(std::move(record), i));
  }
  for (size_t i : fresh) {
    auto record = VL_TRYF(build(kind.Op, hash, msgs[i].MetadataPayload), "sync: build record: %w");
    to_mark.push_back(PendingPush{StoredMessage{msgs[i].UUID, sizes[i]}, record});
    VL_TRY(chain_on(std::move(record), i));
  }

  if (!records.empty()) {
    VL_TRYF(cfg_.Messages->MarkPendingMany(ctx, to_mark), "sync: record pending: %w");
    // From here on a crash is resumed by the next push of these objects.
    auto seqs = VL_TRY(appendChain(ctx, head, records));
    // Committed before the head moves (or with it, in one transaction): a crash in
    // between leaves a stale head, which the next append reports as a conflict and a
    // pull repairs, never a pending record that has landed behind the head.
    std::map<std::string, uint64_t> landed;
    for (size_t k = 0; k < records.size(); ++k) landed[records[k].RecordUUID] = seqs[k];
    VL_TRY(cfg_.Chain->Landed(ctx, cfg_.Messages, landed, hash, seq));
    std::map<size_t, int64_t> rebuilt_sizes;
    for (const auto& [i, look] : pending) rebuilt_sizes[i] = look.Stored.Size;
    for (const auto& [i, look] : rest) rebuilt_sizes[i] = look.Stored.Size;
    for (size_t k = 0; k < records.size(); ++k) {
      size_t i = owner[k];
      auto it = rebuilt_sizes.find(i);
      bool resumed = it != rebuilt_sizes.end();
      out[i] =
          PushResult{.Resumed = resumed, .Seq = seqs[k], .Size = resumed ? it->second : sizes[i]};
    }
  }
  for (const auto& [i, j] : dups) out[i] = PushResult{.AlreadyPresent = true, .Size = out[j].Size};
  return out;
}

base::Result<std::vector<uint64_t>> Engine::AppendRecords(const base::Context& ctx,
                                                          std::span<const RecordInput> records) {
  for (const auto& r : records) {
    if (r.Op.empty()) {
      return base::Fail(base::Error::New("sync: AppendRecords requires a non-empty op"));
    }
    VL_TRY(CheckRecordPayload(r.Payload));
  }
  if (records.size() > kMaxAppendBatch) {
    return base::Fail(
        base::Errorf("sync: %d records exceed one append of %d", records.size(), kMaxAppendBatch));
  }
  if (records.empty()) return std::vector<uint64_t>{};
  if (cfg_.Chain == nullptr) {
    return base::Fail(base::Error::New("sync: engine has no chain-head store"));
  }
  std::lock_guard lock(mu_);
  ChainHead head = VL_TRYF(cfg_.Chain->Head(ctx), "sync: chain head: %w");
  std::vector<proto::RecordEnvelope> built;
  built.reserve(records.size());
  base::Bytes hash = head.Hash;
  for (size_t k = 0; k < records.size(); ++k) {
    auto r = VL_TRYF(build(records[k].Op, hash, records[k].Payload), "sync: build record: %w");
    r.Seq = head.Seq + 1 + k;
    hash = VL_TRYF(changelog::ChainHash(r), "sync: chain hash: %w");
    r.Seq = 0;
    built.push_back(std::move(r));
  }
  auto seqs = VL_TRY(appendChain(ctx, head, built));
  VL_TRY(cfg_.Chain->Landed(ctx, nullptr, {}, hash, seqs.back()));
  return seqs;
}

}  // namespace vellumark::sync
