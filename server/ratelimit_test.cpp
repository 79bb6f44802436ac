#include "server/ratelimit.h"

#include <string>

#include "base/testing.h"

namespace vellumark::server {
namespace {

// Spraying keys keeps the table at its limit (each request looks at a few keys only),
// and a key that is still limited is not reset by the churn of refilled ones.
TEST(RateLimiter, ForgetsOldKeysWithoutScanningAll) {
  RateLimiter limiter(2, 1, 100);
  EXPECT_EQ(limiter.Take("victim", 0), 0);
  EXPECT_EQ(limiter.Take("victim", 0), 0);
  EXPECT_GT(limiter.Take("victim", 0), 0);
  for (int i = 0; i < 50; ++i) limiter.Take("k" + std::to_string(i), 1);
  EXPECT_GT(limiter.Take("victim", 2), 0) << "a limited key survives while there is room";
  for (int i = 0; i < 10000; ++i) limiter.Take("spray" + std::to_string(i), 3);
  EXPECT_LE(limiter.KeysForTest(), 100u);
  // After a minute the key has refilled and is allowed again.
  EXPECT_EQ(limiter.Take("victim", 60001), 0);
}

}  // namespace
}  // namespace vellumark::server
