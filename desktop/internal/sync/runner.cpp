/*
 * Turns signals sent from several threads into serial runs of a job on the thread that calls
 * `Run`. A signal sets a flag in a `SignalQueue`, whose notify hook wakes the loop's condition
 * variable; the loop takes the flag before it starts the job, so a signal sent during the job is
 * left for the next round. `Syncer` adds a second thread that turns server events into kicks. Both
 * loops end with their context and stop their tick source before returning; `Task` supplies a
 * thread and a cancellable context for such a loop.
 */
#include "desktop/internal/sync/runner.h"

#include <utility>

namespace vellumark::sync {

// --- SignalQueue ------------------------------------------------------------------------

bool SignalQueue::Send() {
  std::function<void()> notify;
  {
    std::lock_guard lock(mu_);
    if (pending_) return false;
    pending_ = true;
    notify = notify_;
  }
  // Called with `mu_` released: the hook locks the runner's mutex, and the runner's wait calls
  // `Pending` while holding that mutex. Notifying under `mu_` would take the two locks in opposite
  // orders and could deadlock.
  if (notify) notify();
  return true;
}

bool SignalQueue::TryReceive() {
  std::lock_guard lock(mu_);
  return std::exchange(pending_, false);
}

bool SignalQueue::Pending() const {
  std::lock_guard lock(mu_);
  return pending_;
}

void SignalQueue::SetNotify(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  notify_ = std::move(fn);
}

// --- Tick sources -------------------------------------------------------------------------

void Ticker::Start(std::function<void()> on_tick) {
  // Assigning to a `std::thread` that is still joinable terminates the process, so an earlier run
  // is ended first.
  Stop();
  ctx_ = base::Context::Background().WithCancel();
  thread_ = std::thread([ctx = ctx_, interval = interval_, fn = std::move(on_tick)] {
    while (!ctx.WaitFor(interval)) fn();
  });
}

void Ticker::Stop() {
  // Cancel comes before the join, since the thread leaves its loop only when the context is done.
  // Must not be called from `on_tick`, where the thread would join itself.
  ctx_.Cancel();
  if (thread_.joinable()) thread_.join();
}

void ManualTicks::Start(std::function<void()> on_tick) {
  std::lock_guard lock(mu_);
  on_tick_ = std::move(on_tick);
}

void ManualTicks::Stop() {
  std::lock_guard lock(mu_);
  on_tick_ = nullptr;
}

bool ManualTicks::Tick() {
  std::lock_guard lock(mu_);
  if (!on_tick_) return false;
  // Runs under the lock, so `Stop` cannot return while a tick is being delivered. The callback
  // must not call back into this source.
  on_tick_();
  return true;
}

base::Status SleepContext(const base::Context& ctx, Duration d) {
  if (ctx.WaitFor(d)) return ctx.Err();
  return base::Ok();
}

namespace {

// Wakes a waiter blocked on `cv` under `mu`: taking the lock first means the waiter is
// either before its predicate check (and will see the new state) or already waiting.
void Wake(std::mutex& mu, std::condition_variable& cv) {
  { std::lock_guard lock(mu); }
  cv.notify_all();
}

}  // namespace

// --- Scheduler ----------------------------------------------------------------------------

Scheduler::Scheduler(Work work, Duration interval, Options options)
    : work_(std::move(work)), interval_(interval), options_(std::move(options)) {
  // The hooks capture `this`, so the object must stay at one address; `New` hands it out by
  // pointer. With no loop waiting yet, the wake does nothing and the signal stays pending for
  // `Run`.
  trigger_.SetNotify([this] { Wake(mu_, cv_); });
  tick_.SetNotify([this] { Wake(mu_, cv_); });
}

base::Result<std::unique_ptr<Scheduler>> Scheduler::New(Work work, Duration interval,
                                                        Options options) {
  if (!work) return base::Fail(base::Error::New("sync: sync function is empty"));
  if (interval <= Duration::zero()) {
    return base::Fail(base::Error::New("sync: interval must be positive"));
  }
  return std::unique_ptr<Scheduler>(new Scheduler(std::move(work), interval, std::move(options)));
}

bool Scheduler::Trigger() { return trigger_.Send(); }

void Scheduler::Run(const base::Context& ctx) {
  std::shared_ptr<TickSource> ticks = options_.Tick;
  if (!ticks) ticks = std::make_shared<Ticker>(interval_);
  ticks->Start([this] { tick_.Send(); });
  // Cancelling the context does not signal `cv_` by itself; without this hook an idle loop would
  // notice the end only at the next trigger or tick.
  base::ScopedOnDone wake_on_done(ctx, [this] { Wake(mu_, cv_); });

  while (true) {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return ctx.Done() || trigger_.Pending() || tick_.Pending(); });
    }
    if (ctx.Done()) break;
    // One signal per run: a trigger and a tick pending together make two runs.
    if (!trigger_.TryReceive() && !tick_.TryReceive()) continue;
    // The lock is already released here, so senders can wake the runner without blocking for the
    // length of the work.
    base::Status st = work_(ctx);
    if (!st && options_.OnError) options_.OnError(st.error());
  }
  ticks->Stop();
}

// --- Syncer -------------------------------------------------------------------------------

Syncer::Syncer(EventSource* events, Puller* puller, Duration interval, Options options)
    : events_(events), puller_(puller), interval_(interval), options_(std::move(options)) {
  if (!options_.Sleep) options_.Sleep = SleepContext;
  kick_.SetNotify([this] { Wake(mu_, cv_); });
  tick_.SetNotify([this] { Wake(mu_, cv_); });
}

base::Result<std::unique_ptr<Syncer>> Syncer::New(EventSource* events, Puller* puller,
                                                  Duration interval, Options options) {
  if (events == nullptr) return base::Fail(base::Error::New("sync: EventSource is null"));
  if (puller == nullptr) return base::Fail(base::Error::New("sync: Puller is null"));
  if (interval <= Duration::zero()) {
    return base::Fail(base::Error::New("sync: interval must be positive"));
  }
  if (options.Reconnect <= Duration::zero()) {
    return base::Fail(base::Error::New("sync: reconnect backoff must be positive"));
  }
  return std::unique_ptr<Syncer>(new Syncer(events, puller, interval, std::move(options)));
}

bool Syncer::Kick() { return kick_.Send(); }

// Reached from both the subscriber thread and the thread in `Run`, so the handler must tolerate
// concurrent calls.
void Syncer::report(const base::Error& err) {
  if (options_.OnError) options_.OnError(err);
}

void Syncer::subscribeLoop(const base::Context& ctx) {
  EventSource::Handler on_event = [this](const proto::EventEnvelope&) { Kick(); };
  while (!ctx.Done()) {
    base::Status st = events_->SubscribeEvents(ctx, on_event);
    // Checked before reporting, so a subscription ended by cancellation is not reported as an
    // error. A stream that closes without an error still goes through the reconnect wait below.
    if (ctx.Done()) return;
    if (!st) report(st.error());
    if (!options_.Sleep(ctx, options_.Reconnect)) return;
    if (ctx.Done()) return;
  }
}

void Syncer::Run(const base::Context& ctx) {
  std::thread subscriber([this, ctx] { subscribeLoop(ctx); });
  std::shared_ptr<TickSource> ticks = options_.Tick;
  if (!ticks) ticks = std::make_shared<Ticker>(interval_);
  ticks->Start([this] { tick_.Send(); });
  {
    base::ScopedOnDone wake_on_done(ctx, [this] { Wake(mu_, cv_); });
    Duration backoff = Duration::zero();
    while (true) {
      auto pulled = puller_->PullAndApply(ctx);
      if (!pulled) {
        report(pulled.error());
        // A server that keeps failing (or a hostile one) is not asked again at once for
        // every event it announces.
        backoff = backoff == Duration::zero() ? options_.PullBackoff
                                              : std::min(backoff * 2, options_.MaxPullBackoff);
        // With the default options, failures in a row wait 2 s, 4 s, 8 s and so on to 256 s, then
        // 300 s. The wait alone does not cause a retry: the loop below still needs a kick or a
        // tick, possibly one that arrived meanwhile.
        if (ctx.Done() || !options_.Sleep(ctx, backoff) || ctx.Done()) break;
      } else {
        backoff = Duration::zero();
      }
      bool woke = false;
      while (!woke) {
        {
          std::unique_lock lock(mu_);
          cv_.wait(lock, [&] { return ctx.Done() || kick_.Pending() || tick_.Pending(); });
        }
        if (ctx.Done()) break;
        // Both pending: one pull serves both.
        bool kicked = kick_.TryReceive();
        // Taken in its own statement: inside `||` a received kick would skip this call and leave
        // the tick pending for a second pull.
        bool ticked = tick_.TryReceive();
        woke = kicked || ticked;
      }
      if (ctx.Done()) break;
    }
  }
  // The subscriber uses this object, so it must finish before `Run` returns. This relies on
  // `SubscribeEvents` returning once the context is done.
  subscriber.join();
  ticks->Stop();
}

// --- Task ---------------------------------------------------------------------------------

Task Task::Start(std::function<void(const base::Context&)> fn) {
  base::Context ctx = base::Context::Background().WithCancel();
  auto done = std::make_shared<DoneState>();
  // The detached thread shares ownership of the done state, so it can still raise the signal after
  // the handle is gone. An exception escaping `fn` would terminate the process.
  std::thread([ctx, done, fn = std::move(fn)] {
    fn(ctx);
    {
      std::lock_guard lock(done->mu);
      done->done = true;
    }
    done->cv.notify_all();
  }).detach();
  return Task(std::move(ctx), std::move(done));
}

bool Task::Done() const {
  std::lock_guard lock(done_->mu);
  return done_->done;
}

bool Task::WaitDone(Duration timeout) const {
  std::unique_lock lock(done_->mu);
  return done_->cv.wait_for(lock, timeout, [&] { return done_->done; });
}

}  // namespace vellumark::sync
