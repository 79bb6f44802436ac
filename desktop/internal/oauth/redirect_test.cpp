/*
 * Drives RedirectListener over real loopback sockets. Await blocks, so the fixture runs it on a
 * second thread through Wait while the test thread plays the browser with Send and Get. Tests
 * compare status lines first and then take the result from the future. That order matters: the
 * answer goes out before the listener closes, so a "refused" check must come after get().
 */
#include "desktop/internal/oauth/redirect.h"

#include <future>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/testing.h"

namespace vellumark::oauth {
namespace {

using base::testing::FailedWith;

// Sends `request` to 127.0.0.1:port and returns the reply's status line; "refused" when
// nothing listens.
std::string Send(int port, const std::string& request) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return "refused";
  }
  (void)!write(fd, request.data(), request.size());
  std::string reply;
  char buf[4096];
  // Reads to the end of the stream, which arrives because the server closes each connection after
  // its answer.
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<size_t>(n));
  close(fd);
  return reply.substr(0, reply.find("\r\n"));
}

std::string Get(int port, const std::string& target) {
  return Send(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

class RedirectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // 300 ms instead of the default five seconds keeps the silent-connection test short.
    auto l = RedirectListener::Open("/cb", "st-1", std::chrono::milliseconds(300));
    VL_ASSERT_OK(l);
    listener_ = std::move(*l);
    port_ = listener_->Port();
  }
  // The ten-second limit keeps a test from hanging if the redirect is never accepted. The future
  // from std::async also waits for its thread when destroyed, so the thread does not outlive
  // `this`.
  std::future<base::Result<std::string>> Wait(
      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return std::async(std::launch::async, [this, timeout] {
      return listener_->Await(base::Context::Background().WithTimeout(timeout));
    });
  }
  std::unique_ptr<RedirectListener> listener_;
  int port_ = 0;
};

TEST_F(RedirectTest, TheOneRightRedirectEndsItAndTheListenerCloses) {
  EXPECT_EQ(listener_->RedirectURI(), "http://127.0.0.1:" + std::to_string(port_) + "/cb");
  auto result = Wait();
  // Requests that must change nothing: another path, another method, another state, no
  // state, a malformed query, something that is not HTTP.
  EXPECT_EQ(Get(port_, "/favicon.ico"), "HTTP/1.1 404 Not Found");
  // The path must match in full; a longer one that starts with "/cb" is still a stranger, even
  // with the right state.
  EXPECT_EQ(Get(port_, "/cb/x?code=c&state=st-1"), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(Send(port_, "POST /cb?code=c&state=st-1 HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 405 Method Not Allowed");
  EXPECT_EQ(Get(port_, "/cb?code=evil&state=st-2"), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(Get(port_, "/cb?code=evil"), "HTTP/1.1 400 Bad Request");
  // The repeated name makes the query fail to parse, so the correct first state does not count.
  EXPECT_EQ(Get(port_, "/cb?code=evil&state=st-1&state=st-2"), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(Send(port_, "garbage\r\n\r\n"), "HTTP/1.1 400 Bad Request");
  // The real one, percent-encoded.
  EXPECT_EQ(Get(port_, "/cb?state=st%2D1&code=4%2F0Ab+c&scope=x"), "HTTP/1.1 200 OK");
  auto code = result.get();
  VL_ASSERT_OK(code);
  EXPECT_EQ(*code, "4/0Ab c");
  // Nothing listens any more.
  EXPECT_EQ(Get(port_, "/cb?code=again&state=st-1"), "refused");
}

TEST_F(RedirectTest, RefusalEndsItWithTheProvidersCode) {
  auto result = Wait();
  EXPECT_EQ(Get(port_, "/cb?error=access_denied&state=st-1"), "HTTP/1.1 200 OK");
  auto r = result.get();
  EXPECT_THAT(r, FailedWith(ErrRefused));
  EXPECT_EQ(base::testing::ErrorText(r), "oauth: sign-in refused: \"access_denied\"");
  EXPECT_EQ(Get(port_, "/cb?code=c&state=st-1"), "refused");
}

TEST_F(RedirectTest, NoComingBackEndsAtTheDeadline) {
  // The context's limit of 200 ms ends the wait while accept is still blocked, with no connection
  // made.
  auto result = Wait(std::chrono::milliseconds(200));
  auto r = result.get();
  EXPECT_THAT(r, FailedWith(base::ErrDeadlineExceeded));
  EXPECT_EQ(Get(port_, "/cb?code=c&state=st-1"), "refused");
}

TEST_F(RedirectTest, ASilentConnectionIsDroppedAndTheRedirectStillArrives) {
  auto result = Wait();
  // A peer that connects and sends half a request is dropped after the request time-out.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port_));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  (void)!write(fd, "GET /cb", 7);
  // Connections are served one at a time, so this one waits in the kernel's queue until the half
  // request above runs out its 300 ms.
  EXPECT_EQ(Get(port_, "/cb?code=c&state=st-1"), "HTTP/1.1 200 OK");
  close(fd);
  VL_EXPECT_OK(result.get());
}

TEST(ParseQuery, DecodesAndRefusesMalformed) {
  // Covers an escape, a plus sign, an empty part between two '&', a name without '=', and a
  // character of three escaped bytes.
  auto q = ParseQuery("a=1&b=x%20y+z&&c&d=%e2%82%ac");
  VL_ASSERT_OK(q);
  EXPECT_EQ(*q, (std::vector<std::pair<std::string, std::string>>{
                    {"a", "1"}, {"b", "x y z"}, {"c", ""}, {"d", "\xe2\x82\xac"}}));
  // In order: an escape with no digits, one with a single digit, one whose digits are not
  // hexadecimal, and a repeated name.
  for (const char* bad : {"a=%", "a=%4", "a=%zz", "a=1&a=2"}) {
    EXPECT_FALSE(ParseQuery(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace vellumark::oauth
