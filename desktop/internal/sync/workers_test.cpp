#include "desktop/internal/sync/workers.h"

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "base/testing.h"

namespace vellumark::sync {
namespace {

// Shared work is finished by the time Run returns, and later runs use the same threads
// (whose connections to the server stay open).
TEST(WorkersTest, SharesWorkAndKeepsItsThreads) {
  Workers workers;
  std::mutex mu;
  std::vector<std::set<std::thread::id>> seen(3);
  for (int run = 0; run < 3; ++run) {
    std::atomic<int> next{0}, done{0};
    workers.Run(4, [&] {
      while (next.fetch_add(1) < 200) {
        {
          std::lock_guard lock(mu);
          seen[run].insert(std::this_thread::get_id());
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        ++done;
      }
    });
    EXPECT_EQ(done, 200) << "run " << run;
  }
  std::set<std::thread::id> all;
  for (const auto& s : seen) all.insert(s.begin(), s.end());
  // The caller and at most three kept threads, across every run.
  EXPECT_LE(all.size(), 4u);
  EXPECT_GE(all.size(), 2u);
}

TEST(WorkersTest, OneThreadIsTheCaller) {
  Workers workers;
  std::thread::id who;
  workers.Run(1, [&] { who = std::this_thread::get_id(); });
  EXPECT_EQ(who, std::this_thread::get_id());
}

}  // namespace
}  // namespace vellumark::sync
