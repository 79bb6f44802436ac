/*
 * Implements a tree of cancellation states, each with an optional deadline. A state ends once, in
 * State::Finish, which records the reason, wakes waiters, runs callbacks and then ends the
 * children; Cancel, an inherited reason and the timer thread all go through it. Parents and the
 * timer queue hold weak references, so neither keeps a context alive. No State mutex is held while
 * another is taken or while a callback runs, and changes must keep it so.
 */
#include "base/context.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace vellumark::base {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  const Sentinel* reason = nullptr;  // set once, when done
  // False only for the root, which makes Finish return without effect.
  bool cancellable = true;
  std::optional<Clock::time_point> deadline;
  std::vector<std::weak_ptr<State>> children;
  std::map<uint64_t, std::function<void()>> callbacks;
  // Starts at 1 because OnDone returns 0 for a callback that has already run.
  uint64_t next_id = 1;
  // True from the moment the reason is set until the last callback returns; RemoveOnDone waits on
  // it.
  bool firing = false;
  std::thread::id firing_thread;

  // The first caller wins: a deadline that passes after Cancel finds a reason set and leaves the
  // error as it is. Children and callbacks are moved out under the lock but used after it is
  // released, because a callback may call Done or Err on this same context and would deadlock on
  // mu.
  void Finish(const Sentinel* why) {
    std::vector<std::weak_ptr<State>> kids;
    std::map<uint64_t, std::function<void()>> fns;
    {
      std::lock_guard lock(mu);
      if (reason != nullptr || !cancellable) return;
      reason = why;
      kids.swap(children);
      fns.swap(callbacks);
      firing = true;
      firing_thread = std::this_thread::get_id();
    }
    // Waiters wake before the callbacks run, so Wait can return while callbacks are still in
    // progress.
    cv.notify_all();
    for (auto& [id, fn] : fns) fn();
    {
      std::lock_guard lock(mu);
      firing = false;
    }
    // This second wake is for RemoveOnDone, whose condition is that firing has become false.
    cv.notify_all();
    for (auto& weak : kids) {
      if (auto kid = weak.lock()) kid->Finish(why);
    }
  }
};

namespace {

// One thread that cancels contexts whose deadline passed. Holds only weak references.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer timer;
    return timer;
  }

  void Add(Context::Clock::time_point when, std::weak_ptr<Context::State> state) {
    bool earliest = false;
    {
      std::lock_guard lock(mu_);
      if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
      // Short-lived contexts (a time limit per request phase) are mostly gone long before
      // their deadline; an entry keeps its context's memory until it is dropped, so the
      // queue is swept of them whenever it has doubled since the last sweep.
      if (queue_.size() >= sweep_at_) {
        std::vector<Entry> live;
        live.reserve(queue_.size());
        while (!queue_.empty()) {
          if (!queue_.top().state.expired()) live.push_back(queue_.top());
          queue_.pop();
        }
        queue_ = decltype(queue_)(std::greater<>(), std::move(live));
        // With 100 live entries the limit stays 1024; with 1000 it becomes 2000.
        sweep_at_ = std::max(kMinSweep, 2 * queue_.size());
      }
      // Compared before the push, since afterwards the new entry could itself be on top.
      earliest = queue_.empty() || when < queue_.top().when;
      queue_.push(Entry{when, std::move(state)});
    }
    // The thread waits for the earliest deadline; a later one needs no wake-up.
    if (earliest) cv_.notify_one();
  }

  ~DeadlineTimer() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct Entry {
    Context::Clock::time_point when;
    std::weak_ptr<Context::State> state;
    bool operator>(const Entry& o) const { return when > o.when; }
  };

  void Run() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (queue_.empty()) {
        // Neither wait has a predicate: after any wake, spurious or not, the loop reads stop_ and
        // the earliest deadline afresh.
        cv_.wait(lock);
        continue;
      }
      auto when = queue_.top().when;
      if (Context::Clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      auto state = queue_.top().state.lock();
      queue_.pop();
      if (state) {
        // A callback run by Finish may create a context with a deadline, and Add needs mu_.
        // Callbacks run on this thread, so a slow one delays later deadlines.
        lock.unlock();
        state->Finish(&ErrDeadlineExceeded);
        lock.lock();
      }
    }
  }

  static constexpr size_t kMinSweep = 1024;

  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue_;
  size_t sweep_at_ = kMinSweep;
  std::thread thread_;
  bool stop_ = false;
};

}  // namespace

Context Context::Background() {
  static const std::shared_ptr<State> root = [] {
    auto s = std::make_shared<State>();
    s->cancellable = false;
    return s;
  }();
  return Context(root);
}

Context Context::WithCancel() const {
  auto child = std::make_shared<State>();
  const Sentinel* inherited = nullptr;
  {
    // Checking the reason and adding the child under one lock leaves no gap: a concurrent Finish
    // either finds the child in the list or has already set the reason read here.
    std::lock_guard lock(state_->mu);
    child->deadline = state_->deadline;
    if (state_->reason != nullptr) {
      inherited = state_->reason;
    } else if (state_->cancellable) {
      std::erase_if(state_->children, [](const auto& w) { return w.expired(); });
      state_->children.push_back(child);
    }
  }
  if (inherited != nullptr) child->Finish(inherited);
  return Context(child);
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  Context child = WithCancel();
  bool already = false;
  {
    std::lock_guard lock(child.state_->mu);
    // The parent's deadline is no later, so its Finish will reach this child and no timer entry is
    // needed. Asking for 2h under a parent with 1h left keeps the 1h.
    if (child.state_->deadline && *child.state_->deadline <= deadline) return child;
    child.state_->deadline = deadline;
    already = child.state_->reason != nullptr;
  }
  if (already) return child;
  // A deadline already past finishes here, so the returned context is done at once instead of when
  // the timer thread gets to it.
  if (Clock::now() >= deadline) {
    child.state_->Finish(&ErrDeadlineExceeded);
  } else {
    DeadlineTimer::Get().Add(deadline, child.state_);
  }
  return child;
}

Context Context::WithTimeout(Clock::duration timeout) const {
  return WithDeadline(Clock::now() + timeout);
}

void Context::Cancel() const { state_->Finish(&ErrCanceled); }

bool Context::Done() const {
  std::lock_guard lock(state_->mu);
  return state_->reason != nullptr;
}

Status Context::Err() const {
  std::lock_guard lock(state_->mu);
  if (state_->reason == nullptr) return Ok();
  return Fail(*state_->reason);
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

bool Context::WaitFor(Clock::duration timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->reason != nullptr; });
}

void Context::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->reason != nullptr; });
}

uint64_t Context::OnDone(std::function<void()> fn) const {
  {
    std::lock_guard lock(state_->mu);
    if (state_->reason == nullptr) {
      uint64_t id = state_->next_id++;
      // On the root a callback stays stored until RemoveOnDone, since no Finish ever takes it.
      state_->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::RemoveOnDone(uint64_t id) const {
  std::unique_lock lock(state_->mu);
  if (state_->callbacks.erase(id) > 0) return;
  // A callback that removes itself would otherwise wait for its own return.
  if (state_->firing_thread == std::this_thread::get_id()) return;
  // Waits for the whole batch of callbacks, not just the one with this id.
  state_->cv.wait(lock, [&] { return !state_->firing; });
}

}  // namespace vellumark::base
