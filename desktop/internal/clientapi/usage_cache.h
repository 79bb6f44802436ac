// The archive's storage use as /status reports it. The interface asks for the status
// every few seconds, but the use changes only when the archive does, so the server is
// asked again only when the log moved on or the kept answer is a few minutes old.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "base/error.h"
#include "proto/api.h"

namespace vellumark::clientapi {

// Thread safety: any thread; `fetch` runs outside the lock, so two callers may both
// ask the server at once (the later answer is kept).
class UsageCache {
 public:
  using Fetch = std::function<base::Result<proto::UsageResponse>()>;
  explicit UsageCache(std::chrono::milliseconds max_age = std::chrono::minutes(5))
      : maxAge_(max_age) {}

  // The use at log position `rev` (the apply cursor) at time `now`. A failed fetch
  // answers the last known use, if any.
  std::optional<proto::UsageResponse> Get(int64_t rev, std::chrono::steady_clock::time_point now,
                                          const Fetch& fetch);
  // Forgets the kept answer (another archive, or a locked one, follows).
  void Forget();

 private:
  const std::chrono::milliseconds maxAge_;
  std::mutex mu_;
  std::optional<proto::UsageResponse> value_;
  int64_t rev_ = -1;
  std::chrono::steady_clock::time_point at_;
};

}  // namespace vellumark::clientapi
