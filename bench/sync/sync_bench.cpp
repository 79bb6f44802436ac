// Figures of the sync engine:
//   - raw Ed25519 verifications per second (libsodium, messages the size of a record's
//     signed bytes), the ceiling of any verified pull;
//   - pull, verify, decrypt and apply of a log of 100,000 msg_added records, into the
//     state database and, to separate the database's share, into the in-memory stores;
//   - PushMessage of 10,000 messages of 4 KiB (seal, HEAD, upload, build, sign, pending,
//     append, advance, commit).
// The server is the project's own archive server on a loopback port with its data in a
// temporary folder, reached through the cloud client; `--mem` uses the in-memory backend.
//
// Usage: sync_bench [--mem] [--records=N] [--pushes=N] [--verify-threads=N] [--no-mem-pull]
//                   [--server-log]
//   --records (default 100,000; 0 skips the pulls) and --pushes (default 10,000; 0 skips
//   them) set the sizes; --verify-threads sets the engine's verification threads (0: one
//   per processor); --server-log has the server log every request with its duration to
//   standard error. Every figure comes with its wall time, the process's CPU time over
//   the same span (the in-process server's included) and the load average at its end.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <sodium.h>
#include <sys/resource.h>

#include "base/context.h"
#include "base/uuid.h"
#include "desktop/internal/changelog/changelog.h"
#include "desktop/internal/changelog/payloads.h"
#include "desktop/internal/statedb/db.h"
#include "desktop/internal/sync/adapters.h"
#include "desktop/internal/sync/engine.h"
#include "desktop/internal/sync/fakes_testing.h"
#include "proto/testing.h"
#include "server/server.h"

namespace vellumark::sync {
namespace {

using Clock = std::chrono::steady_clock;
const base::Context kCtx = base::Context::Background();

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double ProcessCPU() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto tv = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return tv(u.ru_utime) + tv(u.ru_stime);
}

std::string LoadAverage() {
  double l[3] = {0, 0, 0};
  if (getloadavg(l, 3) != 3) return "?";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f %.2f %.2f", l[0], l[1], l[2]);
  return buf;
}

// Descriptors open in this process (client and in-process server), and how many of
// them are sockets: connections that are never closed show up here.
std::string OpenDescriptors() {
  size_t all = 0, sockets = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    ++all;
    auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target.string().rfind("socket:", 0) == 0) ++sockets;
  }
  return std::to_string(all) + " descriptors, " + std::to_string(sockets) + " sockets";
}

// Wall and process CPU time of one measured span.
struct Span {
  Clock::time_point Wall0 = Clock::now();
  double CPU0 = ProcessCPU();
  double Wall = 0, CPU = 0;
  void Stop() {
    Wall = Seconds(Clock::now() - Wall0);
    CPU = ProcessCPU() - CPU0;
  }
  std::string Text() const {
    char buf[128];
    std::snprintf(buf, sizeof buf, "wall %.2f s, cpu %.2f s, load %s", Wall, CPU,
                  LoadAverage().c_str());
    return buf;
  }
};

std::filesystem::path g_dir;  // the run's temporary folder, removed also on failure

[[noreturn]] void Die(const char* what, const base::Error& e) {
  std::fprintf(stderr, "sync_bench: %s: %s\n", what, e.Text().c_str());
  if (!g_dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(g_dir, ec);
  }
  std::exit(1);
}

template <typename R>
auto Must(R&& r, const char* what) {
  if (!r.has_value()) Die(what, r.error());
  if constexpr (!std::is_void_v<typename std::decay_t<R>::value_type>) {
    return std::move(*r);
  }
}

struct Keys {
  base::Bytes Priv = base::Bytes(crypto_sign_SECRETKEYBYTES);
  base::Bytes Pub = base::Bytes(crypto_sign_PUBLICKEYBYTES);
  Keys() { crypto_sign_keypair(Pub.data(), Priv.data()); }
};

// Single-threaded verifications per second.
double RawVerifyRate(size_t n, size_t msg_len, Span* span) {
  Keys k;
  std::vector<base::Bytes> msgs(n, base::Bytes(msg_len));
  std::vector<base::Bytes> sigs(n, base::Bytes(crypto_sign_BYTES));
  for (size_t i = 0; i < n; ++i) {
    randombytes_buf(msgs[i].data(), msg_len);
    crypto_sign_detached(sigs[i].data(), nullptr, msgs[i].data(), msg_len, k.Priv.data());
  }
  *span = Span{};
  size_t ok = 0;
  for (size_t i = 0; i < n; ++i) {
    ok += crypto_sign_verify_detached(sigs[i].data(), msgs[i].data(), msg_len, k.Pub.data()) == 0;
  }
  span->Stop();
  if (ok != n) std::fprintf(stderr, "sync_bench: verification failed\n");
  return n / span->Wall;
}

base::Bytes MsgPayload(size_t i) {
  changelog::MsgAddedPayload p;
  p.MsgUUID = base::NewUUID();
  p.AccountUUID = "acc-1";
  p.FolderUUID = "INBOX";
  p.RFC822MessageID = "<" + std::to_string(i) + "@bench.example>";
  p.Subject = "Quarterly report number " + std::to_string(i);
  p.Sender = "Alice Example <alice@example.org>";
  p.Snippet = "Please find attached the figures we discussed on Monday and let me know";
  p.SentAt = 1700000000 + static_cast<int64_t>(i);
  p.SizeCiphertext = 4200;
  return base::ToBytes(changelog::Encode(p));
}

struct Env {
  std::filesystem::path Dir;
  std::unique_ptr<server::Server> Srv;
  std::unique_ptr<cloudapi::Client> Client;
  std::unique_ptr<Backend> Server;  // what the engines talk to
};

Env MakeEnv(bool mem, bool server_log) {
  Env env;
  env.Dir = std::filesystem::temp_directory_path() / ("vl-sync-bench-" + base::NewUUID());
  std::filesystem::create_directories(env.Dir);
  g_dir = env.Dir;
  if (mem) {
    env.Server = std::make_unique<MemBackend>(1000);
    return env;
  }
  server::Options o;
  o.Listen = "127.0.0.1:0";
  o.DataDir = (env.Dir / "server").string();
  o.LogRequests = server_log;
  o.PageSize = 4096;
  o.QuotaBytes = 0;
  env.Srv = Must(server::Server::Start(o), "start server");
  env.Client = Must(cloudapi::Client::New(env.Srv->BaseURL()), "client");
  proto::RegisterRequest reg = proto::testing::RandomRegistration("bench@example.org");
  Must(env.Client->Register(kCtx, reg), "register");
  env.Server = std::make_unique<ClientBackend>(env.Client.get());
  return env;
}

std::unique_ptr<Engine> NewEngine(const base::Bytes& adk, const Keys& k, std::string id,
                                  Backend* server, DBStores* db, MemStores* mem, int threads) {
  EngineConfig cfg;
  cfg.ADK = adk;
  cfg.DevicePriv = k.Priv;
  cfg.DeviceID = std::move(id);
  cfg.Server = server;
  cfg.VerifyThreads = threads;
  if (db != nullptr) {
    cfg.Messages = db;
    cfg.Chain = db;
    cfg.State = db;
    cfg.Devices = db;
  } else {
    cfg.Messages = mem;
    cfg.Chain = mem;
    cfg.State = mem;
    cfg.Devices = mem;
  }
  return Must(Engine::New(std::move(cfg)), "engine");
}

void PrintRaw(const char* when, double rate, const Span& s) {
  std::printf("raw Ed25519 verify (%s):%*s%10.0f verifications/s  [%s]\n", when,
              static_cast<int>(8 - std::strlen(when)), "", rate, s.Text().c_str());
}

void PrintPull(const char* what, int64_t n, const Span& s, double raw) {
  double rate = n / s.Wall;
  std::printf("%-31s%10.0f records/s  = %3.0f %% of raw verify  [%s]\n", what, rate,
              100 * rate / raw, s.Text().c_str());
}

bool Flag(std::string_view arg, std::string_view name, long* out) {
  if (arg.substr(0, name.size()) != name) return false;
  char* end = nullptr;
  std::string v(arg.substr(name.size()));
  *out = std::strtol(v.c_str(), &end, 10);
  if (v.empty() || *end != 0 || *out < 0) {
    std::fprintf(stderr, "sync_bench: bad value in %.*s\n", static_cast<int>(arg.size()),
                 arg.data());
    std::exit(2);
  }
  return true;
}

int Main(int argc, char** argv) {
  bool mem = false, mem_pull = true, server_log = false;
  long records = 100000, pushes = 10000, threads = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--mem") {
      mem = true;
    } else if (a == "--no-mem-pull") {
      mem_pull = false;
    } else if (a == "--server-log") {
      server_log = true;
    } else if (!Flag(a, "--records=", &records) && !Flag(a, "--pushes=", &pushes) &&
               !Flag(a, "--verify-threads=", &threads)) {
      std::fprintf(stderr,
                   "usage: sync_bench [--mem] [--records=N] [--pushes=N] [--verify-threads=N] "
                   "[--no-mem-pull] [--server-log]\n");
      return 2;
    }
  }
  const auto kRecords = static_cast<size_t>(records);
  const auto kPushes = static_cast<size_t>(pushes);
  if (sodium_init() < 0) return 1;

  Env env = MakeEnv(mem, server_log);
  std::printf("backend: %s; %zu records, %zu pushes, verify threads %ld (0: per processor)\n",
              mem ? "in-memory" : "archive server on loopback (cloud client)", kRecords, kPushes,
              threads);

  base::Bytes adk(32);
  randombytes_buf(adk.data(), adk.size());
  Keys writer;
  base::Bytes prev = changelog::GenesisHash();
  uint64_t seq = 0;
  if (kRecords > 0) {
    // Raw verification ceiling, measured in the same run before and after the pulls.
    Span raw_span;
    double raw = RawVerifyRate(20000, 400, &raw_span);
    PrintRaw("before", raw, raw_span);

    // Build and append the log.
    std::vector<proto::RecordEnvelope> batch;
    Span build;
    for (size_t i = 0; i < kRecords; ++i) {
      changelog::MakeInput in;
      base::Bytes payload = MsgPayload(i);
      in.ADK = adk;
      in.PrevHash = prev;
      in.Payload = payload;
      auto r = Must(changelog::Make(writer.Priv, "dev-w", "msg_added", in), "make");
      r.Seq = ++seq;
      prev = Must(changelog::ChainHash(r), "chain hash");
      r.Seq = 0;
      batch.push_back(std::move(r));
      if (batch.size() == 1000 || i + 1 == kRecords) {
        proto::LogAppendRequest req;
        req.Records = std::move(batch);
        req.CheckHead = true;
        req.ExpectedPrevSeq = seq - req.Records.size();
        Must(env.Server->AppendLog(kCtx, req), "append");
        batch.clear();
      }
    }
    build.Stop();
    std::printf("build, sign and append:        %10.0f records/s  [%s]\n", kRecords / build.Wall,
                build.Text().c_str());

    // Pull into the in-memory stores: verification, decryption and the engine's own work.
    if (mem_pull) {
      MemStores stores;
      stores.SeedDevice("dev-w", writer.Pub);
      Keys reader;
      auto e = NewEngine(adk, reader, "dev-r", env.Server.get(), nullptr, &stores, threads);
      Span s;
      auto st = Must(e->PullAndApply(kCtx), "pull (memory)");
      s.Stop();
      PrintPull("pull+verify+decrypt (memory):", st.Applied, s, raw);
    }
    // Pull into a fresh state database.
    {
      auto path = env.Dir / "reader.db";
      auto db = Must(statedb::DB::Open(path.string()), "open db");
      Must(db->SeedRootDevice(kCtx, "dev-w", writer.Pub, ""), "seed");
      DBStores stores(db.get());
      Keys reader;
      auto e = NewEngine(adk, reader, "dev-r", env.Server.get(), &stores, nullptr, threads);
      Span s;
      auto st = Must(e->PullAndApply(kCtx), "pull (statedb)");
      s.Stop();
      PrintPull("pull+verify+decrypt+apply (db):", st.Applied, s, raw);
    }
    std::printf("  open after the pulls: %s\n", OpenDescriptors().c_str());
    raw = RawVerifyRate(20000, 400, &raw_span);
    PrintRaw("after", raw, raw_span);
  }
  // Pushes.
  if (kPushes > 0) {
    auto path = env.Dir / "writer.db";
    auto db = Must(statedb::DB::Open(path.string()), "open db");
    DBStores stores(db.get());
    if (seq > 0) Must(stores.Advance(kCtx, prev, seq), "head");
    auto e = NewEngine(adk, writer, "dev-w", env.Server.get(), &stores, nullptr, threads);
    base::Bytes raw_msg(4096, 'x');
    Span s;
    Span tenth;
    std::vector<double> took;  // seconds per push
    took.reserve(kPushes);
    for (size_t i = 0; i < kPushes; ++i) {
      Message m{base::NewUUID(), raw_msg, MsgPayload(i)};
      auto one = Clock::now();
      auto pushed = e->PushMessage(kCtx, m);
      took.push_back(Seconds(Clock::now() - one));
      if (!pushed) {
        std::fprintf(stderr, "sync_bench: push %zu failed after %.1f s (load %s)\n", i, took.back(),
                     LoadAverage().c_str());
        Die("push", pushed.error());
      }
      if (kPushes >= 10 && (i + 1) % (kPushes / 10) == 0) {
        tenth.Stop();
        std::printf("  pushes to %6zu:             %10.0f messages/s  [%s]\n", i + 1,
                    (kPushes / 10) / tenth.Wall, tenth.Text().c_str());
        std::fflush(stdout);
        tenth = Span{};
      }
    }
    s.Stop();
    std::printf("PushMessage 4 KiB:             %10.0f messages/s (%zu messages)  [%s]\n",
                kPushes / s.Wall, kPushes, s.Text().c_str());
    std::printf("  open after the pushes: %s\n", OpenDescriptors().c_str());
    std::sort(took.begin(), took.end());
    std::printf("  one push: median %.1f ms, p99 %.1f ms, max %.1f ms\n",
                1e3 * took[took.size() / 2], 1e3 * took[took.size() * 99 / 100], 1e3 * took.back());
  }
  env.Server.reset();
  if (env.Srv) env.Srv->Stop();
  std::filesystem::remove_all(env.Dir);
  return 0;
}

}  // namespace
}  // namespace vellumark::sync

int main(int argc, char** argv) { return vellumark::sync::Main(argc, argv); }
