/*
 * Keeps one token bucket per key, refilled lazily from the time since its last update. Take
 * prunes, refills and spends under the mutex, while Peek repeats the arithmetic without writing.
 * The map and the recency list hold the same keys, so both must change together.
 */
#include "server/ratelimit.h"

#include <algorithm>
#include <cmath>

namespace vellumark::server {

int64_t RateLimiter::Take(const std::string& key, int64_t now_ms) {
  if (burst_ <= 0 || per_minute_ <= 0) return 0;
  const double per_ms = per_minute_ / 60000.0;
  std::lock_guard lock(mu_);
  PruneLocked(now_ms);
  auto [it, added] = buckets_.try_emplace(key, Bucket{static_cast<double>(burst_), now_ms, {}});
  Bucket& b = it->second;
  if (added) {
    b.order = order_.insert(order_.end(), key);
  } else {
    order_.splice(order_.end(), order_, b.order);
    // An earlier timestamp must neither drain tokens nor move the bucket's time back.
    if (now_ms > b.at_ms) {
      b.tokens = std::min<double>(burst_, b.tokens + (now_ms - b.at_ms) * per_ms);
      b.at_ms = now_ms;
    }
  }
  if (b.tokens >= 1.0) {
    b.tokens -= 1.0;
    return 0;
  }
  // With per_minute_ 1 and an empty bucket the wait is about 60000 ms; rounding up avoids a retry
  // just short of a token.
  return std::max<int64_t>(1, static_cast<int64_t>(std::ceil((1.0 - b.tokens) / per_ms)));
}

int64_t RateLimiter::Peek(const std::string& key, int64_t now_ms) {
  if (burst_ <= 0 || per_minute_ <= 0) return 0;
  const double per_ms = per_minute_ / 60000.0;
  std::lock_guard lock(mu_);
  auto it = buckets_.find(key);
  if (it == buckets_.end()) return 0;
  const Bucket& b = it->second;
  double tokens =
      std::min<double>(burst_, b.tokens + std::max<int64_t>(0, now_ms - b.at_ms) * per_ms);
  if (tokens >= 1.0) return 0;
  return std::max<int64_t>(1, static_cast<int64_t>(std::ceil((1.0 - tokens) / per_ms)));
}

void RateLimiter::PruneLocked(int64_t now_ms) {
  const double per_ms = per_minute_ / 60000.0;
  // Each call looks at a few keys only: the oldest first, stopping at one still in use.
  for (int looked = 0; looked < 4 && !order_.empty(); ++looked) {
    auto it = buckets_.find(order_.front());
    const Bucket& b = it->second;
    bool refilled = b.tokens + (now_ms - b.at_ms) * per_ms >= burst_;
    // At max_keys_ even a limited key is dropped, making room for the insert that follows in Take.
    if (!refilled && buckets_.size() < max_keys_) break;
    order_.pop_front();
    buckets_.erase(it);
  }
}

size_t RateLimiter::KeysForTest() {
  std::lock_guard lock(mu_);
  return buckets_.size();
}

}  // namespace vellumark::server
