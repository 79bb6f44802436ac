// Per-key request rate limiting (a token bucket per key).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace vellumark::server {

// Each key may make `burst` requests at once and then one more every
// 60,000 / `per_minute` milliseconds. Thread-safe.
class RateLimiter {
 public:
  RateLimiter(int burst, double per_minute) : burst_(burst), per_minute_(per_minute) {}

  // 0 when a request of `key` at `now_ms` may go ahead (and counts it); otherwise the
  // milliseconds until it would be allowed.
  int64_t Take(const std::string& key, int64_t now_ms);

 private:
  struct Bucket {
    double tokens;
    int64_t at_ms;
  };
  void PruneLocked(int64_t now_ms);

  const int burst_;
  const double per_minute_;
  std::mutex mu_;
  std::unordered_map<std::string, Bucket> buckets_;
};

}  // namespace vellumark::server
