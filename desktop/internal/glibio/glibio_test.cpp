#include "desktop/internal/glibio/glibio.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/testing.h"

namespace vellumark::glibio {
namespace {

using namespace std::chrono_literals;
using base::testing::FailedWith;
using base::testing::FailedWithText;

// GLib's slice allocator hides a released GObject from AddressSanitizer; with plain
// malloc a use after release is reported.
const bool kPlainMalloc = [] { return setenv("G_SLICE", "always-malloc", 1) == 0; }();

// A loopback HTTP server for one GET: it sends the headers and the first half of a
// 64-byte body, stalls until `Release()`, then sends the rest.
class StallingServer {
 public:
  StallingServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 1);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~StallingServer() {
    Release();
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/file"; }
  void Release() {
    if (!released_.exchange(true)) go_.set_value();
  }

 private:
  void Serve() {
    int c = accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    char req[4096];
    (void)!read(c, req, sizeof req);
    std::string head =
        "HTTP/1.1 200 OK\r\nContent-Length: 64\r\nConnection: close\r\n\r\n" + std::string(32, 'a');
    (void)!write(c, head.data(), head.size());
    go_future_.wait();
    std::string rest(32, 'b');
    (void)!write(c, rest.data(), rest.size());
    close(c);
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::promise<void> go_;
  std::shared_future<void> go_future_ = go_.get_future().share();
  std::atomic<bool> released_{false};
};

class GlibIOTest : public ::testing::Test {
 protected:
  GlibIOTest() : session_(soup_session_new()) {}
  GObjectPtr<SoupSession> session_;
};

// The deadline passes during the download; while the context is still running its
// callbacks (an earlier one is slow), the download ends on its own and the request is
// destroyed. Its cancellable must outlive the context's cancellation of it.
TEST_F(GlibIOTest, DeadlineDuringADownloadThatEndsWhileTheDeadlineFires) {
  ASSERT_TRUE(kPlainMalloc);
  StallingServer server;
  base::Context ctx = base::Context::Background().WithTimeout(300ms);
  // Registered first, so it runs first when the deadline passes: the rest of the body
  // goes out, and the cancellation of the request waits behind this callback.
  ctx.OnDone([&] {
    server.Release();
    std::this_thread::sleep_for(300ms);
  });
  std::string body;
  {
    auto get = HttpGet::Send(session_.get(), ctx, server.URL());
    ASSERT_TRUE(get.has_value()) << get.error().Text();
    EXPECT_EQ(get->Status(), 200);
    auto read = get->ReadBody(1024, true);
    // Either the body came whole or the read saw the deadline; never half a body.
    if (read) {
      body = *read;
    } else {
      EXPECT_THAT(read, FailedWith(base::ErrDeadlineExceeded));
    }
  }
  if (!body.empty()) {
    EXPECT_EQ(body, std::string(32, 'a') + std::string(32, 'b'));
  }
  ctx.Wait();
}

// The same moment without a server: the owner lets go of the cancellable right after
// the deadline passed, while the context is still cancelling (an earlier callback is
// slow). The cancellation must reach a live object: cancelled first, released after.
// (GLib itself is not instrumented, so the order is checked, not only the memory.)
TEST(ContextCancellable, ReleasedWhileTheDeadlineFires) {
  ASSERT_TRUE(kPlainMalloc);
  struct Events {
    std::atomic<bool> cancelled{false};
    std::atomic<bool> released{false};
    std::atomic<bool> cancelled_after_release{false};
  } ev;
  base::Context ctx = base::Context::Background().WithTimeout(50ms);
  ctx.OnDone([] { std::this_thread::sleep_for(300ms); });
  {
    ContextCancellable cancel(ctx);
    g_signal_connect(cancel.get(), "cancelled", G_CALLBACK(+[](GCancellable*, gpointer p) {
                       auto* e = static_cast<Events*>(p);
                       e->cancelled = true;
                       if (e->released) e->cancelled_after_release = true;
                     }),
                     &ev);
    g_object_weak_ref(
        G_OBJECT(cancel.get()),
        +[](gpointer p, GObject*) { static_cast<Events*>(p)->released = true; }, &ev);
    EXPECT_FALSE(g_cancellable_is_cancelled(cancel.get()));
    ctx.Wait();  // done, its callbacks still running
  }
  EXPECT_TRUE(ev.released);
  EXPECT_TRUE(ev.cancelled) << "the cancellable was released before the deadline cancelled it";
  EXPECT_FALSE(ev.cancelled_after_release);

  // Bound to a context that is already done: cancelled at once.
  ContextCancellable late(ctx);
  EXPECT_TRUE(g_cancellable_is_cancelled(late.get()));
}

TEST_F(GlibIOTest, ADeadlineEndsAStalledDownloadWithTheContextsError) {
  StallingServer server;
  base::Context ctx = base::Context::Background().WithTimeout(200ms);
  auto get = HttpGet::Send(session_.get(), ctx, server.URL());
  ASSERT_TRUE(get.has_value()) << get.error().Text();
  EXPECT_THAT(get->ReadBody(1024, true), FailedWith(base::ErrDeadlineExceeded));
}

TEST_F(GlibIOTest, BodyLimitsAndBadAddresses) {
  struct Case {
    const char* name;
    size_t limit;
    bool fail_beyond;
    const char* want;   // the body, or
    const char* error;  // the error's text
  } cases[] = {
      {"whole", 64, true, nullptr, nullptr},
      {"cut at the limit", 10, false, "aaaaaaaaaa", nullptr},
      {"fails beyond the limit", 10, true, nullptr, "reply is larger than 10 bytes"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    StallingServer server;
    server.Release();
    auto get = HttpGet::Send(session_.get(), base::Context::Background(), server.URL());
    ASSERT_TRUE(get.has_value()) << get.error().Text();
    auto body = get->ReadBody(tc.limit, tc.fail_beyond);
    if (tc.error != nullptr) {
      EXPECT_THAT(body, FailedWithText(tc.error));
    } else {
      ASSERT_TRUE(body.has_value()) << body.error().Text();
      EXPECT_EQ(*body,
                tc.want ? std::string(tc.want) : std::string(32, 'a') + std::string(32, 'b'));
    }
  }
  auto bad = HttpGet::Send(session_.get(), base::Context::Background(), "not a url");
  EXPECT_THAT(bad, FailedWith(ErrBadAddress));
  EXPECT_THAT(bad, FailedWithText("bad address \"not a url\""));
}

}  // namespace
}  // namespace vellumark::glibio
