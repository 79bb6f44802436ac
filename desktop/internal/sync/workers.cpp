/*
 * Shares one job between the calling thread and kept helper threads. Run publishes the job under
 * mu_ with a new generation and a number of open slots, works on it too, then waits for the
 * helpers that took a slot. Loop holds each helper until a slot opens or the destructor stops it.
 */
#include "desktop/internal/sync/workers.h"

#include <system_error>

namespace vellumark::sync {

Workers::~Workers() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

void Workers::Run(int n, const std::function<void()>& work) {
  std::lock_guard run(run_mu_);
  int helpers = n - 1;
  while (static_cast<int>(threads_.size()) < helpers) {
    try {
      threads_.emplace_back([this] { Loop(); });
    } catch (const std::system_error&) {
      break;
    }
  }
  if (helpers > static_cast<int>(threads_.size())) helpers = static_cast<int>(threads_.size());
  if (helpers > 0) {
    {
      std::lock_guard lock(mu_);
      job_ = &work;
      open_slots_ = helpers;
      ++generation_;
    }
    wake_.notify_all();
  }
  work();
  if (helpers > 0) {
    std::unique_lock lock(mu_);
    // Slots nobody took yet are given up: the work is shared, so it is done already.
    open_slots_ = 0;
    // The job is the caller's object, so Run must not return while a helper is still inside it.
    done_.wait(lock, [&] { return running_ == 0; });
    job_ = nullptr;
  }
}

void Workers::Loop() {
  uint64_t seen = 0;
  std::unique_lock lock(mu_);
  for (;;) {
    // Comparing generations keeps a fast helper from taking two slots of the same run.
    wake_.wait(lock, [&] { return stop_ || (generation_ != seen && open_slots_ > 0); });
    if (stop_) return;
    seen = generation_;
    --open_slots_;
    ++running_;
    const std::function<void()>* job = job_;
    lock.unlock();
    (*job)();
    lock.lock();
    if (--running_ == 0) done_.notify_all();
  }
}

}  // namespace vellumark::sync
