// The archive server through the project's own client: racing appends, rate limits,
// token lifetimes, quota, request logging, and a restart after kill -9 of the real
// executable with no acknowledged write lost.
#include "server/server.h"

#include <atomic>
#include <barrier>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include <arpa/inet.h>
#include <libsoup/soup.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/bytes.h"
#include "base/log.h"
#include "base/testing.h"
#include "base/uuid.h"
#include "desktop/internal/cloudapi/client.h"
#include "server/server_testing.h"

namespace vellumark::server {
namespace {

using namespace servertest;

// Both clients use one session and append at the same expected head in each round. The server
// accepts an append only at its current head, so the first to commit gets sequence round + 1 and
// the second is refused with seq_mismatch. Thirty rounds must give thirty of each, however the
// wins split between the clients.
TEST_P(ServerTest, ExactlyOneOfTwoRacingAppendsWins) {
  ASSERT_NO_FATAL_FAILURE(StartDefault());
  auto a = Registered("race@example.com");
  auto b = NewClient(srv_->BaseURL());
  b->SetSessionToken(a->SessionToken());
  constexpr int kRounds = 30;
  std::barrier sync(2);
  std::atomic<int> wins{0}, mismatches{0}, other{0};
  auto run = [&](Client* c) {
    for (int round = 0; round < kRounds; ++round) {
      // This wait makes the two appends of a round overlap. The one at the end of the round keeps
      // a fast thread from appending at head round + 1 while the other is still at round, which
      // would blur who raced whom.
      sync.arrive_and_wait();
      auto r = c->AppendLog(ctx_, {Record()}, static_cast<uint64_t>(round));
      if (r.has_value() && *r == std::vector<uint64_t>{static_cast<uint64_t>(round) + 1}) {
        ++wins;
      } else if (!r.has_value() && ErrorCode(r.error()) == "seq_mismatch") {
        ++mismatches;
      } else {
        // Collects whatever is neither a clean win nor a mismatch, such as a wrong sequence or a
        // transport error, so that it cannot pass for either.
        ++other;
      }
      sync.arrive_and_wait();
    }
  };
  std::thread t1(run, a.get()), t2(run, b.get());
  t1.join();
  t2.join();
  EXPECT_EQ(wins, kRounds);
  EXPECT_EQ(mismatches, kRounds);
  EXPECT_EQ(other, 0);
}

// Each thread appends at the head it last saw and, when refused, pulls to learn the new one and
// tries again. The acknowledgements of all threads are then compared with the log itself.
TEST_P(ServerTest, ConcurrentAppendersGetContiguousSequences) {
  ASSERT_NO_FATAL_FAILURE(StartDefault());
  auto owner = Registered("many@example.com");
  constexpr int kThreads = 6, kPerThread = 15;
  std::mutex mu;
  std::map<uint64_t, std::string> acked;  // seq -> record uuid
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      auto c = NewClient(srv_->BaseURL());
      c->SetSessionToken(owner->SessionToken());
      uint64_t head = 0;
      // The counter moves only on an acknowledged append, so refused attempts are retried and each
      // thread ends with exactly 15 accepted calls.
      for (int done = 0; done < kPerThread;) {
        // Two records per call, so batches must stay contiguous too.
        auto recs = std::vector<proto::RecordEnvelope>{Record(), Record()};
        auto r = c->AppendLog(ctx_, recs, head);
        if (r.has_value()) {
          // A failed ASSERT in this lambda ends only this thread; the count after the joins then
          // comes up short.
          ASSERT_EQ(r->size(), 2u);
          EXPECT_EQ((*r)[0], head + 1);
          EXPECT_EQ((*r)[1], head + 2);
          std::lock_guard lock(mu);
          for (size_t i = 0; i < 2; ++i) {
            // emplace reports false when the sequence is already there, which catches one number
            // being acknowledged to two callers.
            EXPECT_TRUE(acked.emplace((*r)[i], recs[i].RecordUUID).second);
          }
          head = (*r)[1];
          ++done;
        } else {
          ASSERT_EQ(ErrorCode(r.error()), "seq_mismatch") << r.error().Text();
          auto page = c->PullLog(ctx_, head);
          ASSERT_TRUE(page.has_value()) << ErrorText(page);
          // Another thread may move the head again before the retry, which then simply costs one
          // more pass.
          head = page->HighWater;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // 6 threads x 15 calls x 2 records = 180. With 180 distinct keys, a smallest of 1 and a largest
  // of 180 leave no room for a gap.
  ASSERT_EQ(acked.size(), size_t{kThreads * kPerThread * 2});
  EXPECT_EQ(acked.begin()->first, 1u);
  EXPECT_EQ(acked.rbegin()->first, acked.size());
  uint64_t since = 0;
  // Reads page by page from the last sequence seen until an empty page marks the end, checking
  // that the stored order and record ids are the acknowledged ones.
  while (true) {
    auto page = owner->PullLog(ctx_, since);
    ASSERT_TRUE(page.has_value());
    if (page->Records.empty()) break;
    for (const auto& r : page->Records) {
      EXPECT_EQ(r.Seq, since + 1);
      EXPECT_EQ(acked[r.Seq], r.RecordUUID);
      since = r.Seq;
    }
  }
  EXPECT_EQ(since, acked.size());
}

// With a burst of 3 and one token a minute, three quick calls for a name pass and the fourth is
// refused.
TEST_P(ServerTest, LoginSaltAndRecoverAreRateLimitedPerUser) {
  Options o;
  o.LogRequests = false;
  o.RateBurst = 3;
  o.RatePerMinute = 1;
  ASSERT_NO_FATAL_FAILURE(Start(std::move(o)));
  auto c = Registered("limited@example.com");
  using Op = std::function<base::Status(const std::string&)>;
  // Wraps calls with different result types as one Status, keeping the original error so that its
  // status, code and retry time can be examined below.
  struct Case {
    std::string name;
    Op op;
  } cases[] = {
      {"login",
       [&](const std::string& u) {
         auto r = c->Login(ctx_, u, B64("secret-0123456789"));
         return r ? base::Ok() : base::Status(base::Fail(r.error()));
       }},
      {"salt",
       [&](const std::string& u) {
         auto r = c->FetchSalt(ctx_, u);
         return r ? base::Ok() : base::Status(base::Fail(r.error()));
       }},
      {"recover",
       [&](const std::string& u) {
         auto r = c->Recover(ctx_, u);
         return r ? base::Ok() : base::Status(base::Fail(r.error()));
       }},
  };
  // Every operation gets three calls for the same name although the earlier ones used theirs up,
  // so the allowance is kept per operation as well. The calls made here stay well below the
  // default burst of 100 per source.
  for (const auto& k : cases) {
    for (int i = 0; i < 3; ++i) VL_EXPECT_OK(k.op("limited@example.com"));
    auto limited = k.op("limited@example.com");
    ASSERT_FALSE(limited.has_value()) << k.name;
    const auto* e = base::As<cloudapi::APIError>(limited.error());
    ASSERT_NE(e, nullptr) << k.name;
    EXPECT_EQ(e->Status, 429) << k.name;
    EXPECT_EQ(e->Code, "rate_limited") << k.name;
    // A token returns within a minute, so the wait cannot exceed 60000 ms. The lower bound shows
    // that it reflects the configured refill and is not just a nominal second.
    EXPECT_GT(e->RetryAfterMs, 1000) << k.name;
    EXPECT_LE(e->RetryAfterMs, 60000) << k.name;
    // Another name has its own allowance (an unknown name fails its login, unlimited).
    auto other = k.op("other-" + k.name + "@example.com");
    // A login with an unknown name fails for its own reason, so only the rate_limited code counts
    // as a failure here.
    EXPECT_TRUE(other.has_value() || ErrorCode(other.error()) != "rate_limited") << k.name;
  }
  // Calls that need a session are not limited by name.
  for (int i = 0; i < 10; ++i) VL_EXPECT_OK(c->GetWraps(ctx_));
}

// Lifetimes are tested by moving the server's clock forward through skew_ms_, so nothing has to
// wait. The skew adds up over the whole test, and each step below starts from the time the
// previous one left.
TEST_P(ServerTest, TokensAreSingleUseAndExpire) {
  ASSERT_NO_FATAL_FAILURE(StartDefault());
  auto c = Registered("tokens@example.com");
  proto::ResetRequest reset;
  reset.Salt = B64("new-salt-0123456789abcdef0123456");
  reset.KDF = {1, 3, 262144, 4, 32};
  reset.AuthSecret = B64("new-secret-0123456");
  reset.Wraps = {{"password", B64("new-pw")}};
  reset.PhraseVerifier = B64(std::string(32, 'v'));

  // Expired after 15 minutes.
  VL_ASSERT_OK_AND_ASSIGN(auto rec, c->Recover(ctx_, "tokens@example.com"));
  // Sixteen minutes is just past the default recovery lifetime of fifteen.
  skew_ms_ += 16 * 60 * 1000;
  reset.RecoveryToken = rec.RecoveryToken;
  EXPECT_EQ(ErrorCode(c->ResetCredentials(ctx_, reset).error()), "unauthorized");

  // Exactly one wrap, tagged "password".
  VL_ASSERT_OK_AND_ASSIGN(rec, c->Recover(ctx_, "tokens@example.com"));
  // One token serves the next four requests. The two refused as invalid must not use it up,
  // because the correct one after them still needs it; sending that one again then finds the token
  // spent.
  reset.RecoveryToken = rec.RecoveryToken;
  auto two = reset;
  two.Wraps.push_back({"phrase", B64("p")});
  EXPECT_EQ(ErrorCode(c->ResetCredentials(ctx_, two).error()), "invalid_request");
  auto wrong_tag = reset;
  wrong_tag.Wraps = {{"phrase", B64("p")}};
  EXPECT_EQ(ErrorCode(c->ResetCredentials(ctx_, wrong_tag).error()), "invalid_request");
  VL_ASSERT_OK(c->ResetCredentials(ctx_, reset));
  EXPECT_EQ(ErrorCode(c->ResetCredentials(ctx_, reset).error()), "unauthorized");

  // Sessions expire when unused for their lifetime, and are extended by use.
  VL_ASSERT_OK(c->Login(ctx_, "tokens@example.com", B64("new-secret-0123456")));
  // The default session lifetime is 30 days. The second call comes 40 days after the login and
  // passes only because the first, at day 20, extended the session. The 31 idle days after that
  // exceed the lifetime.
  skew_ms_ += int64_t{20} * 86400 * 1000;
  VL_ASSERT_OK(c->GetWraps(ctx_));
  skew_ms_ += int64_t{20} * 86400 * 1000;
  VL_ASSERT_OK(c->GetWraps(ctx_));
  skew_ms_ += int64_t{31} * 86400 * 1000;
  EXPECT_EQ(ErrorCode(c->GetWraps(ctx_).error()), "unauthorized");
}

// The server stores only records that every device's verifier accepts: one byte past a
// decoded limit is refused with 413 and nothing is appended; at the limit it is stored.
TEST_P(ServerTest, RecordsPastTheVerifiersLimitsAreRefused) {
  ASSERT_NO_FATAL_FAILURE(StartDefault());
  auto c = Registered("limits@example.com");
  using Edit = void (*)(proto::RecordEnvelope&, size_t);
  // One row for each limited field: its largest decoded size and a function that fills it with n
  // bytes. The lambdas capture nothing, which lets them convert to the plain function pointer
  // type. A new limit in the verifier needs a row here.
  const struct {
    const char* name;
    size_t max;
    Edit edit;
  } kFields[] = {
      {"payload_ciphertext", 1048576,
       [](proto::RecordEnvelope& r, size_t n) { r.PayloadCiphertext = base::Bytes(n, 7); }},
      {"prev_hash", 64, [](proto::RecordEnvelope& r, size_t n) { r.PrevHash = base::Bytes(n, 1); }},
      {"payload_hash", 64,
       [](proto::RecordEnvelope& r, size_t n) { r.PayloadHash = base::Bytes(n, 2); }},
      {"device_signature", 64,
       [](proto::RecordEnvelope& r, size_t n) { r.DeviceSignature = base::Bytes(n, 3); }},
      {"op", 64, [](proto::RecordEnvelope& r, size_t n) { r.Op = std::string(n, 'o'); }},
      {"record_uuid", 64,
       [](proto::RecordEnvelope& r, size_t n) { r.RecordUUID = std::string(n, 'u'); }},
      {"created_device_id", 64,
       [](proto::RecordEnvelope& r, size_t n) { r.CreatedDeviceID = std::string(n, 'd'); }},
  };
  uint64_t head = 0;
  for (const auto& f : kFields) {
    SCOPED_TRACE(f.name);
    proto::RecordEnvelope over = Record();
    f.edit(over, f.max + 1);
    // The refused append and the accepted one use the same head, so the second can succeed only if
    // the first left the log untouched. For the first row, 1048577 bytes are refused at head 0,
    // then 1048576 bytes are stored as sequence 1.
    auto refused = c->AppendLog(ctx_, {over}, head);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(ErrorCode(refused.error()), "too_large");
    proto::RecordEnvelope at = Record();
    f.edit(at, f.max);
    VL_ASSERT_OK_AND_ASSIGN(auto seqs, c->AppendLog(ctx_, {at}, head));
    ASSERT_EQ(seqs, std::vector<uint64_t>{head + 1});
    head = seqs[0];
  }
  VL_ASSERT_OK_AND_ASSIGN(auto page, c->PullLog(ctx_, 0));
  // Seven accepted records and no trace of the seven refused ones: the high water equals the last
  // acknowledged sequence.
  EXPECT_EQ(page.HighWater, head);
}

// The two limits are set so that each can be hit alone: 4001 bytes break the object limit of 4000
// while still fitting the quota, and two objects of 3000 bytes are each small enough but together
// exceed 5000.
TEST_P(ServerTest, QuotaAndSizeLimits) {
  Options o;
  o.LogRequests = false;
  o.QuotaBytes = 5000;
  o.MaxObjectBytes = 4000;
  ASSERT_NO_FATAL_FAILURE(Start(std::move(o)));
  // Brackets the registration between two readings of the real clock, for the check of the
  // creation time further down.
  const int64_t before = static_cast<int64_t>(std::time(nullptr));
  auto c = Registered("quota@example.com");
  const int64_t after = static_cast<int64_t>(std::time(nullptr));
  EXPECT_EQ(ErrorCode(c->UploadObject(ctx_, "big", base::Bytes(4001, 0)).error()), "too_large");
  VL_ASSERT_OK(c->UploadObject(ctx_, "a", base::Bytes(3000, 0)));
  auto over = c->UploadObject(ctx_, "b", base::Bytes(3000, 0));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(ErrorCode(over.error()), "quota_exceeded");
  // An oversized record is also refused with 413, so a client has to tell the two cases apart by
  // the code.
  EXPECT_EQ(base::As<cloudapi::APIError>(over.error())->Status, 413);
  VL_ASSERT_OK_AND_ASSIGN(auto usage, c->GetUsage(ctx_));
  // The refused object must leave nothing behind in the count.
  EXPECT_EQ(usage.StoredBytes, 3000);
  EXPECT_EQ(usage.QuotaBytes, 5000);
  // The usage reply also tells when the archive was registered (the devices list shows
  // it as the date its first device was linked).
  EXPECT_GE(usage.ArchiveCreatedAt, before);
  EXPECT_LE(usage.ArchiveCreatedAt, after + 1);  // PostgreSQL rounds its clock's seconds
  // Deleting gives the 3000 bytes back, so the upload refused before now fits.
  VL_ASSERT_OK(c->DeleteObject(ctx_, "a"));
  VL_ASSERT_OK(c->UploadObject(ctx_, "b", base::Bytes(3000, 0)));
}

// Captures the log of a whole server run with default options, which log requests, and searches it
// for the expected login line and for the credentials used.
TEST_P(ServerTest, RequestLogNamesTheRequestButNoSecret) {
  std::mutex mu;
  std::vector<std::string> lines;
  base::ScopedLogCapture capture([&](std::string_view l) {
    // Lines may come from the server's threads as well as this one.
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  });
  ASSERT_NO_FATAL_FAILURE(Start(Options{}));
  auto c = Registered("log@example.com");
  VL_ASSERT_OK(c->Login(ctx_, "log@example.com", B64("secret-0123456789")));
  VL_ASSERT_OK(c->Recover(ctx_, "log@example.com"));
  std::string token = c->SessionToken();
  // Stopping joins the server's threads, so the lines are complete before they are read.
  srv_->Stop();
  // Held to the end of the test. The capture callback takes the same mutex, so nothing that logs
  // may be called from here on.
  std::lock_guard lock(mu);
  std::regex shape(R"(server: POST /v1/auth/login 200 \d+\.\dms)");
  bool found = false;
  for (const auto& l : lines) {
    found = found || std::regex_match(l, shape);
    EXPECT_EQ(l.find(token), std::string::npos) << l;
    EXPECT_EQ(l.find(B64("secret-0123456789")), std::string::npos) << l;
  }
  EXPECT_TRUE(found);
}

// Uses libsoup directly so that the raw bytes of the stream can be seen, comments included. The
// interval is cut to one second to keep the test short.
TEST_P(ServerTest, EventStreamSendsKeepAliveComments) {
  Options o;
  o.LogRequests = false;
  o.KeepAliveSeconds = 1;
  ASSERT_NO_FATAL_FAILURE(Start(std::move(o)));
  auto c = Registered("alive@example.com");
  SoupSession* session = soup_session_new();
  SoupMessage* msg = soup_message_new("GET", (srv_->BaseURL() + "/v1/archive/events").c_str());
  soup_message_headers_replace(soup_message_get_request_headers(msg), "Authorization",
                               ("Bearer " + c->SessionToken()).c_str());
  GInputStream* in = soup_session_send(session, msg, nullptr, nullptr);
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(soup_message_get_status(msg), 200);
  EXPECT_STREQ(
      soup_message_headers_get_content_type(soup_message_get_response_headers(msg), nullptr),
      "text/event-stream");
  std::string seen;
  char buf[256];
  // A read may end in the middle of a comment, so the search covers everything received so far.
  // The cap of about 4096 bytes ends the loop if the stream carries other data but never a
  // keep-alive.
  while (seen.find(": keep-alive\n\n") == std::string::npos && seen.size() < 4096) {
    gssize n = g_input_stream_read(in, buf, sizeof buf, nullptr, nullptr);
    ASSERT_GT(n, 0);
    seen.append(buf, static_cast<size_t>(n));
  }
  EXPECT_NE(seen.find(": keep-alive\n\n"), std::string::npos);
  g_object_unref(in);
  g_object_unref(msg);
  g_object_unref(session);
}

// Descriptors open in this process, the server's included.
size_t OpenDescriptors() {
  size_t n = 0;
  // The directory iterator holds a descriptor of its own, which is counted too. It adds the same
  // to every call, so differences between two calls remain right.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A plain TCP connection to the server, closed with the object.
class RawConn {
 public:
  // A failed connect leaves fd_ at -1, which Exchange reports as text and the destructor skips.
  explicit RawConn(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~RawConn() {
    if (fd_ >= 0) close(fd_);
  }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  // One kept-alive request of the session `token` and its whole reply; returns the
  // status line.
  std::string Exchange(const std::string& token) {
    // Failures are returned as text in place of the status line, so a failed comparison prints the
    // reason.
    if (fd_ < 0) return "no connection";
    const std::string req =
        "GET /v1/archive/usage HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Authorization: Bearer " +
        token + "\r\n\r\n";
    // MSG_NOSIGNAL turns writing to a closed connection into an error; otherwise SIGPIPE could end
    // the whole test process. A partial send also counts as failed.
    if (send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
      return "send failed";
    }
    std::string in;
    size_t end = std::string::npos, want = 0;
    char buf[4096];
    // Reads up to the blank line and then the announced body, so that no leftover bytes are taken
    // for the next reply. With headers of 120 bytes and a body of 50, the loop runs until 120 + 4
    // + 50 = 174 bytes are in. Without a Content-Length the body counts as empty.
    while (end == std::string::npos || in.size() < end + 4 + want) {
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return "connection ended";
      in.append(buf, static_cast<size_t>(n));
      if (end == std::string::npos && (end = in.find("\r\n\r\n")) != std::string::npos) {
        std::smatch m;
        std::string head = in.substr(0, end);
        if (std::regex_search(head, m,
                              std::regex("Content-Length: *([0-9]+)", std::regex::icase))) {
          want = std::stoul(m[1]);
        }
      }
    }
    return in.substr(0, in.find("\r\n"));
  }

 private:
  int fd_ = -1;
};

// Connections that clients close after a kept-alive exchange are released by the server
// (else a client that does not reuse connections uses up its descriptors, and then
// nothing is accepted); a connection still open keeps working.
TEST_P(ServerTest, ConnectionsClosedByTheirClientsAreReleased) {
  ASSERT_NO_FATAL_FAILURE(StartDefault());
  const std::string token = Registered("released@example.com")->SessionToken();
  RawConn kept(srv_->Port());
  ASSERT_EQ(kept.Exchange(token), "HTTP/1.1 200 OK");
  // Taken while the kept connection is open. The server runs in this process, so both ends of that
  // connection are part of the baseline.
  const size_t before = OpenDescriptors();
  // Each connection closes its client end when the iteration finishes. Server ends that were never
  // released would leave the count about 40 above the baseline, far beyond the margin of 4 allowed
  // below.
  for (int i = 0; i < 40; ++i) {
    RawConn c(srv_->Port());
    ASSERT_EQ(c.Exchange(token), "HTTP/1.1 200 OK");
  }
  // Polled: the server looks for them about once a second; the deadline is generous for
  // a loaded machine.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (OpenDescriptors() > before + 4 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_LE(OpenDescriptors(), before + 4);
  // The open connection was left alone by the same sweeps.
  EXPECT_EQ(kept.Exchange(token), "HTTP/1.1 200 OK");
}

// Covers both spellings of an option, "--name=value" and "--name value", and a proxy list whose
// empty entry is dropped. An option that is not given keeps its default, as MaxFileBytes shows.
TEST(ServerOptions, CommandLine) {
  bool help = false;
  auto o = ParseArgs(
      {"--listen=127.0.0.1:9000", "--data", "/tmp/d", "--page-size", "4096", "--quota-bytes", "0",
       "--favicon-dir", "/icons", "--trusted-proxies", "10.0.0.0/8,,fd00::/8"},
      &help);
  VL_ASSERT_OK(o);
  EXPECT_FALSE(help);
  EXPECT_EQ(o->Listen, "127.0.0.1:9000");
  EXPECT_EQ(o->PageSize, 4096);
  EXPECT_EQ(o->QuotaBytes, 0);
  EXPECT_EQ(o->FaviconDir, "/icons");
  EXPECT_EQ(o->MaxFileBytes, int64_t{1} << 30);
  EXPECT_EQ(o->TrustedProxies, (std::vector<std::string>{"10.0.0.0/8", "fd00::/8"}));

  // The complete error text is compared, so rewording a message in ParseArgs means changing its
  // row here.
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } bad[] = {
      {{"--listen", "x:1"}, "server: --data is required"},
      {{"--data", "d", "--page-size", "4097"},
       "server: --page-size: want a number from 1 to 4096, got \"4097\""},
      {{"--data", "d", "--bogus", "1"}, "server: unknown option \"--bogus\" (see --help)"},
      {{"--data"}, "server: --data needs a value"},
      {{"--store", "postgres://db/vl"}, "server: --blobs is required with a PostgreSQL store"},
      {{"--data", "d", "--store", "mysql://db"}, "server: --store wants sqlite or postgres://..."},
      {{"--data", "d", "--trusted-proxies", "10.0.0.0/8,proxy.example"},
       "server: invalid address \"proxy.example\""},
  };
  for (const auto& c : bad) {
    EXPECT_EQ(ErrorText(ParseArgs(c.args, &help)), c.error);
  }
  // A PostgreSQL store needs no data folder.
  o = ParseArgs({"--store", "postgresql:///vl?host=/run/pg", "--blobs", "/mnt/bodies"}, &help);
  VL_ASSERT_OK(o);
  EXPECT_EQ(o->Store, "postgresql:///vl?host=/run/pg");
  EXPECT_EQ(o->BlobsDir, "/mnt/bodies");
  EXPECT_TRUE(o->DataDir.empty());
  // Help succeeds even though no data folder is given, which would otherwise be an error.
  VL_ASSERT_OK(ParseArgs({"--help"}, &help));
  EXPECT_TRUE(help);
}

// ---------------------------------------------------------------------------
// The real executable, killed with SIGKILL while writes are in flight.

class ServerCrash : public ::testing::TestWithParam<StoreKind> {
 protected:
  void SetUp() override { VL_SKIP_WITHOUT_CLUSTER(GetParam()); }
  // The command-line arguments of the store under `dir`, the same for every process.
  std::vector<std::string> StoreArgs(const std::string& dir) {
    // UseStore fills in Options as for a server inside the test; a separate process needs the same
    // choice as flags. A test calls this once and passes the result to both of its processes, so
    // the second finds the data of the first.
    Options o;
    UseStore(GetParam(), dir, &db_, &o);
    if (GetParam() == StoreKind::kSQLite) return {"--data", o.DataDir};
    return {"--store", o.Store, "--blobs", o.BlobsDir};
  }
  // Owned by the fixture, so the database outlives the killed process and is there for its
  // successor.
  std::unique_ptr<TestDatabase> db_;
};

// Three threads append records and a fourth uploads objects while the process is killed. A write
// enters the acked maps only after its reply arrived, and the restarted server must have every one
// of them.
TEST_P(ServerCrash, NothingAcknowledgedIsLostByKill9) {
  TempDir dir;
  const auto data = StoreArgs(dir.path());
  std::string token, fake_salt;
  std::mutex mu;
  std::map<uint64_t, std::string> acked_records;
  std::map<std::string, base::Bytes> acked_objects;
  {
    ServerProcess proc(data);
    ASSERT_FALSE(proc.url().empty());
    auto owner = NewClient(proc.url());
    base::Context ctx = base::Context::Background();
    VL_ASSERT_OK(owner->Register(ctx, Registration("crash@example.com")));
    token = owner->SessionToken();
    // This name was never registered, yet the server answers with a salt. It is kept to check that
    // the same name gets the same answer after the restart.
    VL_ASSERT_OK_AND_ASSIGN(auto salt, owner->FetchSalt(ctx, "ghost@example.com"));
    fake_salt = salt.Salt;

    std::atomic<bool> stop{false};
    std::atomic<int> writes{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < 3; ++t) {
      writers.emplace_back([&] {
        auto c = NewClient(proc.url());
        c->SetSessionToken(token);
        uint64_t head = 0;
        while (!stop) {
          auto rec = Record();
          // All three writers compete for one log, so refusals are normal here and only move the
          // head forward.
          auto r = c->AppendLog(ctx, {rec}, head);
          if (r.has_value()) {
            std::lock_guard lock(mu);
            acked_records[(*r)[0]] = rec.RecordUUID;
            head = (*r)[0];
            ++writes;
          } else if (ErrorCode(r.error()) == "seq_mismatch") {
            auto page = c->PullLog(ctx, head);
            if (!page) return;
            head = page->HighWater;
          } else {
            return;  // the server is gone
          }
        }
      });
    }
    writers.emplace_back([&] {
      auto c = NewClient(proc.url());
      c->SetSessionToken(token);
      while (!stop) {
        std::string id = base::NewUUID();
        base::Bytes body = base::RandomBytes(64 * 1024);
        auto r = c->UploadObject(ctx, id, body);
        if (!r.has_value()) return;
        std::lock_guard lock(mu);
        acked_objects[id] = std::move(body);
        ++writes;
      }
    });
    // Kill in the middle of the traffic.
    while (writes < 60) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The kill comes before stop is set, so the writers are still sending when the process dies.
    // The first failed call ends each of them. They must be joined inside this block because they
    // use proc, stop and writes by reference.
    proc.Kill();
    stop = true;
    for (auto& w : writers) w.join();
  }
  ASSERT_FALSE(acked_records.empty());
  ASSERT_FALSE(acked_objects.empty());

  ServerProcess again(data);
  ASSERT_FALSE(again.url().empty());
  auto c = NewClient(again.url());
  // The token from before the kill is used without a new login, so the session has to survive as
  // well.
  c->SetSessionToken(token);
  base::Context ctx = base::Context::Background();
  uint64_t since = 0;
  std::map<uint64_t, std::string> stored;
  for (;;) {
    VL_ASSERT_OK_AND_ASSIGN(auto page, c->PullLog(ctx, since));
    if (page.Records.empty()) break;
    for (const auto& r : page.Records) {
      ASSERT_EQ(r.Seq, since + 1) << "gap in the log";
      stored[r.Seq] = r.RecordUUID;
      since = r.Seq;
    }
  }
  // The log may hold more than was acknowledged, since a record can be committed just before the
  // kill without its reply getting out. Only the acknowledged ones are required.
  for (const auto& [seq, uuid] : acked_records) {
    ASSERT_TRUE(stored.count(seq)) << "acknowledged seq " << seq << " lost";
    EXPECT_EQ(stored[seq], uuid);
  }
  for (const auto& [id, body] : acked_objects) {
    cloudapi::BufferWriter out;
    VL_ASSERT_OK(c->GetObject(ctx, id, out));
    EXPECT_EQ(out.data, body) << id;
  }
  // The next append continues the log; the fake salt survives the restart.
  VL_ASSERT_OK_AND_ASSIGN(auto seqs, c->AppendLog(ctx, {Record()}, since));
  // The new record must follow directly on the last one read, so the restart has neither reused
  // nor skipped a number.
  EXPECT_EQ(seqs, std::vector<uint64_t>{since + 1});
  VL_ASSERT_OK_AND_ASSIGN(auto salt, c->FetchSalt(ctx, "ghost@example.com"));
  EXPECT_EQ(salt.Salt, fake_salt);
}

// Batch uploads in flight when the server is killed: every object of an acknowledged
// batch is there with its bytes after the restart, and a batch cut off by the kill can
// be sent again whole (what it left behind is found already stored, never half-stored).
TEST_P(ServerCrash, NoObjectOfAnAcknowledgedBatchIsLostByKill9) {
  TempDir dir;
  const auto data = StoreArgs(dir.path());
  std::string token;
  std::mutex mu;
  std::map<std::string, base::Bytes> acked, unacked;
  int64_t base_usage = 0;
  {
    ServerProcess proc(data);
    ASSERT_FALSE(proc.url().empty());
    auto owner = NewClient(proc.url());
    base::Context ctx = base::Context::Background();
    VL_ASSERT_OK(owner->Register(ctx, Registration("batch-crash@example.com")));
    token = owner->SessionToken();
    VL_ASSERT_OK_AND_ASSIGN(auto usage, owner->GetUsage(ctx));
    // Usage before the first batch, the starting point for the exact total at the end.
    base_usage = usage.StoredBytes;
    std::atomic<bool> stop{false};
    std::atomic<int> batches{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < 3; ++t) {
      writers.emplace_back([&] {
        auto c = NewClient(proc.url());
        c->SetSessionToken(token);
        while (!stop) {
          std::vector<std::pair<std::string, base::Bytes>> batch;
          // Sizes run from 1024 to 1024 + 997 x 15 = 15979 bytes, all different within a batch, so
          // bodies stored under the wrong id show in their length as well as their content.
          for (int i = 0; i < 16; ++i) {
            batch.emplace_back(base::NewUUID(), base::RandomBytes(1024 + 997 * i));
          }
          std::vector<cloudapi::Client::BatchObject> objects;
          for (const auto& [id, body] : batch) objects.push_back({id, body});
          auto r = c->UploadObjects(ctx, objects);
          std::lock_guard lock(mu);
          // One reply decides for the whole batch, so its 16 objects go to the same map. The
          // bodies are moved only now, after the upload that was built from them has returned. A
          // writer stops at its first failure, so unacked holds at most 3 x 16 = 48 objects.
          for (auto& [id, body] : batch) (r ? acked : unacked)[id] = std::move(body);
          if (!r) return;  // the server is gone
          ++batches;
        }
      });
    }
    while (batches < 30) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    proc.Kill();
    stop = true;
    for (auto& w : writers) w.join();
  }
  ASSERT_FALSE(acked.empty());

  ServerProcess again(data);
  ASSERT_FALSE(again.url().empty());
  auto c = NewClient(again.url());
  c->SetSessionToken(token);
  base::Context ctx = base::Context::Background();
  for (const auto& [id, body] : acked) {
    cloudapi::BufferWriter out;
    VL_ASSERT_OK(c->GetObject(ctx, id, out));
    EXPECT_EQ(out.data, body) << id;
  }
  std::vector<cloudapi::Client::BatchObject> resend;
  // Collects the cut-off batches into a single upload under their old ids, whether or not the
  // first attempt stored part of them.
  for (const auto& [id, body] : unacked) resend.push_back({id, body});
  VL_ASSERT_OK_AND_ASSIGN(auto results, c->UploadObjects(ctx, resend));
  ASSERT_EQ(results.size(), resend.size());
  for (size_t i = 0; i < resend.size(); ++i) {
    // Results are matched to the request by position, and each must give the full size even when
    // the object was there already.
    EXPECT_EQ(results[i].Size, static_cast<int64_t>(resend[i].Body.size())) << resend[i].ID;
    cloudapi::BufferWriter out;
    VL_ASSERT_OK(c->GetObject(ctx, resend[i].ID, out));
    EXPECT_EQ(out.data, unacked[std::string(resend[i].ID)]);
  }
  VL_ASSERT_OK_AND_ASSIGN(auto usage, c->GetUsage(ctx));
  // Every id is a fresh UUID and sits in just one of the two maps, so each body is added once. An
  // object stored before the kill and then sent again must not be charged twice.
  int64_t want = base_usage;
  for (const auto& [id, body] : acked) want += static_cast<int64_t>(body.size());
  for (const auto& [id, body] : unacked) want += static_cast<int64_t>(body.size());
  EXPECT_EQ(usage.StoredBytes, want) << "usage counts exactly the stored bodies";
}

// Runs every test of both fixtures once on SQLite and once on PostgreSQL, so a new TEST_P has to
// hold for either store.
INSTANTIATE_TEST_SUITE_P(server, ServerTest,
                         ::testing::Values(StoreKind::kSQLite, StoreKind::kPostgres), StoreName);
INSTANTIATE_TEST_SUITE_P(server, ServerCrash,
                         ::testing::Values(StoreKind::kSQLite, StoreKind::kPostgres), StoreName);

}  // namespace
}  // namespace vellumark::server
