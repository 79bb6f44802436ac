/*
 * Exercises the UI-thread helpers and the id derivation without an Application: the test thread
 * owns the default main context and iterates it by hand. Work arrives from a worker thread or a
 * posted closure, and the test keeps iterating until a flag shows that it ran.
 */
#include "desktop/shell/application.h"

#include <atomic>
#include <thread>

#include "base/testing.h"

namespace vellumark::shell {
namespace {

template <typename F>
bool IterateUntil(F done) {
  // Gives up after 60 seconds; the iterations do not block, so the deadline is checked even when
  // no event arrives.
  gint64 deadline = g_get_monotonic_time() + 60 * G_USEC_PER_SEC;
  while (!done() && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, FALSE);
  return done();
}

TEST(RunOnUI, RunsOnTheLoopThreadAndWaits) {
  std::thread::id ui = std::this_thread::get_id();
  std::thread::id ran_on;
  std::atomic<bool> returned{false};
  bool ran_before_return = false;
  std::thread worker([&] {
    bool ran = false;
    RunOnUI([&] {
      ran_on = std::this_thread::get_id();
      ran = true;
    });
    // Copied before the atomic store to `returned`, which publishes it to the test thread.
    ran_before_return = ran;
    returned = true;
  });
  ASSERT_TRUE(IterateUntil([&] { return returned.load(); }));
  worker.join();
  EXPECT_EQ(ran_on, ui);
  EXPECT_TRUE(ran_before_return);
}

TEST(RunOnUI, OnTheLoopThreadRunsAtOnceWhilePostIsDeferred) {
  std::vector<std::string> order;
  bool finished = false;
  PostToUI([&] {
    // Queued first yet expected last: the outer closure must return before the loop can take it.
    PostToUI([&] {
      order.push_back("posted");
      finished = true;
    });
    RunOnUI([&] { order.push_back("run"); });
    order.push_back("after run");
  });
  ASSERT_TRUE(IterateUntil([&] { return finished; }));
  EXPECT_THAT(order, ::testing::ElementsAre("run", "after run", "posted"));
}

TEST(ApplicationID, OneIdPerDatabase) {
  EXPECT_EQ(ApplicationID("net.vellumark.Desktop", false, "/home/u/.config/vellumark/state.db"),
            "net.vellumark.Desktop");
  std::string a = ApplicationID("net.vellumark.Desktop", true, "/tmp/a/state.db");
  std::string b = ApplicationID("net.vellumark.Desktop", true, "/tmp/b/state.db");
  EXPECT_NE(a, b);
  EXPECT_EQ(a, ApplicationID("net.vellumark.Desktop", true, "/tmp/a/state.db"));
  // A path contains slashes, so the suffix has to be in a form that a valid id allows.
  for (const std::string& id : {a, b}) {
    EXPECT_TRUE(g_application_id_is_valid(id.c_str())) << id;
    EXPECT_TRUE(id.starts_with("net.vellumark.Desktop.")) << id;
  }
}

}  // namespace
}  // namespace vellumark::shell
