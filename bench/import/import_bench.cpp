// Imports one mbox file into a fresh archive end to end and prints the figures of the
// run: wall and CPU time, messages and megabytes per second, peak resident memory; then
// imports it again (everything a duplicate) and prints that time too.
//
// With a mail account given, it then restores the imported messages to that account's
// INBOX (an empty one) and prints that time, and the time of a rerun (nothing appended).
//
// Usage: import_bench SERVER_URL MBOX [ADDRESS PASSWORD IMAP_HOST IMAP_PORT]
// (run through bench/import/run, which makes the mbox from the same generated mail as
// bench/archive/run and the account on the private Dovecot)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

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

// The largest anonymous (heap, stacks) and file-backed resident sizes seen while it
// lives, from /proc/self/status every 50 ms. The peak RSS above is their sum at worst;
// the file-backed part is mostly the state database's memory map: clean pages of a file,
// which the kernel takes back under memory pressure.
class RssSampler {
 public:
  RssSampler() : thread_([this] { loop(); }) {}
  ~RssSampler() {
    stop_ = true;
    thread_.join();
  }
  long AnonMiB() const { return anon_ / 1024; }
  long FileMiB() const { return file_ / 1024; }

 private:
  void loop() {
    while (!stop_) {
      std::ifstream in("/proc/self/status");
      std::string key;
      long kb = 0;
      while (in >> key) {
        if (key == "RssAnon:" && in >> kb) anon_ = std::max(anon_.load(), kb);
        if (key == "RssFile:" && in >> kb) file_ = std::max(file_.load(), kb);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  std::atomic<bool> stop_{false};
  std::atomic<long> anon_{0}, file_{0};
  std::thread thread_;
};

// Downloads archived messages from the archive server, for the restore.
struct Fetcher final : ObjectFetcher {
  cloudapi::Client* client;
  explicit Fetcher(cloudapi::Client* c) : client(c) {}
  base::Result<base::Bytes> GetObject(const base::Context& ctx, std::string_view id) override {
    cloudapi::BufferWriter w;
    VL_TRY(client->GetObject(ctx, id, w));
    return std::move(w.data);
  }
};

int Run(int argc, char** argv) {
  if (argc != 3 && argc != 7) {
    std::fprintf(stderr,
                 "usage: import_bench SERVER_URL MBOX [ADDRESS PASSWORD IMAP_HOST IMAP_PORT]\n");
    return 2;
  }
  if (sodium_init() < 0) return 1;
  base::Context ctx = base::Context::Background();
  auto dir = std::filesystem::temp_directory_path() / ("vl-import-bench-" + base::NewUUID());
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
  crypto::ADK adk = ec.ADK;
  auto engine = std::move(*sync::Engine::New(std::move(ec)));
  Config cfg;
  cfg.ADK = adk;
  cfg.DeviceID = "bench-device";
  cfg.Engine = engine.get();
  cfg.Store = db.get();
  cfg.Connect = IMAPConnector();
  Fetcher fetcher(client.get());
  cfg.Objects = &fetcher;
  if (argc == 7) {
    std::string host = argv[5];
    int port = std::atoi(argv[6]);
    cfg.Detect = [host, port](const base::Context&, std::string_view,
                              std::string_view) -> base::Result<std::pair<std::string, int>> {
      return std::pair{host, port};
    };
  }
  auto app = std::move(*App::New(std::move(cfg)));

  int64_t size = static_cast<int64_t>(std::filesystem::file_size(argv[2]));
  RssSampler rss;
  double cpu0 = ProcessCPU();
  auto t0 = Clock::now();
  auto rep = app->ImportMbox(ctx, argv[2], {});
  double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  double cpu = ProcessCPU() - cpu0;
  if (!rep) {
    std::fprintf(stderr, "import: %s\n", rep.error().Text().c_str());
    return 1;
  }
  std::printf(
      "imported %lld of %lld messages (%lld duplicates, %lld unreadable) from %.1f MB in %.2f s: "
      "%.0f msg/s, %.1f MB/s, CPU %.2f s\n",
      static_cast<long long>(rep->Imported), static_cast<long long>(rep->Messages),
      static_cast<long long>(rep->Duplicates), static_cast<long long>(rep->Unreadable), size / 1e6,
      wall, rep->Messages / wall, size / 1e6 / wall, cpu);
  std::printf("peak RSS %ld MiB (at most %ld MiB anonymous, %ld MiB file-backed)\n", PeakRSSMiB(),
              rss.AnonMiB(), rss.FileMiB());
  std::printf("IMPORT_SECONDS %.3f\n", wall);

  t0 = Clock::now();
  auto again = app->ImportMbox(ctx, argv[2], {});
  double second = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!again) {
    std::fprintf(stderr, "import again: %s\n", again.error().Text().c_str());
    return 1;
  }
  std::printf("second import: %lld new, %lld duplicates in %.2f s\n",
              static_cast<long long>(again->Imported), static_cast<long long>(again->Duplicates),
              second);

  if (argc == 7) {
    auto target = app->ConnectAccount(ctx, argv[3], "", argv[4]);
    if (!target) {
      std::fprintf(stderr, "connect: %s\n", target.error().Text().c_str());
      return 1;
    }
    MessageSelection sel;
    sel.Account = rep->AccountUUID;
    RestoreOptions opt;
    opt.TargetAccount = *target;
    opt.Mailbox = "INBOX";
    cpu0 = ProcessCPU();
    t0 = Clock::now();
    auto restored = app->RestoreToIMAP(ctx, sel, opt);
    double rwall = std::chrono::duration<double>(Clock::now() - t0).count();
    double rcpu = ProcessCPU() - cpu0;
    if (!restored) {
      std::fprintf(stderr, "restore: %s\n", restored.error().Text().c_str());
      return 1;
    }
    std::printf(
        "restored %lld of %lld messages (%lld there already, %lld failed) in %.2f s: "
        "%.0f msg/s, CPU %.2f s, peak RSS %ld MiB\n",
        static_cast<long long>(restored->Appended), static_cast<long long>(restored->Messages),
        static_cast<long long>(restored->Present), static_cast<long long>(restored->Failed), rwall,
        restored->Messages / rwall, rcpu, PeakRSSMiB());
    std::printf("RESTORE_SECONDS %.3f\n", rwall);
    t0 = Clock::now();
    auto rerun = app->RestoreToIMAP(ctx, sel, opt);
    double again_wall = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!rerun) {
      std::fprintf(stderr, "restore again: %s\n", rerun.error().Text().c_str());
      return 1;
    }
    std::printf("second restore: %lld appended, %lld there already in %.2f s\n",
                static_cast<long long>(rerun->Appended), static_cast<long long>(rerun->Present),
                again_wall);
  }
  app.reset();
  engine.reset();
  db.reset();
  std::filesystem::remove_all(dir);
  return 0;
}

}  // namespace
}  // namespace vellumark::app

int main(int argc, char** argv) { return vellumark::app::Run(argc, argv); }
