// Mail accounts and archiving runs: the routes, the periodic archiving runner and its
// work function.
#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "base/log.h"
#include "desktop/internal/clientapi/activemark.h"
#include "desktop/internal/clientapi/core.h"
#include "desktop/internal/clientapi/request.h"
#include "desktop/internal/clientapi/routes.h"
#include "desktop/internal/clientapi/session.h"
#include "desktop/internal/imapclient/session.h"

namespace vellumark::clientapi {

using namespace std::chrono_literals;

namespace {

// Period of the archiving scheduler.
constexpr auto kSyncInterval = 900s;
// How long one scheduled run indexes archived text before archiving gets its turn again.
constexpr auto kTextIndexSlice = 60s;

// Shared by the route handlers and created on first use. It is not tied to a request, so nothing
// here cancels a handler's work through it.
const base::Context& background() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

// Connecting and changing a password answer rejected credentials with their own code.
Response credentialReply(const base::Error& err) {
  // The code lets a client tell a wrong password from other failures without parsing the error
  // text; the rest take the general error reply.
  if (base::Is(err, app::ErrCredentialsRejected)) {
    return WriteStatus(400, base::Json{{"code", "imap_auth_rejected"}, {"error", err.Text()}});
  }
  return WriteErr(err);
}

}  // namespace

namespace routes {

Response Accounts(ServiceCore& svc, const Unlocked& unlocked, const Request&) {
  auto list = svc.cfg_.DB->ListAccounts(background());
  if (!list) return WriteErr(list.error());
  // Fetched once before the loop, which then only looks accounts up in it.
  std::set<std::string> sign_in = unlocked.App->SignInNeeded();
  base::Json out = base::Json::array();
  for (const auto& v : *list) {
    out.push_back({{"uuid", v.UUID},
                   {"displayName", v.DisplayName},
                   {"email", v.Email},
                   {"provider", v.Provider},
                   {"host", v.Host},
                   {"port", v.Port},
                   {"requiresAppPassword", v.RequiresAppPW},
                   {"connected", v.Connected}});
    // An account that signs in with the provider names it (never anything secret).
    if (auto p = unlocked.App->OAuthProvider(background(), v.UUID); p && !p->empty()) {
      // Extends the entry just pushed. If the provider lookup fails or gives an empty name, the
      // account is still listed, just without the sign-in keys.
      out.back()["signIn"] = *p;
      // Its grant is gone (revoked or expired): archiving waits for a new sign-in.
      if (sign_in.contains(v.UUID)) out.back()["signInNeeded"] = true;
    }
  }
  return WriteStatus(200, out);
}

Response ConnectAccount(ServiceCore& svc, const Unlocked& unlocked, const Request& r) {
  const auto& a = unlocked.App;
  auto fields = decode(r);
  if (!fields) return fields.error();
  std::string email, display, password;
  auto done =
      fields->Str("Email", &email).Str("DisplayName", &display).Str("Password", &password).Done();
  if (!done) return BadRequest(done.error());
  if (auto bad = Check()
                     .Email("Email", email)
                     .Text("DisplayName", display, kMaxNameBytes)
                     .Required("Password", password, kMaxSecretBytes)
                     .Failed()) {
    return *bad;
  }
  auto id = a->ConnectAccount(background(), email, display, password);
  // Placed between the last use of the password and the next return, so both a successful and a
  // failed connection pass through it. Unlike a plain memset, explicit_bzero is not optimized
  // away.
  explicit_bzero(password.data(), password.size());
  if (!id) return credentialReply(id.error());
  {
    // The handle is read under mu_ and may be empty, in which case no run is triggered. The cast
    // is unchecked and relies on StartSyncScheduler storing a sync::Scheduler there.
    std::lock_guard lock(svc.mu_);
    if (auto sched = std::static_pointer_cast<sync::Scheduler>(svc.live_.sched.handle))
      sched->Trigger();
  }
  return WriteStatus(200, base::Json{{"uuid", *id}});
}

Response UpdateAccountPassword(ServiceCore& svc, const Unlocked& unlocked, const Request& r) {
  const auto& a = unlocked.App;
  auto fields = decode(r);
  if (!fields) return fields.error();
  std::string account, password;
  auto done = fields->Str("AccountUuid", &account).Str("Password", &password).Done();
  if (!done) return BadRequest(done.error());
  if (auto bad = Check()
                     .UUID("AccountUuid", &account)
                     .Required("Password", password, kMaxSecretBytes)
                     .Failed()) {
    return *bad;
  }
  // Ends the request before the new password is tried when the account check has a reply of its
  // own.
  if (auto bad = svc.RequireAccount(account)) return *bad;
  auto st = a->UpdateAccountPassword(background(), account, password);
  explicit_bzero(password.data(), password.size());
  if (!st) return credentialReply(st.error());
  return WriteStatus(200, base::Json{{"ok", true}});
}

// Disconnects the account without deleting it: /accounts still lists it with "connected" false,
// and a later /syncAccount for it fails because no credential can be loaded. DeleteAccount in
// bin_routes.cpp is the route that removes it.
Response RemoveAccount(ServiceCore& svc, const Unlocked& unlocked, const Request& r) {
  const auto& a = unlocked.App;
  auto fields = decode(r);
  if (!fields) return fields.error();
  std::string account;
  if (auto done = fields->Str("AccountUuid", &account).Done(); !done) {
    return BadRequest(done.error());
  }
  if (auto bad = Check().UUID("AccountUuid", &account).Failed()) return *bad;
  if (auto bad = svc.RequireAccount(account)) return *bad;
  auto st = a->DisconnectAccount(background(), account);
  if (!st) return WriteErr(st.error());
  return WriteStatus(200, base::Json{{"ok", true}});
}

Response SyncAccount(ServiceCore& svc, const Unlocked& unlocked, const Request& r) {
  const auto& a = unlocked.App;
  auto fields = decode(r);
  if (!fields) return fields.error();
  std::string account;
  if (auto done = fields->Str("AccountUuid", &account).Done(); !done) {
    return BadRequest(done.error());
  }
  if (auto bad = Check().UUID("AccountUuid", &account).Failed()) return *bad;
  if (auto bad = svc.RequireAccount(account)) return *bad;
  // Lives to the end of the handler, so the flag is lowered on the error return as well, and only
  // after the outcome has been noted.
  ActiveMark active(&svc);
  auto n = a->SyncAccount(background(), account);
  // Passing false for `retry` records the result without planning another attempt, since the
  // caller learns of a failure from the reply.
  svc.NoteSyncOutcome(n ? base::Ok() : base::Status(base::Fail(n.error())), false, n ? *n : 0);
  if (!n) return WriteErr(n.error());
  // A run that leaves messages out says so: `missing` counts them.
  return WriteStatus(
      200, base::Json{{"count", *n}, {"missing", svc.MissingCount(background(), account)}});
}

Response SyncAll(ServiceCore& svc, const Unlocked& unlocked, const Request&) {
  const auto& a = unlocked.App;
  ActiveMark active(&svc);
  auto n = a->SyncAll(background());
  svc.NoteSyncOutcome(n ? base::Ok() : base::Status(base::Fail(n.error())), false, n ? *n : 0);
  if (!n) return WriteErr(n.error());
  return WriteStatus(200,
                     base::Json{{"count", *n}, {"missing", svc.MissingCount(background(), "")}});
}

}  // namespace routes

// One run of the scheduler: archive all accounts, wake the retention sweeper, index a slice of
// older text, then note the outcome. The order lets new mail go ahead of the indexing backlog.
base::Status ServiceCore::ScheduledSync(const base::Context& ctx) {
  std::shared_ptr<app::App> a;
  {
    std::lock_guard lock(mu_);
    // A locked archive counts as success and returns before NoteSyncOutcome, so the last real
    // run's time and error stay as they were.
    if (!live_.unlocked || !live_.session || !live_.session->app) return base::Ok();
    // Points at the app but shares ownership of the session, so the session cannot be destroyed
    // during the run even if the archive is locked meanwhile. That allows mu_ to be released
    // before the long work.
    a = std::shared_ptr<app::App>(live_.session, live_.session->app.get());
  }
  // Declared outside the block so that the result outlives the mark; the activity flag is thus
  // down before indexing starts.
  base::Result<int64_t> n = 0;
  {
    ActiveMark active(this);
    n = a->SyncAll(ctx);
  }
  // Rules apply to freshly archived mail as well.
  {
    std::lock_guard lock(mu_);
    if (auto sweeper = std::static_pointer_cast<sync::Scheduler>(live_.retention.handle)) {
      sweeper->Trigger();
    }
  }
  // Mail archived before this device indexed text (or by another device) is indexed a
  // slice at a time, so that archiving new mail never waits long behind it.
  auto indexed = a->IndexArchivedText(ctx, kTextIndexSlice);
  // An indexing error is only logged and does not change the run's outcome; nor does it trigger
  // another run, which could repeat the failure without pause. False means text is left, so the
  // scheduler is triggered again: a backlog of 150 s takes two runs of 60 s and a third that
  // finishes it.
  if (!indexed) {
    base::Logf("text index: %v", indexed.error());
  } else if (!*indexed) {
    std::lock_guard lock(mu_);
    if (auto sched = std::static_pointer_cast<sync::Scheduler>(live_.sched.handle))
      sched->Trigger();
  }
  base::Status outcome = n ? base::Ok() : base::Status(base::Fail(n.error()));
  // A run cut short by the end of the session is not a failure to report or retry.
  if (!ctx.Done()) NoteSyncOutcome(outcome, true, n ? *n : 0);
  return outcome;
}

// Records a finished run for /status and, when `retry` is set, decides when the next attempt
// comes. It takes mu_ itself, and its callers call it with the lock released.
void ServiceCore::NoteSyncOutcome(const base::Status& outcome, bool retry, int64_t archived) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  int64_t now =
      duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::vector<milliseconds> delays = cfg_.RetryDelays;
  if (delays.empty()) delays = {30s, 120s, 600s};
  // Declared before the lock, so it is destroyed after the lock is released. The task's body also
  // takes mu_, and a destructor waiting for it under the lock would deadlock.
  std::optional<sync::Task> stale;
  std::lock_guard lock(mu_);
  lastRunAtMs_ = now;
  lastRunArchived_ = archived;
  if (outcome) {
    lastError_.clear();
    lastErrorKind_.clear();
    // Any success, including a run the user asked for, starts the retry delays from the beginning
    // again.
    retryStep_ = 0;
    if (retry) nextAttemptAtMs_ = now + duration_cast<milliseconds>(kSyncInterval).count();
    return;
  }
  bool paused = base::Is(outcome.error(), imapclient::ErrProviderLimit);
  // A grant that is gone waits for the user's new sign-in; trying sooner cannot help.
  bool signIn = base::Is(outcome.error(), oauth::ErrSignInAgain);
  lastError_ = outcome.error().Text();
  // A lost grant takes precedence over a provider limit.
  lastErrorKind_ = signIn ? "sign_in" : paused ? "paused" : "error";
  lastErrorAtMs_ = now;
  // A failed manual run shows its error but uses up no retry step and leaves the planned attempt
  // time alone.
  if (!retry) return;
  // With the default delays, failures in a row wait 30 s, 120 s and 600 s; the fourth finds the
  // step at 3 and falls back to the regular 900 s period, as do later ones until a success. A
  // provider limit or lost grant goes there directly, without using a step.
  if (paused || signIn || retryStep_ >= static_cast<int>(delays.size())) {
    nextAttemptAtMs_ = now + duration_cast<milliseconds>(kSyncInterval).count();
    return;
  }
  milliseconds wait = delays[retryStep_++];
  nextAttemptAtMs_ = now + wait.count();
  stale = std::move(retryTask_);
  // `wait` is captured by value because the task outlives this call.
  retryTask_ = StartTask([this, wait](const base::Context& ctx) {
    // A true result means the context ended during the wait, so nothing is triggered.
    if (ctx.WaitFor(wait)) return;
    std::lock_guard relock(mu_);
    // Looked up when the wait is over, not when it began, because the scheduler may have gone or
    // been replaced by then.
    if (auto sched = std::static_pointer_cast<sync::Scheduler>(live_.sched.handle))
      sched->Trigger();
  });
  // Keeps an earlier wait from triggering an extra run besides the new one.
  if (stale) stale->Cancel();
}

// Runs with mu_ held.
void ServiceCore::StartSyncScheduler() {
  // Calling this again starts no second scheduler; it only asks the existing one for a run.
  if (auto sched = std::static_pointer_cast<sync::Scheduler>(live_.sched.handle)) {
    sched->Trigger();
    return;
  }
  // The service outlives its tasks: stopping them is part of its destruction.
  auto created = sync::Scheduler::New(
      [this](const base::Context& ctx) -> base::Status { return ScheduledSync(ctx); },
      kSyncInterval, sync::WithSchedulerErrorHandler([](const base::Error& err) {
        // Logging is enough here, as ScheduledSync has already passed the failure to
        // NoteSyncOutcome for /status.
        base::Logf("auto-sync: %v", err);
      }));
  // The handle stays empty, so other code skips its triggers and a later call tries to create the
  // scheduler again.
  if (!created) {
    base::Logf("auto-sync: scheduler init: %v", created.error());
    return;
  }
  std::shared_ptr<sync::Scheduler> sched = std::move(*created);
  live_.sched.handle = sched;
  // The task holds its own reference, so the scheduler stays alive until Run returns even if the
  // handle is cleared first.
  live_.sched.task = StartTask([sched](const base::Context& ctx) { sched->Run(ctx); });
  // Asks for the first run now instead of after a full period.
  sched->Trigger();
}

}  // namespace vellumark::clientapi
