// Fixtures of the server's tests: a private data folder and a server on loopback,
// reached through the project's own client, on either store. The PostgreSQL cases use a
// fresh database of the cluster named by VL_TEST_PG (scripts/with-services starts one)
// and skip themselves when it is not set.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <libpq-fe.h>
#include <signal.h>
#include <stdlib.h>

#include "base/bytes.h"
#include "base/process_testing.h"
#include "base/testing.h"
#include "base/uuid.h"
#include "desktop/internal/cloudapi/client.h"
#include "server/server.h"

namespace vellumark::server::servertest {

using base::testing::ErrorText;
using cloudapi::Client;
using cloudapi::ErrorCode;

// The server's text fields carry base64, so the helpers below encode plain literals with it.
inline std::string B64(std::string_view s) { return base::Base64Encode(base::AsBytes(s)); }

using base::testing::TempDir;

// The UUID and ciphertext are fresh on each call, so two records never look like duplicates, while
// hashes and signature are constant filler.
inline proto::RecordEnvelope Record() {
  proto::RecordEnvelope r;
  r.RecordUUID = base::NewUUID();
  r.Op = "msg_added";
  r.PrevHash = base::Bytes(32, 1);
  r.PayloadHash = base::Bytes(32, 2);
  r.CreatedDeviceID = "dev";
  r.PayloadCiphertext = base::RandomBytes(64);
  r.DeviceSignature = base::Bytes(64, 3);
  return r;
}

inline proto::RegisterRequest Registration(std::string user) {
  proto::RegisterRequest r;
  r.Username = std::move(user);
  r.Salt = B64("salt-0123456789abcdef0123456789ab");
  r.KDF = {1, 3, 262144, 4, 32};
  r.AuthSecret = B64("secret-0123456789");
  r.Wraps = {{"password", B64("pw")}, {"phrase", B64("ph")}};
  r.PhraseVerifier = B64(std::string(32, 'v'));
  return r;
}

// A client that retries 429 without waiting.
inline std::unique_ptr<Client> NewClient(const std::string& url) {
  auto c = Client::New(url, {Client::WithSleep([](const base::Context&, std::chrono::milliseconds) {
                         return base::Ok();
                       })});
  return c ? std::move(*c) : nullptr;
}

enum class StoreKind { kSQLite, kPostgres };

inline std::string StoreName(const ::testing::TestParamInfo<StoreKind>& info) {
  return info.param == StoreKind::kSQLite ? "sqlite" : "postgres";
}
inline void PrintTo(StoreKind kind, std::ostream* os) {
  *os << (kind == StoreKind::kSQLite ? "sqlite" : "postgres");
}

// The PostgreSQL cluster of the tests, or empty.
inline std::string TestCluster() {
  const char* url = getenv("VL_TEST_PG");
  return url ? url : "";
}

// `url` with its database name replaced.
inline std::string WithDatabase(const std::string& url, const std::string& db) {
  auto scheme = url.find("://");
  auto start = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  if (start == std::string::npos) return url + "/" + db;
  auto end = url.find('?', start);
  return url.substr(0, start + 1) + db + (end == std::string::npos ? "" : url.substr(end));
}

// A fresh database in the test cluster, dropped (connections and all) with the object.
class TestDatabase {
 public:
  TestDatabase() : name_("vl_" + base::NewUUID().substr(0, 8) + base::NewUUID().substr(0, 8)) {
    for (char& c : name_) c = c == '-' ? '_' : c;
    if (Exec("CREATE DATABASE " + name_)) url_ = WithDatabase(TestCluster(), name_);
  }
  ~TestDatabase() {
    if (!url_.empty()) Exec("DROP DATABASE " + name_ + " WITH (FORCE)");
  }
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;
  // Empty when the database could not be made.
  const std::string& url() const { return url_; }

 private:
  static bool Exec(const std::string& sql) {
    PGconn* c = PQconnectdb(TestCluster().c_str());
    bool ok = PQstatus(c) == CONNECTION_OK;
    if (ok) {
      PGresult* r = PQexec(c, sql.c_str());
      ok = PQresultStatus(r) == PGRES_COMMAND_OK;
      if (!ok) ADD_FAILURE() << sql << ": " << PQresultErrorMessage(r);
      PQclear(r);
    } else {
      ADD_FAILURE() << "connect to the test cluster: " << PQerrorMessage(c);
    }
    PQfinish(c);
    return ok;
  }
  std::string name_;
  std::string url_;
};

// Points `o` at the fixture's store of `kind`: a data folder under `dir`, or a fresh
// database (made in `*db` when absent) with bodies under `dir`.
inline void UseStore(StoreKind kind, const std::string& dir, std::unique_ptr<TestDatabase>* db,
                     Options* o) {
  if (kind == StoreKind::kSQLite) {
    o->DataDir = dir + "/data";
    return;
  }
  if (!*db) *db = std::make_unique<TestDatabase>();
  o->Store = (*db)->url();
  o->BlobsDir = dir + "/blobs";
}

// Skips a PostgreSQL case when there is no test cluster.
#define VL_SKIP_WITHOUT_CLUSTER(kind)                                          \
  if ((kind) == ::vellumark::server::servertest::StoreKind::kPostgres &&       \
      ::vellumark::server::servertest::TestCluster().empty()) {                \
    GTEST_SKIP() << "VL_TEST_PG is not set (run under scripts/with-services)"; \
  }

class ServerTest : public ::testing::TestWithParam<StoreKind> {
 protected:
  void SetUp() override { VL_SKIP_WITHOUT_CLUSTER(GetParam()); }
  void Start(Options o) {
    o.Listen = "127.0.0.1:0";
    UseStore(GetParam(), dir_.path(), &db_, &o);
    if (!o.NowMs) {
      o.NowMs = [this] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count() +
               skew_ms_.load();
      };
    }
    auto s = Server::Start(std::move(o));
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    srv_ = std::move(*s);
  }
  void StartDefault() {
    Options o;
    o.LogRequests = false;
    Start(std::move(o));
  }
  std::unique_ptr<Client> Registered(const std::string& user) {
    auto c = NewClient(srv_->BaseURL());
    auto r = c->Register(ctx_, Registration(user));
    EXPECT_TRUE(r.has_value()) << ErrorText(r);
    return c;
  }

  TempDir dir_;
  std::unique_ptr<TestDatabase> db_;
  std::atomic<int64_t> skew_ms_{0};
  std::unique_ptr<Server> srv_;
  base::Context ctx_ = base::Context::Background();
};

// The real executable as a child process, its log drained; killed with SIGKILL by
// `Kill` or the destructor.
class ServerProcess {
 public:
  // Runs the server with `store_args` (--data DIR, or --store URL --blobs DIR).
  explicit ServerProcess(const std::vector<std::string>& store_args) {
    std::vector<std::string> args = {VL_SERVER_BIN, "--listen", "127.0.0.1:0"};
    args.insert(args.end(), store_args.begin(), store_args.end());
    child_.Start(std::move(args));
  }
  // What the server has logged (the first MiBs).
  std::string Log() const { return child_.Log(); }
  const std::string& url() const { return child_.URL(); }
  void Kill() { child_.Stop(SIGKILL); }

 private:
  base::testing::ChildServer child_;
};

}  // namespace vellumark::server::servertest
