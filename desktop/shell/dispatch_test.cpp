/*
 * Checks on which thread Dispatcher answers, that API requests run in parallel, and that
 * destruction waits for them. Each test builds its own handler and dispatcher on a private main
 * context. Replies from workers arrive only while the test iterates that context, which RunUntil
 * does on the test's thread.
 */
#include "desktop/shell/dispatch.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/testing.h"

namespace vellumark::shell {
namespace {

using clientapi::Request;
using clientapi::Response;

constexpr EmbeddedFile kTree[] = {{"frontend/dist/index.html", "<html>"}};

Request Make(std::string method, std::string path) {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  return r;
}

// Runs `context` until `done` or a generous deadline.
template <typename F>
bool RunUntil(GMainContext* context, F done) {
  // GLib's monotonic clock counts microseconds. The iteration below does not block, so the
  // deadline is checked even when no event arrives.
  gint64 deadline = g_get_monotonic_time() + 60 * G_USEC_PER_SEC;
  while (!done() && g_get_monotonic_time() < deadline) g_main_context_iteration(context, FALSE);
  return done();
}

// A private context keeps other sources of the default one out of the test. TearDown pops it
// before dropping the reference, undoing SetUp in reverse.
class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
  }
  void TearDown() override {
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  GMainContext* context_ = nullptr;
};

TEST_F(DispatcherTest, FilesAnswerAtOnceAndAPIRepliesArriveOnTheLoopThread) {
  std::thread::id loop_thread = std::this_thread::get_id();
  // Atomic because the API handler writes it on a worker; the flags set in the callbacks stay on
  // the loop thread and need no protection.
  std::atomic<bool> api_on_loop_thread{false};
  auto assets = AssetHandler::New(EmbeddedFS(kTree), [&](const Request&) {
    if (std::this_thread::get_id() == loop_thread) api_on_loop_thread = true;
    return clientapi::WriteText(200, "api");
  });
  ASSERT_TRUE(assets.has_value());
  Dispatcher dispatcher(&*assets, context_, {});

  bool file_done = false;
  dispatcher.Dispatch(Make("GET", "/"), [&](Response r) {
    EXPECT_EQ(r.body, "<html>");
    file_done = true;
  });
  EXPECT_TRUE(file_done) << "a file is answered before Dispatch returns";

  std::thread::id reply_thread;
  bool api_done = false;
  dispatcher.Dispatch(Make("POST", "/status"), [&](Response r) {
    EXPECT_EQ(r.body, "api\n");
    reply_thread = std::this_thread::get_id();
    api_done = true;
  });
  // This holds even if the worker has already finished, since the context has not been iterated
  // yet.
  EXPECT_FALSE(api_done) << "an API request never completes inside Dispatch";
  ASSERT_TRUE(RunUntil(context_, [&] { return api_done; }));
  EXPECT_EQ(reply_thread, loop_thread);
  EXPECT_FALSE(api_on_loop_thread) << "the API handler must run off the loop thread";
}

// Two API requests where the first can only finish once the second has started: they
// complete only if requests run in parallel and the loop stays free.
TEST_F(DispatcherTest, SlowRequestsDoNotHoldUpOthers) {
  std::mutex mu;
  std::condition_variable cv;
  bool second_started = false;
  auto assets = AssetHandler::New(EmbeddedFS(kTree), [&](const Request& r) {
    std::unique_lock lock(mu);
    if (r.path == "/first") {
      // Waiting releases the mutex, which lets the second request enter the handler. The predicate
      // also covers the second one starting first. If requests ran one at a time, this would time
      // out and answer 504.
      cv.wait_for(lock, std::chrono::seconds(60), [&] { return second_started; });
      return clientapi::WriteText(second_started ? 200 : 504, "first");
    }
    second_started = true;
    cv.notify_all();
    return clientapi::WriteText(200, "second");
  });
  ASSERT_TRUE(assets.has_value());
  Dispatcher dispatcher(&*assets, context_, {});
  int done = 0;
  std::vector<int> statuses;
  for (const char* path : {"/first", "/second"}) {
    dispatcher.Dispatch(Make("POST", path), [&](Response r) {
      statuses.push_back(r.status);
      ++done;
    });
  }
  ASSERT_TRUE(RunUntil(context_, [&] { return done == 2; }));
  // The order of the replies is left open; a 504 from the first request is what would fail here.
  EXPECT_THAT(statuses, ::testing::Each(200));
}

TEST_F(DispatcherTest, DestructionWaitsForRunningRequests) {
  std::atomic<bool> finished{false};
  auto assets = AssetHandler::New(EmbeddedFS(kTree), [&](const Request&) {
    // The flag is set only after the sleep, so a destructor that returned early would leave it
    // false at the check after the inner scope.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    finished = true;
    return Response{};
  });
  ASSERT_TRUE(assets.has_value());
  {
    Dispatcher dispatcher(&*assets, context_, {});
    dispatcher.Dispatch(Make("POST", "/slow"), [](Response) {});
  }
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace vellumark::shell
