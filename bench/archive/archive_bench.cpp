// Archives one IMAP account end to end and prints the figures of the run: wall and CPU
// time, messages per second, peak resident memory, open descriptors, and the latency of
// the reads the interface makes meanwhile (what /status, /messages and /search run:
// the usage request, the apply cursor and the folder counts; a page of INBOX; a
// full-text search), sampled every 20 ms from another thread.
//
// Usage: archive_bench SERVER_URL ADDRESS PASSWORD   (IMAP_HOST, IMAPS_PORT, IMAP_CA from
// the environment; run through bench/archive/run, which prepares the mailbox and times
// mbsync on it)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sodium.h>
#include <sys/resource.h>

#include "base/format.h"
#include "base/uuid.h"
#include "desktop/internal/app/app.h"
#include "desktop/internal/cloudapi/client.h"
#include "desktop/internal/statedb/db.h"
#include "desktop/internal/sync/adapters.h"
#include "desktop/internal/sync/engine.h"
#include "proto/testing.h"

namespace vellumark::app {
namespace {

using Clock = std::chrono::steady_clock;

double ProcessCPU() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto tv = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return tv(u.ru_utime) + tv(u.ru_stime);
}

long PeakRSSMiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

std::string Descriptors() {
  size_t all = 0, sockets = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    ++all;
    auto t = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && t.string().rfind("socket:", 0) == 0) ++sockets;
  }
  return base::Sprintf("%d descriptors, %d sockets", all, sockets);
}

std::string Load() {
  double l[3] = {0, 0, 0};
  if (getloadavg(l, 3) != 3) return "?";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f %.2f %.2f", l[0], l[1], l[2]);
  return buf;
}

struct Latencies {
  std::vector<double> ms;
  std::string Summary() {
    if (ms.empty()) return "no samples";
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) { return ms[std::min(ms.size() - 1, size_t(q * ms.size()))]; };
    char buf[128];
    std::snprintf(buf, sizeof buf, "p50 %.1f ms, p99 %.1f ms, max %.1f ms (%zu samples)", at(0.5),
                  at(0.99), ms.back(), ms.size());
    return buf;
  }
};

int Run(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: archive_bench SERVER_URL ADDRESS PASSWORD\n");
    return 2;
  }
  const char* host = std::getenv("IMAP_HOST");
  const char* port = std::getenv("IMAPS_PORT");
  if (host == nullptr || port == nullptr) {
    std::fprintf(stderr, "IMAP_HOST/IMAPS_PORT not set\n");
    return 2;
  }
  if (const char* ca = std::getenv("IMAP_CA")) setenv("SSL_CERT_FILE", ca, 1);
  if (sodium_init() < 0) return 1;
  base::Context ctx = base::Context::Background();
  auto dir = std::filesystem::temp_directory_path() / ("vl-archive-bench-" + base::NewUUID());
  std::filesystem::create_directories(dir);

  auto client = std::move(*cloudapi::Client::New(argv[1]));
  proto::RegisterRequest reg =
      proto::testing::RandomRegistration("bench-" + base::NewUUID().substr(0, 8) + "@example.org");
  auto r = client->Register(ctx, reg);
  if (!r) {
    std::fprintf(stderr, "register: %s\n", r.error().Text().c_str());
    return 1;
  }
  client->SetSessionToken(r->SessionToken);
  auto db = std::move(*statedb::DB::Open((dir / "state.db").string()));
  base::Bytes priv(crypto_sign_SECRETKEYBYTES), pub(crypto_sign_PUBLICKEYBYTES);
  crypto_sign_keypair(pub.data(), priv.data());
  (void)db->SeedRootDevice(ctx, "bench-device", pub, "");
  sync::ClientBackend backend(client.get());
  sync::DBStores stores(db.get());
  sync::EngineConfig ec;
  ec.ADK = base::RandomBytes(32);
  ec.DevicePriv = priv;
  ec.DeviceID = "bench-device";
  ec.Server = &backend;
  ec.Messages = &stores;
  ec.Chain = &stores;
  ec.State = &stores;
  ec.Devices = &stores;
  // ARCHIVE_UPLOAD_THREADS and ARCHIVE_BATCH_LIMIT try other settings than the program's.
  if (const char* n = std::getenv("ARCHIVE_UPLOAD_THREADS")) ec.UploadThreads = std::atoi(n);
  crypto::ADK adk = ec.ADK;
  auto engine = std::move(*sync::Engine::New(std::move(ec)));

  std::atomic<int64_t> archived{0};
  Config cfg;
  cfg.ADK = adk;
  cfg.DeviceID = "bench-device";
  cfg.Engine = engine.get();
  cfg.Store = db.get();
  cfg.Connect = IMAPConnector();
  if (const char* n = std::getenv("ARCHIVE_BATCH_LIMIT")) cfg.BatchLimit = std::atoi(n);
  std::string imap_host = host;
  int imap_port = std::atoi(port);
  cfg.Detect = [&](const base::Context&, std::string_view,
                   std::string_view) -> base::Result<std::pair<std::string, int>> {
    return std::pair<std::string, int>{imap_host, imap_port};
  };
  cfg.Progress = [&](const SyncProgress& p) { archived = p.Archived; };
  auto app = std::move(*App::New(std::move(cfg)));
  auto id = app->ConnectAccount(ctx, argv[2], "", argv[3]);
  if (!id) {
    std::fprintf(stderr, "connect: %s\n", id.error().Text().c_str());
    return 1;
  }

  std::atomic<bool> done{false};
  Latencies status, messages, search;
  std::thread reader([&] {
    auto time = [](Latencies& l, auto&& fn) {
      auto t0 = Clock::now();
      fn();
      l.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    };
    while (!done) {
      time(status, [&] {
        (void)client->GetUsage(ctx);
        (void)db->Cursor(ctx);
        (void)db->MessageCountsByFolder(ctx);
      });
      time(messages, [&] { (void)db->ListMessages(ctx, "INBOX", 50, 0); });
      time(search, [&] { (void)db->SearchMessages(ctx, "meeting", 50); });
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });

  double cpu0 = ProcessCPU();
  auto t0 = Clock::now();
  auto n = app->SyncAccount(ctx, *id);
  double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  double cpu = ProcessCPU() - cpu0;
  done = true;
  reader.join();
  if (!n) {
    std::fprintf(stderr, "archive: %s\n", n.error().Text().c_str());
    return 1;
  }
  auto saved = db->MessageCountForAccount(ctx, *id);
  std::printf(
      "archived %lld messages (%lld in the state database) in %.2f s: %.0f msg/s, "
      "CPU %.2f s, load %s\n",
      static_cast<long long>(*n), static_cast<long long>(saved ? *saved : -1), wall, *n / wall, cpu,
      Load().c_str());
  std::printf("peak RSS %ld MiB; after the run %s\n", PeakRSSMiB(), Descriptors().c_str());
  std::printf("during the run: status %s\n", status.Summary().c_str());
  std::printf("                messages %s\n", messages.Summary().c_str());
  std::printf("                search %s\n", search.Summary().c_str());
  std::printf("ARCHIVE_SECONDS %.3f\n", wall);
  app.reset();
  engine.reset();
  db.reset();
  std::filesystem::remove_all(dir);
  return 0;
}

}  // namespace
}  // namespace vellumark::app

int main(int argc, char** argv) { return vellumark::app::Run(argc, argv); }
