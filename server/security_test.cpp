// The server against clients that do not play fair: a stolen session, a full archive,
// oversized and endless requests, many connections, guessing from many places.
#include <thread>

#include "server/raw_testing.h"
#include "server/server_testing.h"

namespace vellumark::server {
namespace {

using namespace servertest;

class SecurityTest : public ServerTest {};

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
  // Only small records of the removing kinds go past the quota: a removal that carries
  // data, or an operation that merely ends like one, is refused.
  auto heavy = Record();
  heavy.Op = "msg_deleted";
  heavy.PayloadCiphertext = base::RandomBytes(100000);
  auto disguised = Record();
  disguised.Op = "payload_deleted";
  for (const auto& rec : {heavy, disguised}) {
    auto r = c->AppendLog(ctx_, {rec}, head);
    ASSERT_FALSE(r.has_value()) << rec.Op;
    EXPECT_EQ(ErrorCode(r.error()), "quota_exceeded") << rec.Op;
  }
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

// Wrong logins from one address, however many, cannot hold the name back for everyone:
// a request the per-address limit refuses costs the name nothing. Once failures from
// many addresses hold the name back, the right secret from an address that has not
// failed still logs in, while addresses that failed get no answer to any guess.
TEST_P(SecurityTest, OneAddressCannotLockTheOwnerOut) {
  Options o;
  o.LogRequests = false;
  o.RateBurst = 2;
  o.RatePerMinute = 1;
  o.SourceRateBurst = 1000;
  ASSERT_NO_FATAL_FAILURE(Start(std::move(o)));
  ASSERT_TRUE(Registered("owner@example.com"));
  auto login = [&](const std::string& source, std::string_view secret) {
    Raw conn(srv_->Port(), source.c_str());
    conn.Send(Post("/v1/auth/login",
                   R"({"username":"owner@example.com","auth_secret":")" + B64(secret) + R"("})"));
    return conn.Status();
  };
  const std::string ok = "HTTP/1.1 200 OK", held = "HTTP/1.1 429 Unknown Error",
                    wrong = "HTTP/1.1 401 Unauthorized";
  for (int i = 0; i < 40; ++i) login("127.0.1.1", "guess");
  EXPECT_EQ(login("127.0.1.2", "secret-0123456789"), ok);
  // With the first address's two answered guesses, nine more addresses failing twice
  // each use up the name's allowance of 20.
  for (int a = 10; a < 19; ++a) {
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(login("127.0.1." + std::to_string(a), "guess"), wrong) << a;
    }
  }
  EXPECT_EQ(login("127.0.1.21", "guess"), held);              // one answered-nothing guess ...
  EXPECT_EQ(login("127.0.1.21", "secret-0123456789"), held);  // ... and it has failed
  EXPECT_EQ(login("127.0.1.10", "secret-0123456789"), held);
  EXPECT_EQ(login("127.0.1.22", "secret-0123456789"), ok);
}

// An address that keeps failing for a name is slowed down for good: after twice the
// burst of failures it gets one try a quarter of an hour, however long it waits between
// them, while right secrets from it still pass the ordinary limit.
TEST_P(SecurityTest, FailingAddressesAreSlowedForGood) {
  Options o;
  o.LogRequests = false;
  o.RateBurst = 2;
  o.RatePerMinute = 1;
  o.SourceRateBurst = 1000;
  ASSERT_NO_FATAL_FAILURE(Start(std::move(o)));
  ASSERT_TRUE(Registered("slowed@example.com"));
  auto login = [&](std::string_view secret) {
    Raw conn(srv_->Port(), "127.0.4.1");
    conn.Send(Post("/v1/auth/login",
                   R"({"username":"slowed@example.com","auth_secret":")" + B64(secret) + R"("})"));
    return conn.Status();
  };
  const std::string wrong = "HTTP/1.1 401 Unauthorized", held = "HTTP/1.1 429 Unknown Error";
  // Each guess two minutes after the last, within the per-address rate.
  std::vector<std::string> got;
  for (int i = 0; i < 6; ++i) {
    got.push_back(login("guess"));
    skew_ms_ += 2 * 60 * 1000;
  }
  EXPECT_EQ(got, (std::vector<std::string>{wrong, wrong, wrong, wrong, held, held}));
  skew_ms_ += 15 * 60 * 1000;
  EXPECT_EQ(login("guess"), wrong);
  EXPECT_EQ(login("guess"), held);
}

// Behind trusted proxies each client is limited by its own address from
// X-Forwarded-For; from anyone else the header changes nothing.
TEST_P(SecurityTest, TrustedProxiesNameTheClientForTheLimits) {
  Options o;
  o.LogRequests = false;
  o.RateBurst = 2;
  o.RatePerMinute = 1;
  o.SourceRateBurst = 1000;
  o.TrustedProxies = {"127.0.2.0/24"};
  ASSERT_NO_FATAL_FAILURE(Start(std::move(o)));
  auto salt = [&](const char* peer, const std::string& forwarded) {
    Raw conn(srv_->Port(), peer);
    std::string req = Post("/v1/auth/salt", R"({"username":"proxied@example.com"})");
    req.insert(req.find("\r\n") + 2, "X-Forwarded-For: " + forwarded + "\r\n");
    conn.Send(req);
    return conn.Status();
  };
  const std::string ok = "HTTP/1.1 200 OK", held = "HTTP/1.1 429 Unknown Error";
  struct Case {
    const char* peer;
    std::string forwarded, want;
  } cases[] = {
      {"127.0.2.1", "198.51.100.1", ok},
      {"127.0.2.2", "198.51.100.1", ok},  // another proxy, the same client
      {"127.0.2.1", "198.51.100.1", held},
      {"127.0.2.1", "198.51.100.2", ok},
      {"127.0.2.1", "198.51.100.1, 127.0.2.9", held},
      {"127.0.2.1", "203.0.113.7, 198.51.100.2", ok},  // what the client wrote is not trusted
      {"127.0.3.1", "198.51.100.3", ok},               // not a proxy: limited by its own address
      {"127.0.3.1", "198.51.100.4", ok},
      {"127.0.3.1", "198.51.100.5", held},
  };
  for (const auto& k : cases)
    EXPECT_EQ(salt(k.peer, k.forwarded), k.want) << k.peer << " " << k.forwarded;
}

// Recovery does not tell which names have an archive: the answer's form, and a reset
// tried with the token it gives, are the same for a real name and an unknown one.
TEST_P(SecurityTest, RecoveryTellsNothingOfWhichNamesExist) {
  ASSERT_NO_FATAL_FAILURE(StartDefault());
  ASSERT_TRUE(Registered("real@example.com"));
  auto attacker = NewClient(srv_->BaseURL());
  for (std::string name : {"real@example.com", "unknown@example.com"}) {
    VL_ASSERT_OK_AND_ASSIGN(auto rec, attacker->Recover(ctx_, name));
    ASSERT_EQ(rec.Wraps.size(), 1u) << name;
    EXPECT_EQ(rec.Wraps[0].FactorTag, "phrase") << name;
    proto::ResetRequest reset;
    reset.RecoveryToken = rec.RecoveryToken;
    reset.Salt = B64("evil-salt-0123456789abcdef012345");
    reset.KDF = {1, 3, 262144, 4, 32};
    reset.AuthSecret = B64("evil-secret-012345");
    reset.Wraps = {{"password", B64("evil-pw")}};
    reset.PhraseVerifier = B64(std::string(32, 'x'));
    auto st = attacker->ResetCredentials(ctx_, reset);
    ASSERT_FALSE(st.has_value()) << name;
    EXPECT_EQ(ErrorCode(st.error()), "recovery_failed") << name;
  }
}

// Connections are capped per address: one whose every connection is in use gets no
// more, while an idle one gives its place to the same address's newcomer. Idle ones,
// ones slow with their headers and ones stalled inside a request are closed, which
// frees their places.
TEST_P(SecurityTest, ConnectionsAreCappedAndIdleOrStalledOnesClosed) {
  Options o;
  o.LogRequests = false;
  o.MaxConnectionsPerSource = 3;
  o.IdleTimeoutSeconds = 2;
  o.HeaderTimeoutSeconds = 2;
  o.RequestTimeoutSeconds = 2;
  ASSERT_NO_FATAL_FAILURE(Start(std::move(o)));
  const std::string get = "GET /v1/archive/usage HTTP/1.1\r\nHost: x\r\n\r\n";
  // Kept-alive idle connections of a session: a fourth takes the oldest one's place.
  auto c = Registered("idle@example.com");
  const std::string session_get =
      "GET /v1/archive/usage HTTP/1.1\r\nHost: x\r\n"
      "Authorization: Bearer " +
      c->SessionToken() + "\r\n\r\n";
  std::vector<std::unique_ptr<Raw>> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(std::make_unique<Raw>(srv_->Port(), "127.0.0.4"));
    ASSERT_TRUE(idle.back()->Send(session_get));
    ASSERT_EQ(idle.back()->Status(), "HTTP/1.1 200 OK") << i;
    if (i < 3) {
      EXPECT_FALSE(idle.back()->ClosedWithin(100)) << i;
    }
  }
  EXPECT_TRUE(idle.front()->ClosedWithin(1000));
  EXPECT_FALSE(idle.back()->ClosedWithin(100));

  // Connections inside a request's headers are in use: a fourth is refused.
  std::vector<std::unique_ptr<Raw>> open;
  for (int i = 0; i < 3; ++i) {
    open.push_back(std::make_unique<Raw>(srv_->Port(), "127.0.0.5"));
    ASSERT_TRUE(open.back()->Send("GET /v1/archive/usage HTTP/1.1\r\nHost:"));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Raw fourth(srv_->Port(), "127.0.0.5");
  fourth.Send(get);
  EXPECT_EQ(fourth.Status(), "closed");
  Raw other(srv_->Port(), "127.0.0.6");  // another address has its own places
  other.Send(get);
  EXPECT_EQ(other.Status(), "HTTP/1.1 401 Unauthorized");

  // The unfinished headers, and kept-alive connections left idle, are closed.
  for (auto& conn : open) EXPECT_TRUE(conn->ClosedWithin(15000));
  for (size_t i = 1; i < idle.size(); ++i) EXPECT_TRUE(idle[i]->ClosedWithin(15000));
  Raw again(srv_->Port(), "127.0.0.5");
  again.Send(get);
  EXPECT_EQ(again.Status(), "HTTP/1.1 401 Unauthorized");
}

// A device-link peer that stops reading while another floods the relay is cut off once
// a bounded amount is queued for it, instead of the server holding everything sent.
TEST_P(SecurityTest, ARelayPeerThatStopsReadingIsCutOff) {
  Options o;
  o.LogRequests = false;
  o.MaxQueuedBytes = 256 << 10;
  o.LinkBurst = 1 << 20;
  o.LinkPerSecond = 1e9;
  o.ArchiveLinkBurstBytes = int64_t{1} << 40;
  o.ArchiveLinkBytesPerSecond = int64_t{1} << 40;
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
