// Cancellation and deadlines for blocking work.
//
// A `Context` is a cheap, copyable handle to shared cancellation state. Every blocking
// operation takes one. Any thread may cancel it; cancelling a context cancels every
// context derived from it. A deadline cancels the context when it passes (with
// ErrDeadlineExceeded instead of ErrCanceled).
//
//   base::Context ctx = parent.WithTimeout(std::chrono::seconds(6));
//   while (!ctx.Done()) { ... }
//   if (ctx.WaitFor(2s)) return ctx.Err();    // sleeps, but wakes at once on cancel
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace vellumark::base {

inline constexpr Sentinel ErrCanceled{"context canceled"};
inline constexpr Sentinel ErrDeadlineExceeded{"context deadline exceeded"};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The root context: never cancelled, no deadline. Its Cancel() does nothing.
  static Context Background();

  // A child that is cancelled with this context, or by its own Cancel().
  Context WithCancel() const;
  // A child that is also cancelled when `deadline` passes.
  Context WithDeadline(Clock::time_point deadline) const;
  Context WithTimeout(Clock::duration timeout) const;

  // Cancels this context and all contexts derived from it. Idempotent; any thread.
  void Cancel() const;

  bool Done() const;
  // Ok while live; ErrCanceled or ErrDeadlineExceeded once done.
  Status Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Blocks up to `timeout` or until the context is done; returns Done().
  bool WaitFor(Clock::duration timeout) const;
  // Blocks until the context is done.
  void Wait() const;

  // Runs `fn` once when the context becomes done (at once, on this thread, when it
  // already is). `fn` runs on the cancelling thread, outside any lock of the context.
  // Returns an id for RemoveOnDone; 0 when `fn` already ran.
  uint64_t OnDone(std::function<void()> fn) const;
  // Unregisters a callback; when it is running concurrently, waits for it to return.
  void RemoveOnDone(uint64_t id) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Registers `fn` with OnDone for the lifetime of this object.
class ScopedOnDone {
 public:
  ScopedOnDone(const Context& ctx, std::function<void()> fn)
      : ctx_(ctx), id_(ctx.OnDone(std::move(fn))) {}
  ~ScopedOnDone() {
    if (id_ != 0) ctx_.RemoveOnDone(id_);
  }
  ScopedOnDone(const ScopedOnDone&) = delete;
  ScopedOnDone& operator=(const ScopedOnDone&) = delete;

 private:
  Context ctx_;
  uint64_t id_;
};

}  // namespace vellumark::base
