// Moving messages, the recycle bin, purge and account erasure.
//
// Everything here is a record of the change log. Purges append their records before
// any object is deleted: a deletion that fails (or never happens) leaves an object
// nothing refers to, never a record that refers to a missing object. Many ids go to the
// server in batches, one append per batch, and their objects are deleted several at a
// time.
#include "desktop/internal/app/bin.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <mutex>
#include <thread>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "desktop/internal/changelog/payloads.h"

namespace vellumark::app {

namespace {

// Progress of object deletions is reported after this many.
constexpr int64_t kDeleteReportEvery = 50;
// Objects deleted by one request at most.
constexpr size_t kDeleteChunk = 1024;

std::string MessagePayload(std::string_view id, std::string_view rule_id = {},
                           int64_t binned_at = 0) {
  changelog::MsgDeletedPayload p;
  p.MsgUUID = std::string(id);
  p.RuleID = std::string(rule_id);
  if (!rule_id.empty()) p.BinnedAt = binned_at;
  return changelog::Encode(p);
}

// Appends one record of `op` per id, `batch` records per server call, in the ids'
// order. A batch refused because the chain head was stale is tried once more after a
// pull. Stops at the first failure; `*done` counts the ids appended, and `appended` is
// told after every batch.
base::Status AppendEach(const base::Context& ctx, sync::Engine& engine, std::string_view op,
                        std::span<const std::string> ids, int batch,
                        const std::function<std::string(const std::string&)>& payload,
                        const std::function<void(int64_t)>& appended, int64_t* done) {
  size_t per = static_cast<size_t>(std::clamp<int>(batch, 1, sync::kMaxAppendBatch));
  std::vector<sync::RecordInput> records;
  for (size_t at = 0; at < ids.size(); at += per) {
    VL_TRY(ctx.Err());
    size_t end = std::min(ids.size(), at + per);
    records.clear();
    for (size_t i = at; i < end; ++i) {
      records.push_back(sync::RecordInput{std::string(op), base::ToBytes(payload(ids[i]))});
    }
    auto seqs = engine.AppendRecords(ctx, records);
    if (!seqs && base::Is(seqs.error(), sync::ErrChainConflict)) {
      if (engine.PullAndApply(ctx)) seqs = engine.AppendRecords(ctx, records);
    }
    if (!seqs) return base::Fail(seqs.error());
    *done += static_cast<int64_t>(end - at);
    if (appended) appended(*done);
  }
  return base::Ok();
}

}  // namespace

base::Status Bin::MoveMessage(const base::Context& ctx, std::string_view message,
                              std::string_view folder) {
  if (message.empty()) return base::Fail(base::Error::New("app: message uuid is required"));
  changelog::MsgMovedPayload p;
  p.MsgUUID = std::string(message);
  p.FolderUUID = std::string(folder);
  std::string payload = changelog::Encode(p);
  auto seq = cfg_.Engine->AppendRecord(ctx, changelog::op::kMsgMoved, base::AsBytes(payload));
  if (!seq) return base::Fail(base::Errorf("app: record move: %w", seq.error()));
  return base::Ok();
}

base::Status Bin::DeleteMessage(const base::Context& ctx, std::string_view message) {
  auto state = VL_TRYF(cfg_.Store->MessageState(ctx, message), "app: message state: %w");
  if (!state.Exists || state.Deleted) return base::Ok();
  return appendMessageOp(ctx, changelog::op::kMsgDeleted, message, "record deletion");
}

base::Status Bin::RestoreMessage(const base::Context& ctx, std::string_view message) {
  auto state = VL_TRYF(cfg_.Store->MessageState(ctx, message), "app: message state: %w");
  if (!state.Exists) return base::Fail(ErrPermanentlyDeleted);
  if (!state.Deleted) return base::Ok();
  return appendMessageOp(ctx, changelog::op::kMsgRestored, message, "record restore");
}

base::Status Bin::PurgeMessage(const base::Context& ctx, std::string_view message,
                               const PurgeOptions& options) {
  auto state = VL_TRYF(cfg_.Store->MessageState(ctx, message), "app: message state: %w");
  if (!state.Exists) return base::Ok();
  if (!state.Deleted) return base::Fail(ErrNotInBin);
  std::string id(message);
  return PurgeMessages(ctx, std::span<const std::string>(&id, 1), options);
}

// Appends one record for a message, then pulls (a failed pull is passed over).
base::Status Bin::appendMessageOp(const base::Context& ctx, std::string_view op,
                                  std::string_view message, std::string_view what) {
  changelog::MsgDeletedPayload p;
  p.MsgUUID = std::string(message);
  // The bin shows when the user deleted it (a rule's binning carries its binned_at).
  if (op == changelog::op::kMsgDeleted) p.DeletedAt = static_cast<int64_t>(std::time(nullptr));
  std::string payload = changelog::Encode(p);
  auto seq = cfg_.Engine->AppendRecord(ctx, op, base::AsBytes(payload));
  if (!seq) return base::Fail(base::Errorf("app: %s: %w", what, seq.error()));
  (void)cfg_.Engine->PullAndApply(ctx);
  return base::Ok();
}

base::Status Bin::BinMessages(const base::Context& ctx, std::span<const std::string> ids,
                              std::string_view rule_id, int64_t binned_at, int64_t* recorded) {
  int64_t done = 0;
  auto appended = AppendEach(
      ctx, *cfg_.Engine, changelog::op::kMsgDeleted, ids, kPurgeBatch,
      [&](const std::string& id) { return MessagePayload(id, rule_id, binned_at); }, nullptr,
      &done);
  if (recorded != nullptr) *recorded = done;
  if (done > 0) (void)cfg_.Engine->PullAndApply(ctx);
  if (!appended) return base::Fail(base::Errorf("app: record deletions: %w", appended.error()));
  return base::Ok();
}

base::Status Bin::PurgeMessages(const base::Context& ctx, std::span<const std::string> ids,
                                const PurgeOptions& options, PurgeResult* result) {
  PurgeResult local;
  PurgeResult& out = result != nullptr ? *result : local;
  out = PurgeResult{};
  const int64_t total = static_cast<int64_t>(ids.size());
  if (total == 0) return base::Ok();

  if (options.Progress) options.Progress(false, 0, total);

  // 1. The records, batch by batch; the ids of the batches that landed are final.
  auto appended = AppendEach(
      ctx, *cfg_.Engine, changelog::op::kMsgPurged, ids, options.Batch,
      [](const std::string& id) { return MessagePayload(id); },
      [&](int64_t done) {
        if (options.Progress) options.Progress(false, done, total);
      },
      &out.Recorded);

  // 2. One pull for all of them.
  if (out.Recorded > 0) {
    if (auto pulled = cfg_.Engine->PullAndApply(ctx); !pulled) {
      out.PullError = base::Errorf("app: apply purges: %w", pulled.error());
    }
  }

  // 3. The objects of the recorded ids: chunks of them in few requests, several
  // chunks at a time. A chunk whose deletion fails is gone through one by one, so that
  // each failure is told apart.
  if (cfg_.Remover != nullptr && out.Recorded > 0) {
    std::span<const std::string> recorded = ids.first(static_cast<size_t>(out.Recorded));
    const size_t deleters = static_cast<size_t>(std::max(options.Deleters, 1));
    const size_t chunk =
        std::clamp<size_t>((recorded.size() + deleters - 1) / deleters, 1, kDeleteChunk);
    std::atomic<size_t> next{0};
    std::mutex mu;  // guards the counts and serialises the callbacks
    int64_t handled = 0;
    auto settle = [&](const std::string& id, const base::Status& deleted) {
      if (deleted) {
        ++out.ObjectsDeleted;
        return;
      }
      ++out.ObjectsFailed;
      if (options.DeleteFailed) {
        options.DeleteFailed(id, deleted.error());
      } else {
        base::Logf("app: purge message %s: object delete failed (server will reclaim it): %v", id,
                   deleted.error());
      }
    };
    auto work = [&] {
      for (;;) {
        size_t at = next.fetch_add(chunk);
        if (at >= recorded.size() || !ctx.Err()) return;
        auto part = recorded.subspan(at, std::min(chunk, recorded.size() - at));
        std::vector<base::Status> each;
        if (part.size() > 1 && cfg_.Remover->DeleteObjects(ctx, part)) {
          each.assign(part.size(), base::Ok());
        } else {
          for (const auto& id : part) each.push_back(cfg_.Remover->DeleteObject(ctx, id));
        }
        std::lock_guard lock(mu);
        for (size_t k = 0; k < part.size(); ++k) settle(part[k], each[k]);
        int64_t before = handled;
        handled += static_cast<int64_t>(part.size());
        if (options.Progress && (handled / kDeleteReportEvery != before / kDeleteReportEvery ||
                                 handled == static_cast<int64_t>(recorded.size()))) {
          options.Progress(true, handled, total);
        }
      }
    };
    size_t threads = std::min(deleters, (recorded.size() + chunk - 1) / chunk);
    std::vector<std::thread> pool;
    pool.reserve(threads - 1);
    for (size_t t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
    for (auto& t : pool) t.join();
  }

  if (!appended) return base::Fail(base::Errorf("app: record purges: %w", appended.error()));
  return base::Ok();
}

base::Status Bin::EraseAccount(const base::Context& ctx, std::string_view account,
                               PurgeOptions options) {
  std::vector<std::string> ids = VL_TRYF(cfg_.Store->AccountMessageUUIDs(ctx, account),
                                         "app: list messages of account %s: %w", account);
  if (ids.empty()) return base::Ok();
  std::string acct(account);
  if (!options.Progress) {
    options.Progress = [this, acct](bool deleting, int64_t done, int64_t total) {
      report(SyncProgress{acct, "", done, total, deleting ? "deleting" : "recording"});
    };
  }
  if (!options.DeleteFailed) {
    options.DeleteFailed = [acct](const std::string& id, const base::Error& err) {
      base::Logf("app: erase account %s: object delete %s failed (reclaim later): %v", acct, id,
                 err);
    };
  }
  PurgeResult res;
  VL_TRY(PurgeMessages(ctx, ids, options, &res));
  if (res.PullError) return base::Fail(*res.PullError);
  return base::Ok();
}

}  // namespace vellumark::app
