// Per-key request rate limiting (a token bucket per key).
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

namespace vellumark::server {

// A per-key request limit: each key may make `burst` requests at once and then one more
// every 60,000 / `per_minute` milliseconds. Thread-safe.
class Limiter {
 public:
  virtual ~Limiter() = default;
  // 0 when a request of `key` at `now_ms` may go ahead (and counts it); otherwise the
  // milliseconds until it would be allowed.
  virtual int64_t Take(const std::string& key, int64_t now_ms) = 0;
  // What Take would answer, without counting a request.
  virtual int64_t Peek(const std::string& key, int64_t now_ms) = 0;
};

// The limit kept in this process. Each request costs constant time however many keys
// are known.
class RateLimiter : public Limiter {
 public:
  // Past `max_keys`, the least recently used keys are forgotten first.
  RateLimiter(int burst, double per_minute, size_t max_keys = 100000)
      : burst_(burst), per_minute_(per_minute), max_keys_(max_keys) {}

  int64_t Take(const std::string& key, int64_t now_ms) override;
  int64_t Peek(const std::string& key, int64_t now_ms) override;

  size_t KeysForTest();

 private:
  struct Bucket {
    double tokens;
    int64_t at_ms;
    std::list<std::string>::iterator order;
  };
  // Drops keys from the least recently used end: those refilled completely, and past
  // the key limit any.
  void PruneLocked(int64_t now_ms);

  const int burst_;
  const double per_minute_;
  const size_t max_keys_;
  std::mutex mu_;
  std::unordered_map<std::string, Bucket> buckets_;
  std::list<std::string> order_;  // least recently used first
};

}  // namespace vellumark::server
