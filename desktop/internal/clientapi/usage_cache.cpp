/*
 * Answers from one kept reply while the rev matches and the reply is younger than maxAge_, and
 * otherwise fetches without the lock and stores the result under it.
 */
#include "desktop/internal/clientapi/usage_cache.h"

namespace vellumark::clientapi {

std::optional<proto::UsageResponse> UsageCache::Get(int64_t rev,
                                                    std::chrono::steady_clock::time_point now,
                                                    const Fetch& fetch) {
  {
    std::lock_guard lock(mu_);
    if (value_ && rev == rev_ && now - at_ < maxAge_) return value_;
  }
  auto fresh = fetch();
  std::lock_guard lock(mu_);
  // A failure leaves rev_ and at_ unchanged, so the next poll asks again.
  if (!fresh) return value_;
  value_ = *fresh;
  rev_ = rev;
  at_ = now;
  return value_;
}

void UsageCache::Forget() {
  std::lock_guard lock(mu_);
  value_.reset();
  rev_ = -1;
}

}  // namespace vellumark::clientapi
