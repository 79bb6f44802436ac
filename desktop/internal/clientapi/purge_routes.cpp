// Provider purge in the local API: its settings, the dry run, the manual run over every
// connected account and the daily sweep that runs it while the feature is enabled.
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include "base/format.h"
#include "base/log.h"
#include "desktop/internal/changelog/payloads.h"
#include "desktop/internal/clientapi/activemark.h"
#include "desktop/internal/clientapi/core.h"
#include "desktop/internal/clientapi/request.h"
#include "desktop/internal/clientapi/routes.h"
#include "desktop/internal/clientapi/session.h"
#include "desktop/internal/purge/purge.h"

namespace vellumark::clientapi {

using namespace std::chrono_literals;

namespace {

// Period of the provider-purge sweeper; its first run comes one period after start.
constexpr auto kProviderPurgeInterval = 86400s;

// Built on first use and shared by the route handlers, which pass it to their database and engine
// calls. The sweep instead works under the context its scheduler hands it.
const base::Context& background() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

// "OlderThanDays" of a body read leniently: anything missing or malformed is 0.
int64_t lenientDays(const Request& r) {
  auto fields = base::FieldReader::Parse(r.body);
  if (!fields) return 0;
  int64_t days = 0;
  // A value of the wrong type gives a literal 0, so whatever the reader may have left in days is
  // not used.
  if (!fields->Int("OlderThanDays", &days).Done()) return 0;
  return days;
}

// The stored settings, or the defaults when they cannot be read.
statedb::PurgeSettings storedSettings(statedb::DB& db, const base::Context& ctx) {
  // A failed read is not reported to the caller. SweepProviderPurge calls PurgeConfig itself and
  // returns that error, so an unreadable setting never starts a sweep.
  auto s = db.PurgeConfig(ctx);
  return s ? *s : statedb::PurgeSettings{};
}

}  // namespace

namespace routes {

Response PurgeSettings(ServiceCore&, const Unlocked& unlocked, const Request&) {
  statedb::DB* db = unlocked.DB;
  statedb::PurgeSettings s = storedSettings(*db, background());
  return WriteStatus(200, base::Json{{"enabled", s.Enabled}, {"olderThanDays", s.OlderThanDays}});
}

// The settings are not written to the state database here. They are appended to the changelog as a
// record, and the pull that follows applies the log, after which PurgeSettings reads the new
// values back.
Response SetPurgeSettings(ServiceCore&, const Unlocked& unlocked, const Request& r) {
  statedb::DB* db = unlocked.DB;
  auto fields = decode(r);
  if (!fields) return fields.error();
  bool enabled = false;
  int64_t days = 0;
  if (auto done = fields->Bool("Enabled", &enabled).Int("OlderThanDays", &days).Done(); !done) {
    return BadRequest(done.error());
  }
  // Only the upper bound is refused, because 0 and negative ages have a meaning of their own
  // further down.
  if (auto bad = Check()
                     .That(days <= purge::kMaxOlderThanDays, "OlderThanDays",
                           base::Sprintf("must be at most %d", purge::kMaxOlderThanDays))
                     .Failed()) {
    return *bad;
  }
  // 0 or less keeps the age the archive has.
  if (days <= 0) days = storedSettings(*db, background()).OlderThanDays;
  // Reached with 0 or less only when the stored age is no use either. With 30 stored, a request of
  // -4 has already become 30 and skips this.
  if (days <= 0) days = purge::kDefaultOlderThanDays;
  // The copied pointer keeps the engine alive through both appends and pulls, even if the session
  // drops its own reference meanwhile.
  std::shared_ptr<sync::Engine> eng = unlocked.Engine;
  if (!eng) return WriteStatus(401, base::Json{{"error", "archive is locked"}});
  changelog::PurgeConfigPayload p;
  p.Enabled = enabled;
  p.OlderThanDays = days;
  // Encoded once, so that a retry after a conflict appends the same bytes.
  std::string payload = changelog::Encode(p);
  auto seq =
      eng->AppendRecord(background(), changelog::op::kPurgeConfigSet, base::AsBytes(payload));
  if (!seq && base::Is(seq.error(), sync::ErrChainConflict)) {
    // Another device appended meanwhile: catch up, then append on the new head.
    if (eng->PullAndApply(background())) {
      seq = eng->AppendRecord(background(), changelog::op::kPurgeConfigSet, base::AsBytes(payload));
    }
  }
  // There is one retry. If the catch-up pull failed, seq still holds the first conflict, and that
  // is the error the client gets. Once the append has succeeded, the result of the last pull no
  // longer changes the reply.
  if (!seq) return WriteErr(seq.error());
  (void)eng->PullAndApply(background());
  return WriteStatus(200, base::Json{{"ok", true}});
}

}  // namespace routes

namespace {

// The state database's candidates without those of mailboxes provider purge leaves
// alone.
class RunnableCandidates final : public purge::CandidateSource {
 public:
  // Takes over the source and a share of the app. The app must not be null, since the filter calls
  // it without a check; purgeSource sees to that.
  RunnableCandidates(std::unique_ptr<purge::CandidateSource> all, std::shared_ptr<app::App> a)
      : all_(std::move(all)), app_(std::move(a)) {}
  base::Result<std::vector<purge::Candidate>> PurgeCandidates(const base::Context& ctx,
                                                              purge::TimePoint cutoff) override {
    auto c = VL_TRY(all_->PurgeCandidates(ctx, cutoff));
    // A candidate without a mailbox name stays in the list, as there is no name to ask the app
    // about.
    std::erase_if(c, [&](const purge::Candidate& x) {
      return !x.Mailbox.empty() && app_->LeftOutOfPurge(x.AccountUUID, x.Mailbox);
    });
    return c;
  }

 private:
  std::unique_ptr<purge::CandidateSource> all_;
  std::shared_ptr<app::App> app_;
};

// Without an app there is nothing to ask about mailboxes, so the candidates come back unfiltered.
std::unique_ptr<purge::CandidateSource> purgeSource(statedb::DB* db, std::shared_ptr<app::App> a) {
  auto all = purge::StoreSource(db);
  if (!a) return all;
  return std::make_unique<RunnableCandidates>(std::move(all), std::move(a));
}

}  // namespace

namespace routes {

// Plans from the state database alone and moves nothing. Disconnected accounts are counted too, so
// the figure can exceed what a run moves: with four old messages in a connected account and one in
// a revoked account, the plan says 5 and the run moves 4.
Response PurgeDryRun(ServiceCore& svc, const Unlocked& unlocked, const Request& r) {
  statedb::DB* db = unlocked.DB;
  int64_t days =
      purge::EffectiveDays(lenientDays(r), storedSettings(*db, background()).OlderThanDays);
  // Counted as the run moves: the Trash and junk mailboxes are left out.
  std::shared_ptr<app::App> a;
  {
    // The lock covers just the copying of the pointer; the database work below runs without it.
    std::lock_guard lock(svc.mu_);
    // The pointer made here shares ownership of the session but points at its app, so the session
    // cannot be destroyed while the plan is being made.
    if (svc.live_.session && svc.live_.session->app)
      a = std::shared_ptr<app::App>(svc.live_.session, svc.live_.session->app.get());
  }
  // The purger gets a bare pointer to this source, so the source has to outlive it. Being declared
  // first, it is destroyed last.
  auto source = purgeSource(db, a);
  purge::Options o;
  // An age above the maximum is lowered to it, where PurgeRun refuses the request. This also keeps
  // a huge number out of the duration arithmetic.
  o.OlderThan = std::chrono::days(std::min<int64_t>(days, purge::kMaxOlderThanDays));
  // No mover is passed, since Plan is the one call made on this purger. The clock is the service's
  // own, the same one RunProviderPurge derives its cutoff from.
  auto purger = purge::Purger::New(
      source.get(), nullptr, o,
      {purge::WithClock([&svc] { return purge::TimePoint(std::chrono::seconds(svc.now())); })});
  if (!purger) return WriteErr(purger.error());
  auto plan = (*purger)->Plan(background());
  if (!plan) return WriteErr(plan.error());
  // Created explicitly as objects, so that an empty plan replies with {} and not null.
  base::Json by_mailbox = base::Json::object(), bytes = base::Json::object();
  for (const auto& [mailbox, n] : plan->ByMailbox) by_mailbox[mailbox] = n;
  for (const auto& [mailbox, n] : plan->BytesByMailbox) bytes[mailbox] = n;
  return WriteStatus(200, base::Json{{"count", plan->Count},
                                     {"byMailbox", by_mailbox},
                                     {"freedBytes", plan->FreedBytes},
                                     {"bytesByMailbox", bytes}});
}

Response PurgeRun(ServiceCore& svc, const Unlocked& unlocked, const Request& r) {
  const auto& a = unlocked.App;
  // Mail leaves the provider's mailboxes: only a well-formed, confirmed request does it.
  auto fields = decode(r);
  if (!fields) return fields.error();
  int64_t days = 0;
  bool confirm = false;
  if (auto done = fields->Int("OlderThanDays", &days).Bool("Confirm", &confirm).Done(); !done) {
    return BadRequest(done.error());
  }
  // A missing Confirm leaves the flag false and is refused just like an explicit false.
  if (auto bad = Check()
                     .Confirmed("Confirm", confirm)
                     .That(days <= purge::kMaxOlderThanDays, "OlderThanDays",
                           base::Sprintf("must be at most %d", purge::kMaxOlderThanDays))
                     .Failed()) {
    return *bad;
  }
  // Set after the checks, so a refused request never marks the service as active.
  ActiveMark active(&svc);
  auto totals = svc.RunProviderPurge(background(), *a, days);
  if (!totals) return WriteErr(totals.error());
  return WriteStatus(200, base::Json{{"moved", totals->Moved},
                                     {"skipped", totals->Skipped},
                                     {"freedBytes", totals->FreedBytes}});
}

}  // namespace routes

// Shared by the manual run and the sweep; days of 0 selects the stored age. Accounts are handled
// one after another, and the first purge that fails ends the run with its error: messages moved
// before that stay moved, but no totals are returned.
base::Result<app::ProviderPurgeResult> ServiceCore::RunProviderPurge(const base::Context& ctx,
                                                                     app::App& a, int64_t days) {
  days = purge::EffectiveDays(days, storedSettings(*cfg_.DB, ctx).OlderThanDays);
  // Computed once, so every account is measured against the same moment however long the run
  // takes.
  auto cutoff = purge::CutoffFor(purge::TimePoint(std::chrono::seconds(now())), days);
  auto accounts = VL_TRYF(cfg_.DB->ListAccounts(ctx), "clientapi: list accounts: %w");
  app::ProviderPurgeResult totals;
  for (const auto& acct : accounts) {
    // A disconnected account (its credential revoked) is never logged in to.
    if (!acct.Connected) continue;
    // Done before the account's purge. A failure here is logged and the purge is still attempted.
    if (auto st = a.BackfillProviderUIDs(ctx, acct.UUID); !st) {
      base::Logf("clientapi: purge backfill %s: %v", acct.UUID, st.error());
    }
    // A fresh result for each account, so the sums below add its figures once.
    app::ProviderPurgeResult r;
    VL_TRY(a.RunProviderPurge(
        ctx, acct.UUID, cutoff, [this](const app::SyncProgress& p) { OnSyncProgress(p); }, &r));
    totals.Moved += r.Moved;
    totals.Skipped += r.Skipped;
    totals.FreedBytes += r.FreedBytes;
    for (const auto& [mailbox, n] : r.MovedByMailbox) totals.MovedByMailbox[mailbox] += n;
  }
  return totals;
}

// A locked service or a disabled feature is a normal outcome and returns Ok, so the scheduler's
// error handler stays quiet about it.
base::Status ServiceCore::SweepProviderPurge(const base::Context& ctx) {
  std::shared_ptr<app::App> a;
  {
    std::lock_guard lock(mu_);
    if (!live_.unlocked || !live_.session || !live_.session->app) return base::Ok();
    a = std::shared_ptr<app::App>(live_.session, live_.session->app.get());
  }
  auto settings = VL_TRYF(cfg_.DB->PurgeConfig(ctx), "clientapi: read purge settings: %w");
  // Read anew at each sweep, so switching the feature on or off takes effect without restarting
  // the sweeper.
  if (!settings.Enabled) return base::Ok();
  ActiveMark active(this);
  auto totals = VL_TRY(RunProviderPurge(ctx, *a, 0));
  base::Logf("provider-purge-sweep: moved %d, skipped %d, freed %d bytes", totals.Moved,
             totals.Skipped, totals.FreedBytes);
  return base::Ok();
}

// Runs with mu_ held.
void ServiceCore::StartProviderPurgeSweeper() {
  // A second call while a sweeper exists does nothing, so two schedulers never run side by side.
  if (live_.providerPurge.handle) return;
  // The callback keeps a plain pointer to the service, so the task must have ended before the
  // service is destroyed.
  auto created = sync::Scheduler::New(
      [this](const base::Context& ctx) -> base::Status { return SweepProviderPurge(ctx); },
      kProviderPurgeInterval, sync::WithSchedulerErrorHandler([](const base::Error& err) {
        base::Logf("provider-purge-sweep: %v", err);
      }));
  // The handle stays empty on failure, which lets a later call try again.
  if (!created) {
    base::Logf("provider-purge-sweep: scheduler init: %v", created.error());
    return;
  }
  // Shared between the handle and the task's lambda, so the scheduler outlives whichever of them
  // goes first.
  std::shared_ptr<sync::Scheduler> sched = std::move(*created);
  live_.providerPurge.handle = sched;
  // Not triggered: the first sweep comes one period after the session starts.
  live_.providerPurge.task = StartTask([sched](const base::Context& ctx) { sched->Run(ctx); });
}

}  // namespace vellumark::clientapi
