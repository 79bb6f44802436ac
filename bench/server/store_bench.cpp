// Figures of the archive server on each store, measured in one run through the
// project's client on loopback:
//   - appends per second, one record per call with the head check: one client, four
//     clients on four archives at once, and four clients on one archive (each lost race
//     for the head is counted, caught up and retried);
//   - upload rate of 1 MiB objects: one client, and four at once;
// for the SQLite store (one instance), the PostgreSQL store with one instance, and two
// instances on the same database (the clients spread over both). Instances run in this
// process, each with its own workers, loop and database connections; the PostgreSQL
// cluster is the one named by VL_BENCH_PG, else VL_TEST_PG (scripts/with-services
// starts one; without either the PostgreSQL rows are skipped). Bodies and the SQLite
// data go under VL_BENCH_DIR (default the system temporary folder). Every write is
// synced: SQLite WAL with synchronous=FULL, PostgreSQL's default synchronous_commit.
// Usage: server_store_bench [appends]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <libpq-fe.h>
#include <stdlib.h>

#include "base/bytes.h"
#include "base/uuid.h"
#include "desktop/internal/cloudapi/client.h"
#include "proto/testing.h"
#include "server/server.h"

using namespace vellumark;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

proto::RecordEnvelope Record() {
  proto::RecordEnvelope r;
  r.RecordUUID = base::NewUUID();
  r.Op = "msg_added";
  r.PrevHash = base::RandomBytes(32);
  r.PayloadHash = base::RandomBytes(32);
  r.CreatedDeviceID = "bench-device-id0";
  r.PayloadCiphertext = base::RandomBytes(400);  // a typical sealed msg_added payload
  r.DeviceSignature = base::RandomBytes(64);
  return r;
}

// The first failure is reported; other threads failing after it wait for the exit.
[[noreturn]] void Die(const std::string& what) {
  static std::mutex mu;
  mu.lock();
  std::fprintf(stderr, "server_store_bench: %s\n", what.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

template <typename R>
auto Must(R r, const char* what) {
  if (!r.has_value()) Die(std::string(what) + ": " + r.error().Text());
  if constexpr (!std::is_void_v<typename R::value_type>) return std::move(*r);
}

// Runs one statement on the cluster's maintenance database.
void ClusterExec(const std::string& url, const std::string& sql) {
  PGconn* c = PQconnectdb(url.c_str());
  if (PQstatus(c) != CONNECTION_OK) Die(std::string("connect: ") + PQerrorMessage(c));
  PGresult* r = PQexec(c, sql.c_str());
  if (PQresultStatus(r) != PGRES_COMMAND_OK) Die(sql + ": " + PQresultErrorMessage(r));
  PQclear(r);
  PQfinish(c);
}

std::string WithDatabase(const std::string& url, const std::string& db) {
  auto scheme = url.find("://");
  auto start = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  if (start == std::string::npos) return url + "/" + db;
  auto end = url.find('?', start);
  return url.substr(0, start + 1) + db + (end == std::string::npos ? "" : url.substr(end));
}

// Runs `fn(i)` on `n` threads at once; returns the seconds taken.
double Parallel(int n, const std::function<void(int)>& fn) {
  std::vector<std::thread> threads;
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) threads.emplace_back(fn, i);
  for (auto& t : threads) t.join();
  return Seconds(Clock::now() - t0);
}

void Measure(const std::string& label, const std::vector<std::unique_ptr<server::Server>>& srvs,
             int appends) {
  base::Context ctx = base::Context::Background();
  constexpr int kClients = 4;
  std::vector<std::unique_ptr<cloudapi::Client>> clients;
  for (int i = 0; i < kClients; ++i) {
    auto c = Must(cloudapi::Client::New(srvs[i % srvs.size()]->BaseURL()), "client");
    auto reg = proto::testing::RandomRegistration("bench" + std::to_string(i) + "@example.com");
    Must(c->Register(ctx, reg), "register");
    clients.push_back(std::move(c));
  }
  uint64_t head = 0;
  auto t0 = Clock::now();
  for (int i = 0; i < appends; ++i) {
    head = Must(clients[0]->AppendLog(ctx, {Record()}, head), "append")[0];
  }
  double one = appends / Seconds(Clock::now() - t0);
  const int per = appends / kClients;
  double four_secs = Parallel(kClients, [&](int i) {
    uint64_t h = i == 0 ? head : 0;
    for (int k = 0; k < per; ++k) h = Must(clients[i]->AppendLog(ctx, {Record()}, h), "append")[0];
  });
  double four = per * kClients / four_secs;
  // Four clients on one archive (client 0's, through every instance): each append that
  // loses the race for the head catches up and tries again.
  std::vector<std::unique_ptr<cloudapi::Client>> sharing;
  for (int i = 0; i < kClients; ++i) {
    auto c = Must(cloudapi::Client::New(srvs[i % srvs.size()]->BaseURL()), "client");
    c->SetSessionToken(clients[0]->SessionToken());
    sharing.push_back(std::move(c));
  }
  std::atomic<int> conflicts{0};
  const uint64_t start = Must(clients[0]->PullLog(ctx, uint64_t{1} << 40), "pull").HighWater;
  double shared_secs = Parallel(kClients, [&](int i) {
    uint64_t h = start;
    for (int k = 0; k < per;) {
      auto r = sharing[i]->AppendLog(ctx, {Record()}, h);
      if (r.has_value()) {
        h = (*r)[0];
        ++k;
      } else {
        ++conflicts;
        h = Must(sharing[i]->PullLog(ctx, h), "pull").HighWater;
      }
    }
  });
  double shared = per * kClients / shared_secs;

  constexpr int kObjects = 32;
  base::Bytes body = base::RandomBytes(1 << 20);
  auto t1 = Clock::now();
  for (int i = 0; i < kObjects; ++i) {
    Must(clients[0]->UploadObject(ctx, base::NewUUID(), body), "upload");
  }
  double up_one = kObjects * 1.048576 / Seconds(Clock::now() - t1);
  double up_secs = Parallel(kClients, [&](int i) {
    for (int k = 0; k < kObjects / kClients; ++k) {
      Must(clients[i]->UploadObject(ctx, base::NewUUID(), body), "upload");
    }
  });
  double up_four = kObjects * 1.048576 / up_secs;
  std::printf("%-26s %9.0f %9.0f %9.0f (%5d lost) %11.1f %11.1f\n", label.c_str(), one, four,
              shared, conflicts.load(), up_one, up_four);
  std::fflush(stdout);
}

std::vector<std::unique_ptr<server::Server>> StartServers(int n, server::Options o) {
  std::vector<std::unique_ptr<server::Server>> out;
  for (int i = 0; i < n; ++i) out.push_back(Must(server::Server::Start(o), "start server"));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int appends = argc > 1 ? std::atoi(argv[1]) : 400;
  const char* env = getenv("VL_BENCH_DIR");
  std::string root = env ? env : std::filesystem::temp_directory_path().string();
  std::string tmpl = root + "/vl-store-bench-XXXXXX";
  std::string dir = mkdtemp(tmpl.data());
  const char* pg = getenv("VL_BENCH_PG");
  if (pg == nullptr) pg = getenv("VL_TEST_PG");

  server::Options base;
  base.Listen = "127.0.0.1:0";
  base.LogRequests = false;
  base.QuotaBytes = 0;
  std::printf(
      "%d appends of one record per call, synced; 32 uploads of 1 MiB; x4: four clients at once "
      "(on four archives, or on one)\n",
      appends);
  std::printf("%-26s %9s %9s %22s %11s %11s\n", "store", "app/s x1", "app/s x4",
              "app/s x4 one archive", "MB/s up x1", "MB/s up x4");
  {
    server::Options o = base;
    o.DataDir = dir + "/sqlite";
    Measure("sqlite, 1 instance", StartServers(1, o), appends);
  }
  if (pg == nullptr) {
    std::printf("postgres: skipped (set VL_BENCH_PG or VL_TEST_PG)\n");
  } else {
    for (int n : {1, 2}) {
      std::string db = "vl_bench_" + std::to_string(n) + "_" + std::to_string(getpid());
      ClusterExec(pg, "CREATE DATABASE " + db);
      {
        server::Options o = base;
        o.Store = WithDatabase(pg, db);
        o.BlobsDir = dir + "/blobs-" + std::to_string(n);
        Measure("postgres, " + std::to_string(n) + (n == 1 ? " instance" : " instances"),
                StartServers(n, o), appends);
      }
      ClusterExec(pg, "DROP DATABASE " + db + " WITH (FORCE)");
    }
  }
  std::filesystem::remove_all(dir);
  return 0;
}
