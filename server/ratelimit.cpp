#include "server/ratelimit.h"

#include <algorithm>
#include <cmath>

namespace vellumark::server {
namespace {
// Above this many keys, buckets that have refilled completely are forgotten.
constexpr size_t kMaxKeys = 100000;
}  // namespace

int64_t RateLimiter::Take(const std::string& key, int64_t now_ms) {
  if (burst_ <= 0 || per_minute_ <= 0) return 0;
  const double per_ms = per_minute_ / 60000.0;
  std::lock_guard lock(mu_);
  if (buckets_.size() >= kMaxKeys) PruneLocked(now_ms);
  auto [it, added] = buckets_.try_emplace(key, Bucket{static_cast<double>(burst_), now_ms});
  Bucket& b = it->second;
  if (!added && now_ms > b.at_ms) {
    b.tokens = std::min<double>(burst_, b.tokens + (now_ms - b.at_ms) * per_ms);
    b.at_ms = now_ms;
  }
  if (b.tokens >= 1.0) {
    b.tokens -= 1.0;
    return 0;
  }
  return std::max<int64_t>(1, static_cast<int64_t>(std::ceil((1.0 - b.tokens) / per_ms)));
}

void RateLimiter::PruneLocked(int64_t now_ms) {
  const double per_ms = per_minute_ / 60000.0;
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    if (it->second.tokens + (now_ms - it->second.at_ms) * per_ms >= burst_) {
      it = buckets_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace vellumark::server
