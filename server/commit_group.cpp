#include "server/commit_group.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace vellumark::server {

struct CommitGroup::Waiter {
  std::span<Store::BlobCommit> items;
  base::Status status = base::Ok();
  bool done = false;
};

base::Result<Store::CommitResult> CommitGroup::Commit(std::string archive_id, BlobKind kind,
                                                      std::string id, std::string temp_path,
                                                      int64_t size, int64_t quota) {
  Store::BlobCommit item;
  item.ArchiveID = std::move(archive_id);
  item.Kind = kind;
  item.ID = std::move(id);
  item.TempPath = std::move(temp_path);
  item.Size = size;
  item.Quota = quota;
  VL_TRY(CommitMany(std::span<Store::BlobCommit>(&item, 1)));
  return std::move(item.Result);
}

base::Status CommitGroup::CommitMany(std::span<Store::BlobCommit> items) {
  if (items.empty()) return base::Ok();
  Waiter me;
  me.items = items;

  std::unique_lock lock(mu_);
  queue_.push_back(&me);
  // Wait for a leader to commit these bodies, or to become the leader of the next group.
  cv_.wait(lock, [&] { return me.done || !leading_; });
  if (me.done) return std::move(me.status);

  leading_ = true;
  std::vector<Waiter*> group{&me};
  size_t count = me.items.size();
  std::erase(queue_, &me);
  while (!queue_.empty() && count + queue_.front()->items.size() <= kMaxGroup) {
    count += queue_.front()->items.size();
    group.push_back(queue_.front());
    queue_.pop_front();
  }
  lock.unlock();

  std::vector<Store::BlobCommit> all;
  all.reserve(count);
  for (Waiter* w : group) {
    for (auto& it : w->items) all.push_back(std::move(it));
  }
  base::Status st = store_->CommitBlobs(all);

  lock.lock();
  size_t at = 0;
  for (Waiter* w : group) {
    for (auto& it : w->items) {
      it = std::move(all[at++]);
      if (!st) it.Result = base::Fail(st.error());
    }
    w->status = st;
    w->done = true;
  }
  leading_ = false;
  lock.unlock();
  cv_.notify_all();
  return std::move(me.status);
}

}  // namespace vellumark::server
