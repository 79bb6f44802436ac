#include "desktop/internal/sync/runner.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "base/testing.h"

namespace vellumark::sync {
namespace {

using namespace std::chrono_literals;
using base::testing::FailedWithText;

// Generous: the machine is shared and loaded; nothing here waits this long normally.
constexpr auto kWait = 30s;

// A counter of events that tests can block on, and a gate the work functions can block
// on until the test opens it.
class Probe {
 public:
  // Records one call and returns its number (1-based); blocks while the gate for that
  // number is closed.
  int Enter() {
    std::unique_lock lock(mu_);
    int n = ++calls_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_through_ >= n; });
    return n;
  }
  // Waits until at least `n` calls have entered.
  bool WaitCalls(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return calls_ >= n; });
  }
  // Lets calls up to number `n` proceed.
  void OpenThrough(int n) {
    std::lock_guard lock(mu_);
    open_through_ = n;
    cv_.notify_all();
  }
  int Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int calls_ = 0;
  int open_through_ = 0;
};

TEST(SignalQueue, HoldsAtMostOneSignal) {
  SignalQueue q;
  int notified = 0;
  q.SetNotify([&] { ++notified; });
  EXPECT_FALSE(q.TryReceive());
  EXPECT_TRUE(q.Send());
  EXPECT_FALSE(q.Send());
  EXPECT_FALSE(q.Send());
  EXPECT_EQ(notified, 1);
  EXPECT_TRUE(q.TryReceive());
  EXPECT_FALSE(q.TryReceive());
  EXPECT_TRUE(q.Send());
}

TEST(Scheduler, ConstructionErrors) {
  auto work = [](const base::Context&) { return base::Ok(); };
  EXPECT_THAT(Scheduler::New(nullptr, 1s), FailedWithText("sync: sync function is empty"));
  EXPECT_THAT(Scheduler::New(work, 0s), FailedWithText("sync: interval must be positive"));
  EXPECT_THAT(Scheduler::New(work, -1s), FailedWithText("sync: interval must be positive"));
  VL_EXPECT_OK(Scheduler::New(work, 1ns));
}

TEST(Scheduler, TriggersDuringARunCoalesceIntoOneMoreRun) {
  Probe probe;
  auto ticks = std::make_shared<ManualTicks>();
  auto s = Scheduler::New(
      [&](const base::Context&) {
        probe.Enter();
        return base::Ok();
      },
      15min, {.Tick = ticks});
  ASSERT_TRUE(s.has_value());
  Task task = Task::Start([&](const base::Context& ctx) { (*s)->Run(ctx); });

  EXPECT_TRUE((*s)->Trigger());
  ASSERT_TRUE(probe.WaitCalls(1));  // run 1 is in progress and blocked
  EXPECT_TRUE((*s)->Trigger());     // kept
  EXPECT_FALSE((*s)->Trigger());    // coalesced with the pending one
  probe.OpenThrough(1);
  ASSERT_TRUE(probe.WaitCalls(2));  // exactly one more run ...
  // ... which consumed the only pending signal: the queue is empty again.
  EXPECT_TRUE((*s)->Trigger());
  probe.OpenThrough(3);
  ASSERT_TRUE(probe.WaitCalls(3));

  task.Cancel();
  ASSERT_TRUE(task.WaitDone(kWait));
  EXPECT_EQ(probe.Calls(), 3);
}

TEST(Scheduler, TicksRunTheWorkAndErrorsGoToTheHandler) {
  Probe probe;
  std::mutex mu;
  std::vector<std::string> errors;
  auto ticks = std::make_shared<ManualTicks>();
  auto s = Scheduler::New(
      [&](const base::Context&) -> base::Status {
        int n = probe.Enter();
        if (n == 1) return base::Fail(base::Error::New("boom"));
        return base::Ok();
      },
      24h,
      {.OnError =
           [&](const base::Error& e) {
             std::lock_guard lock(mu);
             errors.push_back(e.Text());
           },
       .Tick = ticks});
  ASSERT_TRUE(s.has_value());
  probe.OpenThrough(100);
  Task task = Task::Start([&](const base::Context& ctx) { (*s)->Run(ctx); });
  // Nothing runs at start without a trigger; a tick starts a run (the source may not be
  // started yet, so tick until it is).
  while (!ticks->Tick()) std::this_thread::yield();
  ASSERT_TRUE(probe.WaitCalls(1));
  ticks->Tick();
  ASSERT_TRUE(probe.WaitCalls(2));  // an error does not stop the scheduler
  task.Cancel();
  ASSERT_TRUE(task.WaitDone(kWait));
  std::lock_guard lock(mu);
  EXPECT_EQ(errors, std::vector<std::string>{"boom"});
}

TEST(Scheduler, CancelledRunReceivesTheCancelledContext) {
  std::atomic<bool> saw_cancel{false};
  Probe started;
  auto s = Scheduler::New(
      [&](const base::Context& ctx) {
        started.OpenThrough(1);
        started.Enter();
        ctx.Wait();  // a long run interrupted by the cancel
        saw_cancel = true;
        return ctx.Err();
      },
      15min);
  ASSERT_TRUE(s.has_value());
  (*s)->Trigger();
  Task task = Task::Start([&](const base::Context& ctx) { (*s)->Run(ctx); });
  ASSERT_TRUE(started.WaitCalls(1));
  EXPECT_FALSE(task.Done());
  task.Cancel();
  ASSERT_TRUE(task.WaitDone(kWait));
  EXPECT_TRUE(saw_cancel);
}

// An event source whose subscriptions the test drives: each subscription registers its
// handler and then either blocks until the context ends or returns the next scripted
// result.
class ScriptedEvents final : public EventSource {
 public:
  base::Status SubscribeEvents(const base::Context& ctx, const Handler& handler) override {
    std::optional<base::Status> scripted;
    {
      std::unique_lock lock(mu_);
      handler_ = handler;
      ++subscriptions_;
      cv_.notify_all();
      if (!results_.empty()) {
        scripted = results_.front();
        results_.pop_front();
      }
    }
    if (!scripted) ctx.Wait();
    std::lock_guard lock(mu_);
    handler_ = nullptr;
    return scripted ? *scripted : base::Ok();
  }

  void Script(base::Status st) {
    std::lock_guard lock(mu_);
    results_.push_back(std::move(st));
  }
  bool WaitSubscriptions(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return subscriptions_ >= n && handler_; });
  }
  // Delivers one event through the current subscription.
  void Emit() {
    std::lock_guard lock(mu_);
    ASSERT_TRUE(handler_);
    handler_(proto::EventEnvelope{"a1", "log_appended", 7});
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Handler handler_;
  int subscriptions_ = 0;
  std::deque<base::Status> results_;
};

class ProbePuller final : public Puller {
 public:
  explicit ProbePuller(Probe* probe) : probe_(probe) {}
  base::Result<PullStats> PullAndApply(const base::Context&) override {
    probe_->Enter();
    return PullStats{};
  }

 private:
  Probe* probe_;
};

TEST(Syncer, ConstructionErrorsInOrder) {
  ScriptedEvents events;
  Probe probe;
  ProbePuller puller(&probe);
  EXPECT_THAT(Syncer::New(nullptr, nullptr, 0s), FailedWithText("sync: EventSource is null"));
  EXPECT_THAT(Syncer::New(&events, nullptr, 0s), FailedWithText("sync: Puller is null"));
  EXPECT_THAT(Syncer::New(&events, &puller, 0s), FailedWithText("sync: interval must be positive"));
  EXPECT_THAT(Syncer::New(&events, &puller, 1s, {.Reconnect = 0s}),
              FailedWithText("sync: reconnect backoff must be positive"));
  VL_EXPECT_OK(Syncer::New(&events, &puller, 1s));
}

TEST(Syncer, TenEventsDuringAPullCauseExactlyOneFurtherPull) {
  ScriptedEvents events;
  Probe probe;
  ProbePuller puller(&probe);
  auto ticks = std::make_shared<ManualTicks>();
  auto s = Syncer::New(&events, &puller, 15min, {.Tick = ticks});
  ASSERT_TRUE(s.has_value());
  Task task = Task::Start([&](const base::Context& ctx) { (*s)->Run(ctx); });

  ASSERT_TRUE(probe.WaitCalls(1));  // the first pull happens at once
  ASSERT_TRUE(events.WaitSubscriptions(1));
  for (int i = 0; i < 10; ++i) events.Emit();
  probe.OpenThrough(1);
  ASSERT_TRUE(probe.WaitCalls(2));
  // The burst left nothing pending once the second pull started.
  EXPECT_TRUE((*s)->Kick());
  probe.OpenThrough(3);
  ASSERT_TRUE(probe.WaitCalls(3));
  // A tick of the fallback timer pulls too.
  while (!ticks->Tick()) std::this_thread::yield();
  probe.OpenThrough(4);
  ASSERT_TRUE(probe.WaitCalls(4));

  task.Cancel();
  ASSERT_TRUE(task.WaitDone(kWait));  // also ends the blocked subscription
  EXPECT_EQ(probe.Calls(), 4);
}

TEST(Syncer, ClosedStreamIsReportedAndResubscribedAfterTheWait) {
  ScriptedEvents events;
  events.Script(base::Fail(base::Error::New("cloudapi: events stream closed by server")));
  Probe probe;
  probe.OpenThrough(1000);
  ProbePuller puller(&probe);
  std::mutex mu;
  std::vector<std::string> errors;
  std::vector<Duration> sleeps;
  auto s = Syncer::New(&events, &puller, 15min,
                       {.OnError =
                            [&](const base::Error& e) {
                              std::lock_guard lock(mu);
                              errors.push_back(e.Text());
                            },
                        .Tick = std::make_shared<ManualTicks>(),
                        .Sleep =
                            [&](const base::Context&, Duration d) {
                              std::lock_guard lock(mu);
                              sleeps.push_back(d);
                              return base::Ok();
                            }});
  ASSERT_TRUE(s.has_value());
  Task task = Task::Start([&](const base::Context& ctx) { (*s)->Run(ctx); });
  ASSERT_TRUE(events.WaitSubscriptions(2));
  events.Emit();  // the second subscription delivers events
  ASSERT_TRUE(probe.WaitCalls(2));
  task.Cancel();
  ASSERT_TRUE(task.WaitDone(kWait));
  std::lock_guard lock(mu);
  EXPECT_EQ(errors, std::vector<std::string>{"cloudapi: events stream closed by server"});
  EXPECT_EQ(sleeps, std::vector<Duration>{std::chrono::seconds(5)});
}

// A failed pull is reported and followed by a wait that doubles with each further
// failure; a successful pull ends the waiting, so the next failure waits the first step.
TEST(Syncer, PullErrorsAreReportedAndBackedOff) {
  class FailingPuller final : public Puller {
   public:
    base::Result<PullStats> PullAndApply(const base::Context&) override {
      int call = probe.Enter();
      if (call == 3) return PullStats{};  // the third pull succeeds
      return base::Fail(base::Error::New("sync: pull log: down"));
    }
    Probe probe;
  } puller;
  puller.probe.OpenThrough(1000);
  ScriptedEvents events;
  std::atomic<int> reported{0};
  std::mutex mu;
  std::vector<Duration> sleeps;
  auto s = Syncer::New(&events, &puller, 15min,
                       {.OnError = [&](const base::Error&) { ++reported; },
                        .Tick = std::make_shared<ManualTicks>(),
                        .Sleep =
                            [&](const base::Context&, Duration d) {
                              std::lock_guard lock(mu);
                              sleeps.push_back(d);
                              return base::Ok();
                            },
                        .PullBackoff = 2s,
                        .MaxPullBackoff = 3s});
  ASSERT_TRUE(s.has_value());
  Task task = Task::Start([&](const base::Context& ctx) { (*s)->Run(ctx); });
  for (int call = 1; call <= 5; ++call) {
    ASSERT_TRUE(puller.probe.WaitCalls(call));
    if (call < 5) {
      while (!(*s)->Kick()) std::this_thread::yield();
    }
  }
  for (auto until = std::chrono::steady_clock::now() + kWait;
       std::chrono::steady_clock::now() < until;) {
    {
      std::lock_guard lock(mu);
      if (sleeps.size() >= 4) break;
    }
    std::this_thread::sleep_for(1ms);
  }
  task.Cancel();
  ASSERT_TRUE(task.WaitDone(kWait));
  EXPECT_EQ(reported.load(), 4);
  std::lock_guard lock(mu);
  // Failures 1 and 2 wait 2 s then 3 s (capped); pull 3 succeeds; 4 and 5 start over.
  EXPECT_EQ(sleeps, (std::vector<Duration>{2s, 3s, 2s, 3s}));
}

TEST(Task, DoneSignalRaisedOnlyWhenTheFunctionReturns) {
  Probe probe;
  Task task = Task::Start([&](const base::Context& ctx) {
    ctx.Wait();
    probe.OpenThrough(1);
    probe.Enter();
  });
  EXPECT_FALSE(task.WaitDone(10ms));
  task.Cancel();
  ASSERT_TRUE(task.WaitDone(kWait));
  EXPECT_EQ(probe.Calls(), 1);
}

}  // namespace
}  // namespace vellumark::sync
