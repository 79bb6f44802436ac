#include "base/context.h"

#include <atomic>
#include <thread>
#include <vector>

#include "base/testing.h"

namespace vellumark::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenNotParents) {
  Context root = Context::Background();
  Context parent = root.WithCancel();
  Context child = parent.WithCancel();
  // Its own deadline is an hour away, so being done below can come only from the cancelled parent,
  // with that parent's reason.
  Context grandchild = child.WithTimeout(1h);
  child.Cancel();
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_THAT(grandchild.Err(), testing::FailedWith(ErrCanceled));
  VL_EXPECT_OK(parent.Err());
  // Children of a finished context are born finished.
  EXPECT_TRUE(child.WithCancel().Done());
  root.Cancel();  // the background context cannot be cancelled
  EXPECT_FALSE(Context::Background().Done());
}

TEST(Context, DeadlineCancelsAndWakesWaiters) {
  Context ctx = Context::Background().WithTimeout(50ms);
  ASSERT_TRUE(ctx.Deadline().has_value());
  EXPECT_TRUE(ctx.WaitFor(10s));
  EXPECT_THAT(ctx.Err(), testing::FailedWith(ErrDeadlineExceeded));
  // A child deadline never extends the parent's.
  Context parent = Context::Background().WithTimeout(1h);
  Context later = parent.WithTimeout(2h);
  EXPECT_EQ(*later.Deadline(), *parent.Deadline());
  // A negative timeout lies in the past, so the context is already done when returned.
  EXPECT_TRUE(Context::Background().WithTimeout(-1s).Done());
}

// Many short-lived contexts with far deadlines (one per request phase) come and go
// between deadlines that must still fire: dropping the dead ones from the timer's
// queue loses none of the live ones, and a later deadline added meanwhile still fires
// after an earlier one.
TEST(Context, DeadlinesFireAmongManyDroppedContexts) {
  std::vector<Context> live;
  for (int i = 0; i < 5000; ++i) {
    (void)Context::Background().WithTimeout(1h);  // dropped at once
    if (i % 5 == 0) live.push_back(Context::Background().WithTimeout(100ms + (i % 7) * 10ms));
  }
  Context first = Context::Background().WithTimeout(30ms);
  EXPECT_TRUE(first.WaitFor(10s));
  for (const Context& c : live) {
    EXPECT_TRUE(c.WaitFor(10s));
    EXPECT_THAT(c.Err(), testing::FailedWith(ErrDeadlineExceeded));
  }
}

TEST(Context, CancelFromAnotherThreadWakesWait) {
  Context ctx = Context::Background().WithCancel();
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    ctx.Cancel();
  });
  EXPECT_TRUE(ctx.WaitFor(10s));
  t.join();
  // With nobody to cancel it, the wait runs out and returns false.
  EXPECT_FALSE(Context::Background().WithCancel().WaitFor(1ms));
}

TEST(Context, OnDoneCallbacks) {
  Context ctx = Context::Background().WithCancel();
  std::atomic<int> fired{0};
  // Each callback adds a different amount, so the total shows which ones ran. The removed one must
  // not add its 100.
  uint64_t removed = ctx.OnDone([&] { fired += 100; });
  ctx.RemoveOnDone(removed);
  {
    ScopedOnDone scoped(ctx, [&] { fired += 1; });
    ctx.Cancel();
    // The second cancel finds the reason set and must not run the callback again.
    ctx.Cancel();
  }
  EXPECT_EQ(fired.load(), 1);
  // Registering on a finished context runs at once.
  EXPECT_EQ(ctx.OnDone([&] { fired += 10; }), 0u);
  EXPECT_EQ(fired.load(), 11);
}

}  // namespace
}  // namespace vellumark::base
