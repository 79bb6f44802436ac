// The server against anonymous or greedy clients that try to use it up: bodies sent
// without a session, requests that never end, connections and streams from few
// addresses, device-link floods, and streams of sessions that have ended.
#include <thread>

#include "server/raw_testing.h"
#include "server/server_testing.h"

namespace vellumark::server {
namespace {

using namespace servertest;

class ExhaustionTest : public ServerTest {};

std::string Head(std::string_view method, std::string_view path, std::string_view token,
                 int64_t length) {
  std::string h = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n";
  if (!token.empty()) h += "Authorization: Bearer " + std::string(token) + "\r\n";
  return h + "Content-Type: application/json\r\nContent-Length: " + std::to_string(length) +
         "\r\n\r\n";
}

// Sends `text` a byte every `gap_ms` until the server closes the connection; the
// milliseconds that took, or -1 when it was still open after all of it.
int64_t TrickleUntilClosed(Raw& conn, std::string_view text, int gap_ms) {
  auto start = std::chrono::steady_clock::now();
  for (char c : text) {
    if (!conn.Send(std::string_view(&c, 1)) || conn.ClosedWithin(gap_ms)) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::steady_clock::now() - start)
          .count();
    }
  }
  return -1;
}

// A large body on a session route is refused before any of it arrives unless a live
// session sent it; the connection is closed instead of reading the rest.
TEST_P(ExhaustionTest, BodiesWithoutASessionAreRefusedBeforeTheyAreRead) {
  ASSERT_NO_FATAL_FAILURE(StartDefault());
  struct Case {
    std::string method, path, token;
  } cases[] = {
      {"POST", "/v1/archive/log", "bogus-token"},
      {"POST", "/v1/archive/log", ""},
      {"PUT", "/v1/archive/wraps", "bogus-token"},
      {"GET", "/v1/archive/usage", "bogus-token"},
  };
  for (const auto& k : cases) {
    Raw conn(srv_->Port());
    ASSERT_TRUE(conn.Send(Head(k.method, k.path, k.token, int64_t{60} << 20))) << k.path;
    EXPECT_EQ(conn.Status(5000), "HTTP/1.1 401 Unauthorized") << k.method << " " << k.path;
    EXPECT_TRUE(conn.ClosedWithin(5000)) << k.method << " " << k.path;
  }
  // A live session's body is read and answered.
  auto c = Registered("body@example.com");
  std::string body = proto::Encode(proto::LogAppendRequest{{Record()}, false, 0});
  body.insert(1, std::string(9000, ' '));
  Raw conn(srv_->Port());
  ASSERT_TRUE(conn.Send(
      Head("POST", "/v1/archive/log", c->SessionToken(), static_cast<int64_t>(body.size())) +
      body));
  EXPECT_EQ(conn.Status(), "HTTP/1.1 200 OK");
}

// Only a session's connections are kept alive between requests: what anyone without a
// session sends is answered and the connection closed, so that opening many leaves
// nothing behind in the server.
TEST_P(ExhaustionTest, OnlySessionsKeepTheirConnections) {
  ASSERT_NO_FATAL_FAILURE(StartDefault());
  auto c = Registered("kept@example.com");
  struct Case {
    std::string name, request, status;
    bool kept;
  } cases[] = {
      {"no token", "GET /v1/archive/usage HTTP/1.1\r\nHost: x\r\n\r\n", "401", false},
      {"bogus token",
       "GET /v1/archive/usage HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer bogus\r\n\r\n", "401",
       false},
      {"salt", Post("/v1/auth/salt", R"({"username":"kept@example.com"})"), "200", false},
      {"outside the API", "GET /elsewhere HTTP/1.1\r\nHost: x\r\n\r\n", "404", false},
      {"session",
       "GET /v1/archive/usage HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + c->SessionToken() +
           "\r\n\r\n",
       "200", true},
  };
  for (const auto& k : cases) {
    Raw conn(srv_->Port());
    ASSERT_TRUE(conn.Send(k.request)) << k.name;
    EXPECT_EQ(conn.Status().substr(0, 12), "HTTP/1.1 " + k.status) << k.name;
    EXPECT_EQ(conn.ClosedWithin(1000), !k.kept) << k.name;
  }
}

// Headers must arrive within their deadline and a whole request within its own, however
// steadily the bytes trickle; a connection idle between requests waits for the idle
// time-out instead.
TEST_P(ExhaustionTest, SlowRequestsAreCutOffWhateverTheirPace) {
  Options o;
  o.LogRequests = false;
  o.HeaderTimeoutSeconds = 1;
  o.MaxRequestSeconds = 2;
  o.IdleTimeoutSeconds = 30;
  o.RequestTimeoutSeconds = 30;
  ASSERT_NO_FATAL_FAILURE(Start(std::move(o)));
  auto c = Registered("slow@example.com");
  {
    Raw conn(srv_->Port());
    int64_t ms = TrickleUntilClosed(
        conn, "GET /v1/archive/usage HTTP/1.1\r\nHost: x\r\nX-Padding: " + std::string(200, 'p'),
        100);
    EXPECT_GE(ms, 0) << "headers trickled for 20 s were never cut off";
    EXPECT_LT(ms, 5000);
  }
  {
    Raw conn(srv_->Port());
    ASSERT_TRUE(conn.Send(Head("POST", "/v1/archive/log", c->SessionToken(), 400)));
    int64_t ms = TrickleUntilClosed(conn, R"({"records":[)" + std::string(380, ' '), 100);
    EXPECT_GE(ms, 0) << "a body trickled for 40 s was never cut off";
    EXPECT_LT(ms, 6000);
  }
  {
    Raw conn(srv_->Port());
    ASSERT_TRUE(conn.Send("GET /v1/archive/usage HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                          c->SessionToken() + "\r\n\r\n"));
    ASSERT_EQ(conn.Status(), "HTTP/1.1 200 OK");
    EXPECT_FALSE(conn.ClosedWithin(3000)) << "an idle kept-alive connection was cut off";
  }
}

// Connections from one address cannot keep others out: at the cap of all connections a
// newcomer from elsewhere takes a place of the busiest address. An archive keeps a
// bounded number of event streams, its newest.
TEST_P(ExhaustionTest, FewAddressesCannotFillTheServer) {
  Options o;
  o.LogRequests = false;
  o.MaxConnections = 8;
  o.MaxConnectionsPerSource = 8;
  o.MaxStreamsPerArchive = 2;
  ASSERT_NO_FATAL_FAILURE(Start(std::move(o)));
  auto owner = Registered("owner@example.com");
  auto other = Registered("other@example.com");
  std::vector<std::unique_ptr<Raw>> flood;
  for (int i = 0; i < 8; ++i) {
    flood.push_back(std::make_unique<Raw>(srv_->Port(), "127.0.0.8"));
    ASSERT_TRUE(flood.back()->Send("GET /v1/archive/usage HTTP/1.1\r\nHost:"));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Raw user(srv_->Port(), "127.0.0.9");
  ASSERT_TRUE(user.Send("GET /v1/archive/usage HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                        owner->SessionToken() + "\r\n\r\n"));
  EXPECT_EQ(user.Status(), "HTTP/1.1 200 OK");
  int closed = 0;
  for (auto& conn : flood) closed += conn->ClosedWithin(200) ? 1 : 0;
  EXPECT_GE(closed, 1);
  flood.clear();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // their places are freed

  auto stream = [&](const Client& c) {
    auto s = std::make_unique<Raw>(srv_->Port(), "127.0.0.10");
    s->Send("GET /v1/archive/events HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
            c.SessionToken() + "\r\n\r\n");
    EXPECT_EQ(s->Status(), "HTTP/1.1 200 OK");
    return s;
  };
  auto theirs = stream(*other);
  auto first = stream(*owner);
  auto second = stream(*owner);
  auto third = stream(*owner);
  EXPECT_TRUE(first->ClosedWithin(5000)) << "the archive's oldest stream was kept";
  EXPECT_FALSE(second->ClosedWithin(500));
  EXPECT_FALSE(third->ClosedWithin(100));
  EXPECT_FALSE(theirs->ClosedWithin(100)) << "another archive's stream was ended";
}

// Device-link messages larger than the join needs close their socket; a socket, and an
// archive, sending faster than its allowance has the excess dropped.
TEST_P(ExhaustionTest, DeviceLinkMessagesAreBoundedInSizeAndRate) {
  Options o;
  o.LogRequests = false;
  o.LinkBurst = 5;
  o.LinkPerSecond = 1;
  o.ArchiveLinkBurstBytes = 8 << 10;
  o.ArchiveLinkBytesPerSecond = 1;
  ASSERT_NO_FATAL_FAILURE(Start(std::move(o)));
  auto c = Registered("link@example.com");
  Raw reader(srv_->Port());
  ASSERT_TRUE(reader.Upgrade(c->SessionToken()));
  {
    Raw big(srv_->Port());
    ASSERT_TRUE(big.Upgrade(c->SessionToken()));
    big.Send(TextFrame(100 << 10));
    EXPECT_TRUE(big.ClosedWithin(5000)) << "a 100 KB message was taken";
  }
  size_t got = 0;
  reader.ClosedWithin(300, &got);
  EXPECT_EQ(got, 0u) << "the oversized message was relayed";

  // One socket: 5 of 40 small messages pass.
  Raw chatty(srv_->Port());
  ASSERT_TRUE(chatty.Upgrade(c->SessionToken()));
  const std::string small = TextFrame(100);  // relayed unmasked: 2 + 100 bytes
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(chatty.Send(small));
  got = 0;
  reader.ClosedWithin(1000, &got);
  EXPECT_GE(got, 5 * 102u);
  EXPECT_LE(got, 6 * 102u);

  // Many sockets of the archive together: 8 KiB in all.
  std::vector<std::unique_ptr<Raw>> many;
  for (int i = 0; i < 6; ++i) {
    many.push_back(std::make_unique<Raw>(srv_->Port()));
    ASSERT_TRUE(many.back()->Upgrade(c->SessionToken()));
    for (int j = 0; j < 4; ++j) many.back()->Send(TextFrame(1000));
  }
  got = 0;
  reader.ClosedWithin(1000, &got);
  EXPECT_LE(got, (8u << 10) + 1004);
}

// Ending a session (logout, or a password reset for every session of the archive) ends
// its event streams and sockets at once, not at the next periodic check.
TEST_P(ExhaustionTest, EndedSessionsLoseTheirStreamsAtOnce) {
  Options o;
  o.LogRequests = false;
  o.SessionCheckSeconds = 3600;
  ASSERT_NO_FATAL_FAILURE(Start(std::move(o)));
  auto owner = Registered("ended@example.com");
  auto second = NewClient(srv_->BaseURL());
  VL_ASSERT_OK(second->Login(ctx_, "ended@example.com", B64("secret-0123456789")));
  auto open_stream = [&](const std::string& token) {
    auto s = std::make_unique<Raw>(srv_->Port());
    s->Send("GET /v1/archive/events HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
            "\r\n\r\n");
    EXPECT_EQ(s->Status(), "HTTP/1.1 200 OK");
    return s;
  };
  auto owners = open_stream(owner->SessionToken());
  auto seconds = open_stream(second->SessionToken());
  Raw owners_socket(srv_->Port());
  ASSERT_TRUE(owners_socket.Upgrade(owner->SessionToken()));
  Raw seconds_socket(srv_->Port());
  ASSERT_TRUE(seconds_socket.Upgrade(second->SessionToken()));

  VL_ASSERT_OK(second->Logout(ctx_));
  EXPECT_TRUE(seconds->ClosedWithin(3000));
  EXPECT_TRUE(seconds_socket.ClosedWithin(3000));
  EXPECT_FALSE(owners->ClosedWithin(200)) << "the other session's stream was ended";
  EXPECT_FALSE(owners_socket.ClosedWithin(100));

  VL_ASSERT_OK_AND_ASSIGN(auto rec, NewClient(srv_->BaseURL())->Recover(ctx_, "ended@example.com"));
  proto::ResetRequest reset;
  reset.RecoveryToken = rec.RecoveryToken;
  reset.Salt = B64("new-salt-0123456789abcdef0123456");
  reset.KDF = {1, 3, 262144, 4, 32};
  reset.AuthSecret = B64("new-secret-0123456");
  reset.Wraps = {{"password", B64("new-pw")}};
  reset.PhraseVerifier = B64(std::string(32, 'v'));
  VL_ASSERT_OK(NewClient(srv_->BaseURL())->ResetCredentials(ctx_, reset));
  EXPECT_TRUE(owners->ClosedWithin(3000));
  EXPECT_TRUE(owners_socket.ClosedWithin(3000));
}

// An event stream the client ends is logged as what it was, not as a server error.
TEST(ServerLogTest, AStreamTheClientEndsIsNoServerError) {
  TempDir dir;
  // Keep-alive comments every second, so that the end is noticed at once.
  ServerProcess proc({"--data", dir.path() + "/data", "--keepalive-seconds", "1"});
  ASSERT_FALSE(proc.url().empty());
  auto c = NewClient(proc.url());
  VL_ASSERT_OK(c->Register(base::Context::Background(), Registration("log@example.com")));
  uint16_t port = static_cast<uint16_t>(std::stoi(proc.url().substr(proc.url().rfind(':') + 1)));
  {
    Raw stream(port);
    stream.Send("GET /v1/archive/events HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                c->SessionToken() + "\r\n\r\n");
    ASSERT_EQ(stream.Status(), "HTTP/1.1 200 OK");
  }
  std::string log;
  for (int i = 0; i < 50 && log.find("/v1/archive/events") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    log = proc.Log();
  }
  EXPECT_NE(log.find("GET /v1/archive/events 200"), std::string::npos) << log;
  EXPECT_NE(log.find("closed by the client"), std::string::npos) << log;
  EXPECT_EQ(log.find("/v1/archive/events 500"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(server, ExhaustionTest,
                         ::testing::Values(StoreKind::kSQLite, StoreKind::kPostgres), StoreName);

}  // namespace
}  // namespace vellumark::server
