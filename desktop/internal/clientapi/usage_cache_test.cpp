/*
 * Drives one UsageCache through a table of polls with a made-up clock and a counting fetch, so
 * `asked` shows whether a Get reached the server. The rows share the cache and run in order, each
 * relying on what the earlier ones left in it.
 */
#include "desktop/internal/clientapi/usage_cache.h"

#include <gtest/gtest.h>

namespace vellumark::clientapi {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// When the server is asked, along a day of status polls.
TEST(UsageCache, AsksOnlyWhenTheArchiveChangedOrTheAnswerIsOld) {
  UsageCache cache(minutes(5));
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  int asked = 0;
  bool fail = false;
  auto fetch = [&]() -> base::Result<proto::UsageResponse> {
    ++asked;
    if (fail) return base::Fail(base::Error::New("cloudapi: offline"));
    proto::UsageResponse u;
    // The value carries the call number: 300 can only come from the third call, and the fifth
    // gives 500 because the failed fourth counted too.
    u.StoredBytes = 100 * asked;
    u.QuotaBytes = 1000;
    return u;
  };
  const struct {
    const char* what;
    int64_t rev;
    std::chrono::seconds at;
    bool fail;
    int asked_after;
    int64_t stored;
  } steps[] = {
      {"first status", 7, seconds(0), false, 1, 100},
      {"3 s later, nothing changed", 7, seconds(3), false, 1, 100},
      {"an hour of polls within five minutes", 7, seconds(299), false, 1, 100},
      {"the log moved on", 8, seconds(300), false, 2, 200},
      {"same position again", 8, seconds(303), false, 2, 200},
      {"five minutes later", 8, seconds(601), false, 3, 300},
      {"the server is away: the last answer stays", 9, seconds(602), true, 4, 300},
      {"and is asked again at the next poll", 9, seconds(605), false, 5, 500},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    fail = s.fail;
    auto u = cache.Get(s.rev, t0 + s.at, fetch);
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(asked, s.asked_after);
    EXPECT_EQ(u->StoredBytes, s.stored);
  }
  // Position 9 was answered one second earlier, so without Forget this Get would still return 500.
  cache.Forget();
  fail = true;
  EXPECT_FALSE(cache.Get(9, t0 + seconds(606), fetch).has_value());
}

}  // namespace
}  // namespace vellumark::clientapi
