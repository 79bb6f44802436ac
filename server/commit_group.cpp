/*
 * Lets callers on different threads share one store commit. Each caller queues a pointer to a
 * record on its own stack, then sleeps until another caller has filled in its result or nobody is
 * leading. The leader takes a batch and commits it with the mutex released, so newcomers can queue
 * meanwhile. It then writes the results back under the mutex.
 */
#include "server/commit_group.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace vellumark::server {

struct CommitGroup::Waiter {
  Store::BlobCommit item;
  bool done = false;
};

base::Result<Store::CommitResult> CommitGroup::Commit(std::string archive_id, BlobKind kind,
                                                      std::string id, std::string temp_path,
                                                      int64_t size, int64_t quota) {
  Waiter me;
  me.item.ArchiveID = std::move(archive_id);
  me.item.Kind = kind;
  me.item.ID = std::move(id);
  me.item.TempPath = std::move(temp_path);
  me.item.Size = size;
  me.item.Quota = quota;

  std::unique_lock lock(mu_);
  queue_.push_back(&me);
  // Wait for a leader to commit this body, or to become the leader of the next group.
  cv_.wait(lock, [&] { return me.done || !leading_; });
  if (me.done) return std::move(me.item.Result);

  leading_ = true;
  std::vector<Waiter*> group{&me};
  // The leader need not be at the front, since waiters can wake in a different order.
  std::erase(queue_, &me);
  while (!queue_.empty() && group.size() < kMaxGroup) {
    group.push_back(queue_.front());
    queue_.pop_front();
  }
  lock.unlock();

  std::vector<Store::BlobCommit> items;
  items.reserve(group.size());
  for (Waiter* w : group) items.push_back(std::move(w->item));
  base::Status st = store_->CommitBlobs(items);

  lock.lock();
  for (size_t k = 0; k < group.size(); ++k) {
    // A failure of the whole call becomes each member's result.
    group[k]->item.Result = st ? std::move(items[k].Result) : base::Fail(st.error());
    group[k]->done = true;
  }
  leading_ = false;
  lock.unlock();
  // Waking just one could pick a finished waiter and leave nobody to lead the rest.
  cv_.notify_all();
  return std::move(me.item.Result);
}

}  // namespace vellumark::server
