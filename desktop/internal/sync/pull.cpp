// Pulling: the log after the apply cursor, page by page, verified in log order and
// applied one page at a time. The next page is fetched and its records checked one by
// one on helper threads while the current page is applied; the ordered pass of each page
// uses such a check only where it still holds.
#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/format.h"
#include "crypto/record.h"
#include "desktop/internal/changelog/changelog.h"
#include "desktop/internal/devices/devices.h"
#include "desktop/internal/sync/engine.h"

namespace vellumark::sync {
namespace {

// "<sentinel text>: <cause text>", keeping the sentinel's identity.
base::Error Verification(const base::Error& cause, std::string_view infix = "") {
  return base::Error::Wrapped(
      std::string(ErrVerification.text) + ": " + std::string(infix) + cause.Text(),
      base::Error::From(ErrVerification));
}

// One record checked on its own: a continuation of its own claimed predecessor and
// sequence, signed under `Key`, decrypted and hashed. It stands for the full check at the
// record's turn exactly when the record then continues the chain (sequence and previous
// hash) and its signer's trusted key is `Key`: the check is a pure function of those.
struct Checked {
  bool Ok = false;
  base::Bytes Key;
  changelog::Decoded Record;
  base::Bytes ChainHash;  // after the record
};

void CheckOne(const proto::RecordEnvelope& rec, const devices::TrustedMap& trusted,
              base::ByteView adk, Checked& out) {
  auto key = trusted.find(rec.CreatedDeviceID);
  if (key == trusted.end()) return;  // the ordered pass decides, and reports
  const crypto::DeviceKey signer[] = {{rec.CreatedDeviceID, key->second}};
  auto v = changelog::VerifyAndDecrypt(std::span(&rec, 1), rec.Seq, rec.PrevHash, signer, adk);
  if (!v || v->Records.size() != 1) return;  // likewise
  out.Ok = true;
  out.Key = key->second;
  out.Record = std::move(v->Records.front());
  out.ChainHash = std::move(v->ChainHash);
}

// Checks every record on up to `threads` threads, the calling one included, against the
// keys of `trusted`. Records left unchecked (`ctx` done, a signer not in `trusted`, any
// failure) have Ok false.
std::vector<Checked> CheckAll(const base::Context& ctx, std::span<const proto::RecordEnvelope> recs,
                              const devices::TrustedMap& trusted, base::ByteView adk, int threads) {
  std::vector<Checked> out(recs.size());
  if (recs.empty()) return out;
  const size_t chunk = std::clamp<size_t>(recs.size() / (static_cast<size_t>(threads) * 4), 1, 64);
  std::atomic<size_t> next{0};
  auto work = [&] {
    while (!ctx.Done()) {
      const size_t begin = next.fetch_add(chunk, std::memory_order_relaxed);
      if (begin >= recs.size()) return;
      const size_t end = std::min(recs.size(), begin + chunk);
      for (size_t i = begin; i < end; ++i) CheckOne(recs[i], trusted, adk, out[i]);
    }
  };
  const size_t chunks = (recs.size() + chunk - 1) / chunk;
  const size_t helpers = std::min(static_cast<size_t>(threads - 1), chunks - 1);
  std::vector<std::thread> pool;
  pool.reserve(helpers);
  for (size_t i = 0; i < helpers; ++i) {
    try {
      pool.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer helpers; the work is shared by those there are
    }
  }
  work();
  for (auto& t : pool) t.join();
  return out;
}

// A fetched page with the checks of its records (none when it was not checked).
struct Fetched {
  uint64_t Since = 0;
  base::Result<proto::LogPullResponse> Page;
  std::vector<Checked> Checks;
};

Fetched Fetch(const base::Context& ctx, Backend& server, uint64_t since,
              const devices::TrustedMap& trusted, base::ByteView adk, int threads) {
  Fetched f;
  f.Since = since;
  f.Page = server.PullLog(ctx, since);
  if (f.Page && !f.Page->Records.empty() && f.Page->Records.size() <= kMaxPullPage) {
    f.Checks = CheckAll(ctx, f.Page->Records, trusted, adk, threads);
  }
  return f;
}

// Runs one fetch on a helper thread. Destruction cancels and joins it, so nothing of a
// pull outlives the call.
class Ahead {
 public:
  Ahead() = default;
  ~Ahead() { Stop(); }
  Ahead(const Ahead&) = delete;
  Ahead& operator=(const Ahead&) = delete;

  void Start(const base::Context& parent, std::function<Fetched(const base::Context&)> fn) {
    Stop();
    ctx_.emplace(parent.WithCancel());
    started_ = true;
    try {
      // `fn` is copied, not moved: it must still be callable here if no thread starts.
      thread_ = std::thread([this, fn] { result_ = fn(*ctx_); });
    } catch (const std::system_error&) {
      result_ = fn(*ctx_);  // no thread to be had: fetch now
    }
  }
  bool Started() const { return started_; }
  // Waits for the fetch and hands over its result.
  Fetched Take() {
    if (thread_.joinable()) thread_.join();
    started_ = false;
    return std::move(result_);
  }
  void Stop() {
    if (thread_.joinable()) {
      ctx_->Cancel();
      thread_.join();
    }
    started_ = false;
  }

 private:
  std::optional<base::Context> ctx_;
  std::thread thread_;
  Fetched result_;
  bool started_ = false;
};

}  // namespace

base::Result<PullStats> Engine::PullAndApply(const base::Context& ctx) {
  return PullAndApply(ctx, nullptr);
}

std::string Engine::VerificationFailure() const {
  std::lock_guard lock(failure_mu_);
  return verification_failure_;
}

base::Result<PullStats> Engine::PullAndApply(const base::Context& ctx, PullStats* progress) {
  std::lock_guard lock(mu_);
  auto pulled = pullLocked(ctx, progress);
  // Only a verdict on the server's data changes what is reported: a network failure says
  // nothing about it either way.
  if (pulled || pulled.error().Is(ErrVerification)) {
    std::lock_guard failure(failure_mu_);
    verification_failure_ = pulled ? std::string() : pulled.error().Text();
  }
  return pulled;
}

base::Result<PullStats> Engine::pullLocked(const base::Context& ctx, PullStats* progress) {
  PullStats stats;
  stats.Cursor = VL_TRYF(cfg_.State->Cursor(ctx), "sync: load cursor: %w");
  if (progress != nullptr) *progress = stats;

  // The log may not end below anything this device was already given: its own records
  // (the chain head) or the highest sequence it ever saw. A server claiming so is
  // hiding or rolling back records, this device's own included.
  uint64_t given = stats.Cursor.Seq;
  const char* given_what = "the apply cursor";
  if (cfg_.Chain != nullptr) {
    ChainHead head = VL_TRYF(cfg_.Chain->Head(ctx), "sync: chain head: %w");
    uint64_t seen = VL_TRYF(cfg_.Chain->HighestSeen(ctx), "sync: highest seen seq: %w");
    if (head.Seq >= given) {
      given = head.Seq;
      given_what = "this device's chain head";
    }
    if (seen > given) {
      given = seen;
      given_what = "the highest seq this device was given";
    }
  }

  Ahead ahead;  // the page after the one being applied
  while (true) {
    auto devices = VL_TRYF(cfg_.Devices->Devices(ctx), "sync: load devices: %w");
    devices::TrustedMap trusted;
    for (auto& d : devices) {
      if (!d.DeviceID.empty() && d.Pub.size() == 32) trusted[d.DeviceID] = std::move(d.Pub);
    }
    const uint64_t since = stats.Cursor.Seq;
    // The first page is fetched here; later ones were fetched ahead (always after the
    // cursor, which moves only with an applied page).
    Fetched f;
    bool fetched = false;
    if (ahead.Started()) {
      f = ahead.Take();
      fetched = f.Since == since;
    }
    if (!fetched) f = Fetch(ctx, *cfg_.Server, since, trusted, cfg_.ADK, verify_threads_);
    auto page = VL_TRYF(std::move(f.Page), "sync: pull log: %w");
    if (page.Records.size() > kMaxPullPage) {
      return base::Fail(
          base::Errorf("sync: oversized pull page (%d > %d)", page.Records.size(), kMaxPullPage));
    }
    if (page.HighWater < since || page.HighWater < given) {
      const bool cursor = since > given;
      return base::Fail(Verification(
          base::Errorf("the server's log ends at seq %d, below %s (%d)", page.HighWater,
                       cursor ? "the apply cursor" : given_what, cursor ? since : given)));
    }
    VL_TRY(noteSeen(ctx, page.HighWater));
    // A record that does not even decode is corrupt or forged, not a network failure.
    if (page.Undecodable) {
      return base::Fail(Verification(
          base::Errorf("record %d: %s", page.Undecodable->Seq, page.Undecodable->Cause)));
    }
    if (page.Records.empty()) {
      if (page.HighWater > since) {
        return base::Fail(base::Errorf("sync: server withheld records (high-water %d > cursor %d)",
                                       page.HighWater, since));
      }
      // The database is current. A chain head behind it (a bootstrap whose head update
      // failed) would make every append stale with nothing left to pull: catch it up.
      if (cfg_.Chain != nullptr && since != 0) {
        ChainHead head = VL_TRYF(cfg_.Chain->Head(ctx), "sync: chain head: %w");
        if (head.Seq < since) {
          VL_TRYF(cfg_.Chain->Advance(ctx, stats.Cursor.ChainHash, since),
                  "sync: sync chain head: %w");
        }
      }
      break;
    }

    // The ordered pass: every record in turn continues the chain and is signed by a device
    // trusted at that point, which device records of the page change as they go.
    std::vector<crypto::DeviceKey> keys;
    std::vector<changelog::Decoded> decoded;
    decoded.reserve(page.Records.size());
    std::map<std::string, uint64_t> landed;
    changelog::Cursor at = stats.Cursor;
    bool keys_stale = true;
    for (size_t i = 0; i < page.Records.size(); ++i) {
      const proto::RecordEnvelope& rec = page.Records[i];
      if (i % 256 == 0) {
        if (auto live = ctx.Err(); !live) {
          return base::Fail(base::Errorf("sync: pull: %w", live.error()));
        }
      }
      changelog::Decoded d;
      base::Bytes hash;
      Checked* c = i < f.Checks.size() ? &f.Checks[i] : nullptr;
      auto signer = trusted.find(rec.CreatedDeviceID);
      if (c != nullptr && c->Ok && rec.Seq == at.Seq + 1 &&
          crypto::ConstantTimeEqual(rec.PrevHash, at.ChainHash) && signer != trusted.end() &&
          signer->second == c->Key) {
        d = std::move(c->Record);
        hash = std::move(c->ChainHash);
      } else {
        if (keys_stale) {
          keys.clear();
          for (const auto& [id, pub] : trusted) keys.push_back(crypto::DeviceKey{id, pub});
          keys_stale = false;
        }
        auto v = changelog::VerifyAndDecrypt(std::span(&rec, 1), at.Seq + 1, at.ChainHash, keys,
                                             cfg_.ADK);
        if (!v) return base::Fail(Verification(v.error()));
        d = std::move(v->Records.front());
        hash = std::move(v->ChainHash);
      }
      if (d.Op == devices::kOpPaired || d.Op == devices::kOpRevoked) {
        auto st = devices::UpdateTrusted(trusted, d.Op, d.Payload);
        if (!st) return base::Fail(Verification(st.error(), "apply device trust: "));
        keys_stale = true;
      }
      at.Seq = d.Seq;
      at.ChainHash = std::move(hash);
      landed.emplace(d.RecordUUID, d.Seq);
      decoded.push_back(std::move(d));
    }

    // Fetch and check the next page while this one is applied. Its checks assume the
    // trust as it stands after this page; the ordered pass of its turn tests each
    // assumption against the devices the state store then lists.
    if (at.Seq < page.HighWater) {
      ahead.Start(ctx, [this, next = at.Seq, trusted](const base::Context& c) {
        return Fetch(c, *cfg_.Server, next, trusted, cfg_.ADK, verify_threads_);
      });
    }

    if (cfg_.Messages != nullptr) {
      VL_TRYF(cfg_.Messages->ConfirmLanded(ctx, landed), "sync: confirm landed: %w");
    }
    VL_TRYF(cfg_.State->Apply(ctx, decoded, at), "sync: apply records: %w");
    VL_TRY(noteSeen(ctx, at.Seq));
    stats.Applied += static_cast<int64_t>(decoded.size());
    stats.Cursor = at;
    if (progress != nullptr) *progress = stats;
    if (cfg_.Chain != nullptr) {
      ChainHead head = VL_TRYF(cfg_.Chain->Head(ctx), "sync: chain head: %w");
      if (head.Seq < at.Seq) {
        VL_TRYF(cfg_.Chain->Advance(ctx, at.ChainHash, at.Seq), "sync: sync chain head: %w");
      }
    }
    if (at.Seq >= page.HighWater) break;
  }
  return stats;
}

}  // namespace vellumark::sync
