// Background runners: a periodic job that can also be triggered at once (`Scheduler`), a
// server-event listener that pulls the log on every announced change with a timer
// fallback (`Syncer`), and the task handle that runs either until its context is
// cancelled (`Task`).
//
// Signals between threads go through coalescing queues that hold at most one pending
// signal and never block the sender: a burst of triggers or events during a run leads to
// exactly one further run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "desktop/internal/sync/interfaces.h"

namespace vellumark::sync {

using Duration = std::chrono::steady_clock::duration;

// A queue holding at most one pending signal, shared by any number of threads.
class SignalQueue {
 public:
  // Puts a signal into the queue without waiting. Returns false when one was already
  // pending (the new one is dropped).
  bool Send();
  // Takes the pending signal, if any.
  bool TryReceive();
  bool Pending() const;

  // Calls `fn` after every successful Send (outside the queue's lock). Set before the
  // queue is shared; used by a waiter to wake up.
  void SetNotify(std::function<void()> fn);

 private:
  mutable std::mutex mu_;
  bool pending_ = false;
  std::function<void()> notify_;
};

// A source of periodic ticks. `Start` delivers ticks by calling `on_tick` from a thread
// of the source, never two calls at once, until `Stop` returns; after `Stop` no call is
// running or will be made. A source is started at most once at a time.
class TickSource {
 public:
  virtual ~TickSource() = default;
  virtual void Start(std::function<void()> on_tick) = 0;
  virtual void Stop() = 0;
};

// Ticks every `interval` on a thread of its own.
class Ticker final : public TickSource {
 public:
  explicit Ticker(Duration interval) : interval_(interval) {}
  ~Ticker() override { Stop(); }
  void Start(std::function<void()> on_tick) override;
  void Stop() override;

 private:
  Duration interval_;
  base::Context ctx_ = base::Context::Background();
  std::thread thread_;
};

// Ticks when the test says so. `Tick` returns false when nothing is started.
class ManualTicks final : public TickSource {
 public:
  void Start(std::function<void()> on_tick) override;
  void Stop() override;
  bool Tick();

 private:
  std::mutex mu_;
  std::function<void()> on_tick_;
};

// Sleeps `d` or until `ctx` is done; returns the context's error in that case.
using SleepFn = std::function<base::Status(const base::Context& ctx, Duration d)>;
base::Status SleepContext(const base::Context& ctx, Duration d);

using ErrorHandler = std::function<void(const base::Error&)>;

struct SchedulerOptions {
  ErrorHandler OnError;              // called with each error of the work
  std::shared_ptr<TickSource> Tick;  // replaces the internal ticker (tests)
};

// A periodic job. The work runs on the task that calls `Run`, one run at a time; a
// trigger arriving during a run is kept (at most one) and causes one more run right
// after. `Trigger` may be called from any thread at any time, also before `Run`.
class Scheduler {
 public:
  using Work = std::function<base::Status(const base::Context&)>;
  using Options = SchedulerOptions;

  // Fails with "sync: sync function is empty" or "sync: interval must be positive".
  static base::Result<std::unique_ptr<Scheduler>> New(Work work, Duration interval,
                                                      Options options = {});

  // Runs until `ctx` is done: on each trigger or tick runs the work once with `ctx`.
  void Run(const base::Context& ctx);

  // Requests one run as soon as possible without waiting. Returns false when a
  // trigger was already pending (the request coalesces with it).
  bool Trigger();

 private:
  Scheduler(Work work, Duration interval, Options options);

  Work work_;
  Duration interval_;
  Options options_;
  SignalQueue trigger_;
  SignalQueue tick_;
  std::mutex mu_;  // guards nothing but the wake-ups of Run
  std::condition_variable cv_;
};

inline Scheduler::Options WithSchedulerErrorHandler(ErrorHandler fn) {
  Scheduler::Options o;
  o.OnError = std::move(fn);
  return o;
}

struct SyncerOptions {
  ErrorHandler OnError;              // each error of pulling or subscribing
  std::shared_ptr<TickSource> Tick;  // replaces the internal ticker (tests)
  SleepFn Sleep;                     // replaces the context-aware sleep (tests)
  Duration Reconnect = std::chrono::seconds(5);
  // After a failed pull the next one waits this long, doubled after each further
  // failure up to `MaxPullBackoff`; a successful pull ends the waiting. Events and ticks
  // that arrive meanwhile are served by one pull after the wait.
  Duration PullBackoff = std::chrono::seconds(2);
  Duration MaxPullBackoff = std::chrono::minutes(5);
};

// Pulls the log whenever the server announces a change, and every `interval` as a
// fallback. The first pull happens at once; every burst of events during a pull leads
// to exactly one further pull. A broken or closed event stream is re-subscribed after
// the reconnect wait for as long as `Run` lasts.
class Syncer {
 public:
  using Options = SyncerOptions;

  // Checked in this order: "sync: EventSource is null", "sync: Puller is null", "sync: interval
  // must be positive", "sync: reconnect backoff must be positive". The event source and
  // the puller must outlive the syncer.
  static base::Result<std::unique_ptr<Syncer>> New(EventSource* events, Puller* puller,
                                                   Duration interval, Options options = {});

  // Runs until `ctx` is done; returns after the subscriber task has finished.
  void Run(const base::Context& ctx);

  // Requests a pull as soon as possible without waiting. Returns false when one was
  // already pending. Every received event does this.
  bool Kick();

 private:
  Syncer(EventSource* events, Puller* puller, Duration interval, Options options);
  void subscribeLoop(const base::Context& ctx);
  void report(const base::Error& err);

  EventSource* events_;
  Puller* puller_;
  Duration interval_;
  Options options_;
  SignalQueue kick_;
  SignalQueue tick_;
  std::mutex mu_;
  std::condition_variable cv_;
};

inline Syncer::Options WithSyncerErrorHandler(ErrorHandler fn) {
  Syncer::Options o;
  o.OnError = std::move(fn);
  return o;
}

// A background task run until its context is cancelled. The task's function receives a
// fresh cancellable context (not derived from any request); `Cancel` cancels it and the
// done signal is raised once, when the function has returned. Destroying the handle
// neither cancels nor waits: the function keeps what it needs alive through what it
// captured.
class Task {
 public:
  static Task Start(std::function<void(const base::Context&)> fn);

  void Cancel() const { ctx_.Cancel(); }
  bool Done() const;
  // Waits for the done signal at most `timeout`; returns whether it was raised.
  bool WaitDone(Duration timeout) const;

 private:
  struct DoneState {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  Task(base::Context ctx, std::shared_ptr<DoneState> done)
      : ctx_(std::move(ctx)), done_(std::move(done)) {}

  base::Context ctx_;
  std::shared_ptr<DoneState> done_;
};

}  // namespace vellumark::sync
