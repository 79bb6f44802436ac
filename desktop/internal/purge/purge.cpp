/*
 * Turns archived-message rows into a purge plan. Purger::Plan takes one cutoff from its clock and
 * age setting, passes it to the source and then to MakePlan, so the query and the eligibility
 * check agree even when the clock moves on between them. MakePlan sets aside what may not move and
 * totals the rest. EffectiveDays and CutoffFor work from whole days without a Purger.
 */
#include "desktop/internal/purge/purge.h"

#include <algorithm>
#include <utility>

#include "base/format.h"
#include "desktop/internal/statedb/db.h"

namespace vellumark::purge {

namespace {

class DBSource final : public CandidateSource {
 public:
  explicit DBSource(statedb::DB* db) : db_(db) {}

  base::Result<std::vector<Candidate>> PurgeCandidates(const base::Context& ctx,
                                                       TimePoint cutoff) override {
    auto rows = VL_TRY(db_->PurgeCandidates(ctx, cutoff.time_since_epoch().count()));
    std::vector<Candidate> out;
    out.reserve(rows.size());
    for (auto& r : rows) {
      Candidate c;
      c.MsgUUID = std::move(r.MsgUUID);
      c.AccountUUID = std::move(r.AccountUUID);
      c.Mailbox = std::move(r.Mailbox);
      c.SentAt = TimePoint(std::chrono::seconds(r.SentAt));
      c.DurablySeq = r.DurableSeq;
      c.SizeBytes = r.Size;
      out.push_back(std::move(c));
    }
    return out;
  }

 private:
  statedb::DB* db_;
};

}  // namespace

bool Eligible(const Candidate& c, TimePoint cutoff) {
  // The comparison is strict: a message sent exactly at the cutoff stays.
  return c.DurablySeq != 0 && c.SentAt < cutoff;
}

std::unique_ptr<CandidateSource> StoreSource(statedb::DB* db) {
  return std::make_unique<DBSource>(db);
}

Plan MakePlan(std::vector<Candidate> candidates, TimePoint cutoff) {
  Plan p;
  for (auto& c : candidates) {
    if (!Eligible(c, cutoff)) {
      ++p.NotEligible;
      continue;
    }
    ++p.Count;
    ++p.ByMailbox[c.Mailbox];
    p.FreedBytes += c.SizeBytes;
    p.BytesByMailbox[c.Mailbox] += c.SizeBytes;
    // Moved last, because the map updates above still read c.Mailbox.
    p.Eligible.push_back(std::move(c));
  }
  return p;
}

PurgerOption WithClock(Clock clock) {
  return [clock = std::move(clock)](Purger& p) {
    // An empty clock keeps the default; calling an empty std::function in Cutoff would throw.
    if (clock) p.clock_ = clock;
  };
}

Purger::Purger(CandidateSource* source, Mailbox* mailbox, purge::Options options)
    : source_(source), mailbox_(mailbox), options_(std::move(options)), clock_([] {
        return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
      }) {}

base::Result<std::unique_ptr<Purger>> Purger::New(CandidateSource* source, Mailbox* mailbox,
                                                  Options options, std::vector<PurgerOption> opts) {
  if (source == nullptr) return base::Fail(base::Error::New("purge: candidate source is null"));
  // The constructor is private, so std::make_unique cannot reach it.
  std::unique_ptr<Purger> p(new Purger(source, mailbox, std::move(options)));
  for (const auto& o : opts) {
    if (o) o(*p);
  }
  return p;
}

TimePoint Purger::Cutoff() const {
  return clock_() - std::chrono::duration_cast<std::chrono::seconds>(options_.OlderThan);
}

base::Result<Plan> Purger::Plan(const base::Context& ctx) const {
  TimePoint cutoff = Cutoff();
  auto candidates = VL_TRYF(source_->PurgeCandidates(ctx, cutoff), "purge: list candidates: %w");
  return MakePlan(std::move(candidates), cutoff);
}

int64_t EffectiveDays(int64_t requested, int64_t stored) {
  if (requested > 0) return requested;
  if (stored > 0) return stored;
  return kDefaultOlderThanDays;
}

TimePoint CutoffFor(TimePoint now, int64_t days) {
  // Clamping comes before the multiplication so that it cannot overflow: the largest age gives
  // 16777216 * 86400, about 1.45e12 seconds. A negative age counts as 0, which keeps the cutoff
  // from passing `now`.
  return now - std::chrono::seconds(std::clamp<int64_t>(days, 0, kMaxOlderThanDays) * 86400);
}

}  // namespace vellumark::purge
