// Group commit of uploaded bodies: uploads that finish at the same time share one
// database transaction and one folder sync instead of paying for both each.
//
// The first upload to find no commit in progress leads: it commits everything queued
// by then, its own body included, in one Store::CommitBlobs, and wakes the others with
// their results. Uploads that arrive meanwhile queue for the next group, which one of
// them leads. Every caller returns only once its body is durable (or has failed), as
// with Store::CommitBlob.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "base/error.h"
#include "server/store.h"

namespace vellumark::server {

class CommitGroup {
 public:
  explicit CommitGroup(Store* store) : store_(store) {}
  CommitGroup(const CommitGroup&) = delete;
  CommitGroup& operator=(const CommitGroup&) = delete;

  base::Result<Store::CommitResult> Commit(std::string archive_id, BlobKind kind, std::string id,
                                           std::string temp_path, int64_t size, int64_t quota);

 private:
  struct Waiter;
  // At most this many bodies per transaction.
  static constexpr size_t kMaxGroup = 64;

  Store* store_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Waiter*> queue_;
  bool leading_ = false;
};

}  // namespace vellumark::server
