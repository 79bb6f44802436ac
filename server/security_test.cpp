// The server against clients that do not play fair: a stolen session, a full archive,
// oversized and endless requests, many connections, guessing from many places.
#include <regex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "server/server_testing.h"

namespace vellumark::server {
namespace {

using namespace servertest;

class SecurityTest : public ServerTest {};

// A plain TCP connection to the server from a chosen loopback address.
class Raw {
 public:
  explicit Raw(uint16_t port, const char* source = "127.0.0.1") {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~Raw() {
    if (fd_ >= 0) close(fd_);
  }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;

  bool Send(std::string_view data) {
    return fd_ >= 0 &&
           send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }
  // The reply's status line, "closed" when the server ended the connection first, or
  // "timeout".
  std::string Status(int timeout_ms = 10000) {
    std::string in;
    while (in.find("\r\n") == std::string::npos) {
      int got = Read(&in, timeout_ms);
      if (got == 0) return "closed";
      if (got < 0) return "timeout";
    }
    return in.substr(0, in.find("\r\n"));
  }
  // The whole reply to a request, read until its body is complete.
  std::string Reply(int timeout_ms = 10000) {
    std::string in;
    size_t end = std::string::npos, want = 0;
    while (end == std::string::npos || in.size() < end + 4 + want) {
      if (Read(&in, timeout_ms) <= 0) return in;
      if (end == std::string::npos && (end = in.find("\r\n\r\n")) != std::string::npos) {
        std::smatch m;
        std::string head = in.substr(0, end);
        if (std::regex_search(head, m,
                              std::regex("Content-Length: *([0-9]+)", std::regex::icase))) {
          want = std::stoul(m[1]);
        }
      }
    }
    return in;
  }
  // Whether the server closes the connection within the time (data before the end is
  // skipped).
  bool ClosedWithin(int timeout_ms, size_t* skipped = nullptr) {
    std::string sink;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
      int got = Read(&sink, 100);
      if (skipped != nullptr && got > 0) *skipped += static_cast<size_t>(got);
      sink.clear();
      if (got == 0) return true;
    }
    return false;
  }
  // Opens the device-link WebSocket on this connection.
  bool Upgrade(std::string_view token) {
    if (!Send("GET /v1/archive/devices/ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
              "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
              "Sec-WebSocket-Version: 13\r\nAuthorization: Bearer " +
              std::string(token) + "\r\n\r\n")) {
      return false;
    }
    std::string in;
    while (in.find("\r\n\r\n") == std::string::npos) {
      if (Read(&in, 10000) <= 0) return false;
    }
    return in.rfind("HTTP/1.1 101", 0) == 0;
  }

 private:
  // >0 bytes read, 0 at the end (or an error), -1 on time-out.
  int Read(std::string* in, int timeout_ms) {
    if (fd_ < 0) return 0;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return -1;
    char buf[4096];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return 0;
    in->append(buf, static_cast<size_t>(n));
    return static_cast<int>(n);
  }
  int fd_ = -1;
};

std::string Post(std::string_view path, std::string_view body, std::string_view token = "") {
  std::string req = "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!token.empty()) req += "Authorization: Bearer " + std::string(token) + "\r\n";
  req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + std::string(body);
  return req;
}

// A session may add device wraps, never replace the password's or the phrase's.
TEST_P(SecurityTest, ASessionCannotReplaceTheRecoveryWraps) {
  ASSERT_NO_FATAL_FAILURE(StartDefault());
  auto c = Registered("wraps@example.com");
  VL_ASSERT_OK_AND_ASSIGN(auto before, c->GetWraps(ctx_));
  for (std::string tag : {"password", "phrase"}) {
    auto st = c->PutWrap(ctx_, tag, B64("attacker's wrap"));
    ASSERT_FALSE(st.has_value()) << tag;
    EXPECT_EQ(ErrorCode(st.error()), "forbidden") << tag;
    EXPECT_NE(st.error().Text().find("\"" + tag + "\" wrap cannot be replaced"), std::string::npos)
        << st.error().Text();
  }
  VL_ASSERT_OK_AND_ASSIGN(auto after, c->GetWraps(ctx_));
  EXPECT_EQ(after, before);
  VL_ASSERT_OK(c->PutWrap(ctx_, "device:joined1", B64("device wrap")));
}

// An archive at its quota can still record deletions, purges and revocations, and the
// space they free takes new data again; records that add data are refused while full.
TEST_P(SecurityTest, AFullArchiveCanStillBeEmptied) {
  Options o;
  o.LogRequests = false;
  o.QuotaBytes = 6000;
  ASSERT_NO_FATAL_FAILURE(Start(std::move(o)));
  auto c = Registered("full@example.com");
  VL_ASSERT_OK(c->UploadObject(ctx_, "big", base::Bytes(5000, 0)));
  uint64_t head = 0;
  // Fill the rest with records that add data, until the quota refuses one.
  for (;;) {
    auto r = c->AppendLog(ctx_, {Record()}, head);
    if (!r) {
      ASSERT_EQ(ErrorCode(r.error()), "quota_exceeded") << ErrorText(r);
      break;
    }
    head = r->back();
  }
  VL_ASSERT_OK_AND_ASSIGN(auto full, c->GetUsage(ctx_));
  EXPECT_GT(full.StoredBytes, 5500);
  for (std::string op :
       {"msg_deleted", "msg_purged", "file_purged", "device_revoked", "account_removed"}) {
    auto rec = Record();
    rec.Op = op;
    auto r = c->AppendLog(ctx_, {rec}, head);
    ASSERT_TRUE(r.has_value()) << op << ": " << ErrorText(r);
    head = r->back();
  }
  EXPECT_EQ(ErrorCode(c->AppendLog(ctx_, {Record()}, head).error()), "quota_exceeded");
  VL_ASSERT_OK(c->DeleteObject(ctx_, "big"));
  VL_ASSERT_OK(c->AppendLog(ctx_, {Record()}, head));
}

// The recovery token goes to whoever names the user; the reset needs the phrase
// verifier besides, changes nothing without it, and ends every session when it succeeds.
// Logout ends one session only.
TEST_P(SecurityTest, ResetNeedsThePhraseVerifierAndEndsEverySession) {
  ASSERT_NO_FATAL_FAILURE(StartDefault());
  auto owner = Registered("victim@example.com");
  auto second = NewClient(srv_->BaseURL());
  VL_ASSERT_OK(second->Login(ctx_, "victim@example.com", B64("secret-0123456789")));
  auto attacker = NewClient(srv_->BaseURL());
  VL_ASSERT_OK_AND_ASSIGN(auto rec, attacker->Recover(ctx_, "victim@example.com"));
  proto::ResetRequest reset;
  reset.RecoveryToken = rec.RecoveryToken;
  reset.Salt = B64("evil-salt-0123456789abcdef012345");
  reset.KDF = {1, 3, 262144, 4, 32};
  reset.AuthSecret = B64("evil-secret-012345");
  reset.Wraps = {{"password", B64("evil-pw")}};
  struct Case {
    std::string name, verifier;
  } cases[] = {{"none", ""},
               {"wrong", B64(std::string(32, 'x'))},
               {"short", B64("v")},
               {"auth secret instead", B64("secret-0123456789")}};
  for (const auto& k : cases) {
    auto bad = reset;
    bad.PhraseVerifier = k.verifier;
    auto st = attacker->ResetCredentials(ctx_, bad);
    ASSERT_FALSE(st.has_value()) << k.name;
    EXPECT_EQ(ErrorCode(st.error()), "recovery_failed") << k.name;
  }
  // Nothing changed: the old password and sessions work, the token is still good.
  VL_ASSERT_OK(owner->GetWraps(ctx_));
  VL_ASSERT_OK(
      NewClient(srv_->BaseURL())->Login(ctx_, "victim@example.com", B64("secret-0123456789")));
  EXPECT_FALSE(
      NewClient(srv_->BaseURL())->Login(ctx_, "victim@example.com", B64("evil-secret-012345")));

  VL_ASSERT_OK(second->Logout(ctx_));
  EXPECT_EQ(second->SessionToken(), "");
  second->SetSessionToken(owner->SessionToken());
  VL_ASSERT_OK(second->GetWraps(ctx_));  // the owner's session outlived the other's logout

  reset.PhraseVerifier = B64(std::string(32, 'v'));
  VL_ASSERT_OK(attacker->ResetCredentials(ctx_, reset));
  EXPECT_EQ(ErrorCode(owner->GetWraps(ctx_).error()), "unauthorized");
}

// Bodies are refused before they are read wherever they are sent, and JSON may not nest
// without end.
TEST_P(SecurityTest, RequestBodiesAreBoundedOnEveryPath) {
  ASSERT_NO_FATAL_FAILURE(StartDefault());
  auto c = Registered("bodies@example.com");
  std::string big(9000, ' ');
  std::string deep = R"({"username":)" + std::string(100, '[') + std::string(100, ']') + "}";
  struct Case {
    std::string name, request, want;
  } cases[] = {
      {"login", Post("/v1/auth/login", big), "HTTP/1.1 413 Request Entity Too Large"},
      {"register", Post("/v1/auth/register", big), "HTTP/1.1 413 Request Entity Too Large"},
      {"outside the API", Post("/elsewhere", big), "HTTP/1.1 413 Request Entity Too Large"},
      {"socket upgrade",
       "GET /v1/archive/devices/ws HTTP/1.1\r\nHost: x\r\nContent-Length: 9000\r\n\r\n" + big,
       "HTTP/1.1 413 Request Entity Too Large"},
      {"chunked outside the API",
       "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "HTTP/1.1 411 Length Required"},
      {"deep JSON", Post("/v1/auth/salt", deep), "HTTP/1.1 400 Bad Request"},
      {"deep JSON with a session", Post("/v1/archive/log", deep, c->SessionToken()),
       "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& k : cases) {
    Raw conn(srv_->Port());
    ASSERT_TRUE(conn.Send(k.request)) << k.name;
    EXPECT_EQ(conn.Status(), k.want) << k.name;
  }
}

// Guessing a name from one address locks out that address for the name, not the owner
// elsewhere; one address cannot spray many names either.
TEST_P(SecurityTest, RateLimitsAreKeptPerAddressAsWellAsPerName) {
  Options o;
  o.LogRequests = false;
  o.RateBurst = 2;
  o.RatePerMinute = 1;
  o.SourceRateBurst = 6;
  o.SourceRatePerMinute = 1;
  ASSERT_NO_FATAL_FAILURE(Start(std::move(o)));
  ASSERT_TRUE(Registered("owner@example.com"));
  auto login = [&](const char* source, std::string_view user, std::string_view secret) {
    Raw conn(srv_->Port(), source);
    conn.Send(Post("/v1/auth/login", R"({"username":")" + std::string(user) +
                                         R"(","auth_secret":")" + B64(secret) + R"("})"));
    return conn.Status();
  };
  // 127.0.0.2 guesses until it is limited.
  EXPECT_EQ(login("127.0.0.2", "owner@example.com", "guess-1"), "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(login("127.0.0.2", "owner@example.com", "guess-2"), "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(login("127.0.0.2", "owner@example.com", "guess-3"), "HTTP/1.1 429 Unknown Error");
  // The owner, elsewhere, still logs in.
  EXPECT_EQ(login("127.0.0.3", "owner@example.com", "secret-0123456789"), "HTTP/1.1 200 OK");
  // One address trying many names is held back after its own allowance.
  std::vector<std::string> got;
  for (int i = 0; i < 8; ++i) {
    got.push_back(login("127.0.0.4", "name" + std::to_string(i) + "@example.com", "x"));
  }
  EXPECT_EQ(got[5], "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(got[6], "HTTP/1.1 429 Unknown Error");
  EXPECT_EQ(got[7], "HTTP/1.1 429 Unknown Error");
}

// Connections are capped per address; idle ones and ones stalled inside a request are
// closed, which frees their places.
TEST_P(SecurityTest, ConnectionsAreCappedAndIdleOrStalledOnesClosed) {
  Options o;
  o.LogRequests = false;
  o.MaxConnectionsPerSource = 3;
  o.IdleTimeoutSeconds = 2;
  o.RequestTimeoutSeconds = 2;
  ASSERT_NO_FATAL_FAILURE(Start(std::move(o)));
  const std::string get = "GET /v1/archive/usage HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<std::unique_ptr<Raw>> open;
  for (int i = 0; i < 3; ++i) {
    open.push_back(std::make_unique<Raw>(srv_->Port(), "127.0.0.5"));
    ASSERT_TRUE(open.back()->Send(get));
    ASSERT_EQ(open.back()->Status(), "HTTP/1.1 401 Unauthorized");
  }
  Raw fourth(srv_->Port(), "127.0.0.5");
  fourth.Send(get);
  EXPECT_EQ(fourth.Status(), "closed");
  Raw other(srv_->Port(), "127.0.0.6");  // another address has its own places
  other.Send(get);
  EXPECT_EQ(other.Status(), "HTTP/1.1 401 Unauthorized");

  // A request that never ends its headers, and kept-alive connections left idle.
  Raw stalled(srv_->Port(), "127.0.0.7");
  stalled.Send("GET /v1/archive/usage HTTP/1.1\r\nHost:");
  EXPECT_TRUE(stalled.ClosedWithin(15000));
  for (auto& conn : open) EXPECT_TRUE(conn->ClosedWithin(15000));
  Raw again(srv_->Port(), "127.0.0.5");
  again.Send(get);
  EXPECT_EQ(again.Status(), "HTTP/1.1 401 Unauthorized");
}

// One masked WebSocket text frame of `size` bytes, as a client sends it.
std::string TextFrame(size_t size) {
  std::string f = {static_cast<char>(0x81), static_cast<char>(0x80 | 126),
                   static_cast<char>(size >> 8), static_cast<char>(size & 0xff)};
  const char mask[4] = {1, 2, 3, 4};
  f.append(mask, 4);
  for (size_t i = 0; i < size; ++i) f += static_cast<char>('a' ^ mask[i % 4]);
  return f;
}

// A device-link peer that stops reading while another floods the relay is cut off once
// a bounded amount is queued for it, instead of the server holding everything sent.
TEST_P(SecurityTest, ARelayPeerThatStopsReadingIsCutOff) {
  Options o;
  o.LogRequests = false;
  o.MaxQueuedBytes = 256 << 10;
  ASSERT_NO_FATAL_FAILURE(Start(std::move(o)));
  auto c = Registered("relay@example.com");
  Raw stalled(srv_->Port());
  ASSERT_TRUE(stalled.Upgrade(c->SessionToken()));
  Raw flood(srv_->Port());
  ASSERT_TRUE(flood.Upgrade(c->SessionToken()));
  const std::string frame = TextFrame(16 << 10);
  constexpr size_t kFrames = 4096;  // 64 MiB
  for (size_t i = 0; i < kFrames; ++i) ASSERT_TRUE(flood.Send(frame)) << "frame " << i;

  // Reading again, the stalled peer gets what was queued before the cut, then the end.
  size_t received = 0;
  EXPECT_TRUE(stalled.ClosedWithin(30000, &received));
  EXPECT_LT(received, kFrames * frame.size() / 4) << "the relay queued the flood for it";
}

// Uploads still arriving count against the quota; a body size near the largest number
// does not overflow the check.
TEST_P(SecurityTest, UploadsInProgressCountAgainstTheQuota) {
  Options o;
  o.LogRequests = false;
  o.QuotaBytes = 5000;
  o.MaxFileBytes = 0;
  ASSERT_NO_FATAL_FAILURE(Start(std::move(o)));
  auto c = Registered("uploads@example.com");
  auto upload_head = [&](const std::string& path, const std::string& length) {
    return "POST " + path + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + c->SessionToken() +
           "\r\nContent-Length: " + length + "\r\nExpect: 100-continue\r\n\r\n";
  };
  {
    Raw huge(srv_->Port());
    huge.Send(upload_head("/v1/archive/files/huge", "9223372036854775807"));
    EXPECT_EQ(huge.Status(), "HTTP/1.1 413 Request Entity Too Large");
  }
  {
    Raw slow(srv_->Port());
    ASSERT_TRUE(slow.Send(upload_head("/v1/archive/objects/slow", "3000") + "partial"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto second = c->UploadObject(ctx_, "second", base::Bytes(3000, 0));
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(ErrorCode(second.error()), "quota_exceeded");
  }
  // The abandoned upload gives its share back.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  base::Result<proto::UploadResponse> retry = c->UploadObject(ctx_, "second", base::Bytes(3000, 0));
  while (!retry && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    retry = c->UploadObject(ctx_, "second", base::Bytes(3000, 0));
  }
  VL_EXPECT_OK(retry);
}

// An event stream whose session ends (here by logout) is closed by the periodic check.
TEST_P(SecurityTest, StreamsEndWithTheirSession) {
  Options o;
  o.LogRequests = false;
  o.SessionCheckSeconds = 1;
  ASSERT_NO_FATAL_FAILURE(Start(std::move(o)));
  auto c = Registered("stream@example.com");
  Raw stream(srv_->Port());
  stream.Send("GET /v1/archive/events HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
              c->SessionToken() + "\r\n\r\n");
  ASSERT_EQ(stream.Status(), "HTTP/1.1 200 OK");
  EXPECT_FALSE(stream.ClosedWithin(1500));
  VL_ASSERT_OK(c->Logout(ctx_));
  EXPECT_TRUE(stream.ClosedWithin(10000));
}

INSTANTIATE_TEST_SUITE_P(server, SecurityTest,
                         ::testing::Values(StoreKind::kSQLite, StoreKind::kPostgres), StoreName);

}  // namespace
}  // namespace vellumark::server
