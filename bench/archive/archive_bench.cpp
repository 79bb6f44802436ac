// Archives one IMAP account end to end and prints the figures of the run: wall and CPU
// time, messages per second, peak resident memory, open descriptors, and the latency of
// the reads the interface makes meanwhile (what /status, /messages and /search run:
// the usage request, the apply cursor and the folder counts; a page of INBOX; a
// full-text search), sampled every 20 ms (ARCHIVE_READ_EVERY_MS) from another thread. The server
// calls and the apply are timed as phases (wall time during which at least one call of the phase
// was in flight); what remains of the run is the IMAP fetch and the program's own work.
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

// User plus system time of all threads in the process, so the sampling thread's share is in it. 3
// s and 250000 us give 3.25.
double ProcessCPU() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto tv = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return tv(u.ru_utime) + tv(u.ru_stime);
}

// The kernel's high-water mark since the process started, set-up included. Linux reports ru_maxrss
// in KiB, hence the division.
long PeakRSSMiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

// Resident memory now, in MiB: anonymous (heap, stacks) and file pages (mapped files,
// such as the state database's maps) apart.
std::pair<long, long> RSSAnonAndFileMiB() {
  // Both stay 0 when the status file cannot be opened.
  long anon = 0, file = 0;
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      long kb = 0;
      // sscanf returns 1 only if the label matched and a number followed, so other lines leave the
      // values alone. The kernel gives kB; the integer division rounds down, so 2047 becomes 1.
      if (std::sscanf(line, "RssAnon: %ld", &kb) == 1) anon = kb / 1024;
      if (std::sscanf(line, "RssFile: %ld", &kb) == 1) file = kb / 1024;
    }
    std::fclose(f);
  }
  return {anon, file};
}

// The count includes the descriptor that the directory iterator itself holds while it lists the
// folder.
std::string Descriptors() {
  size_t all = 0, sockets = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    ++all;
    auto t = std::filesystem::read_symlink(e.path(), ec);
    // Each entry is a link, and one for a socket reads "socket:[inode]", so the prefix is enough
    // to tell. An entry whose link cannot be read counts as a descriptor but not as a socket.
    if (!ec && t.string().rfind("socket:", 0) == 0) ++sockets;
  }
  return base::Sprintf("%d descriptors, %d sockets", all, sockets);
}

std::string Load() {
  double l[3] = {0, 0, 0};
  // getloadavg returns how many averages it filled in, so anything but 3 means the array is not
  // complete.
  if (getloadavg(l, 3) != 3) return "?";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f %.2f %.2f", l[0], l[1], l[2]);
  return buf;
}

// Wall time during which at least one call of a phase was in flight, and the calls.
class Phase {
 public:
  // Runs `fn` between Enter and Leave and hands back its result; `fn` must return a value. The
  // lock is not held during the call, so calls from several threads can overlap.
  template <typename Fn>
  auto Time(Fn&& fn) {
    Enter();
    auto r = fn();
    Leave();
    return r;
  }
  // Read without the lock, so it is meant for when the calls have ended; Run prints the phases
  // after SyncAccount has returned.
  double Seconds() const { return seconds_; }
  int64_t Calls() const { return calls_; }

 private:
  // Only the call that finds the phase idle starts the clock. A call from 0 to 3 s and another
  // from 2 to 5 s add 5 s, not 6, and count as 2 calls.
  void Enter() {
    std::lock_guard lock(mu_);
    if (busy_++ == 0) since_ = Clock::now();
    ++calls_;
  }
  void Leave() {
    std::lock_guard lock(mu_);
    // The span is added when the last overlapping call ends; until then `seconds_` does not
    // include it.
    if (--busy_ == 0) seconds_ += std::chrono::duration<double>(Clock::now() - since_).count();
  }
  std::mutex mu_;
  // Calls in flight now. It is 0 between spans, and `since_` has a meaning only while it is above
  // 0.
  int busy_ = 0;
  int64_t calls_ = 0;
  Clock::time_point since_;
  double seconds_ = 0;
};

// TimedBackend feeds upload, head, append and pull; TimedStores feeds apply and local. Run owns
// the one instance, and both wrappers point to it.
struct Phases {
  Phase upload, head, append, pull, apply, local;
};

// The client backend with its calls timed.
class TimedBackend final : public sync::Backend {
 public:
  // Neither pointer is owned, so the wrapped backend and the phases must outlive this object and
  // whatever calls through it.
  TimedBackend(sync::Backend* inner, Phases* ph) : in_(inner), ph_(ph) {}
  base::Result<sync::HeadInfo> HeadObject(const base::Context& ctx, std::string_view id) override {
    return ph_->head.Time([&] { return in_->HeadObject(ctx, id); });
  }
  base::Result<proto::UploadResponse> UploadObject(const base::Context& ctx, std::string_view id,
                                                   base::ByteView sealed) override {
    return ph_->upload.Time([&] { return in_->UploadObject(ctx, id, sealed); });
  }
  // Shares the upload phase with UploadObject. A whole batch counts as one call, so the call
  // figure is not the number of objects.
  base::Result<std::vector<proto::UploadResponse>> UploadObjects(
      const base::Context& ctx, std::span<const SealedObject> objects) override {
    return ph_->upload.Time([&] { return in_->UploadObjects(ctx, objects); });
  }
  // Passed on untimed, like UploadFile and the two snapshot calls; time spent there falls into the
  // remainder that Run prints last.
  base::Result<sync::HeadInfo> HeadFile(const base::Context& ctx, std::string_view id) override {
    return in_->HeadFile(ctx, id);
  }
  base::Result<proto::UploadResponse> UploadFile(const base::Context& ctx, std::string_view id,
                                                 base::ByteView sealed) override {
    return in_->UploadFile(ctx, id, sealed);
  }
  base::Result<proto::LogAppendResponse> AppendLog(const base::Context& ctx,
                                                   const proto::LogAppendRequest& req) override {
    return ph_->append.Time([&] { return in_->AppendLog(ctx, req); });
  }
  base::Result<proto::LogPullResponse> PullLog(const base::Context& ctx, uint64_t since) override {
    return ph_->pull.Time([&] { return in_->PullLog(ctx, since); });
  }
  base::Result<proto::SnapshotResponse> PutSnapshot(const base::Context& ctx,
                                                    const proto::SnapshotRequest& meta,
                                                    base::ByteView body) override {
    return in_->PutSnapshot(ctx, meta, body);
  }
  base::Result<proto::SnapshotRequest> GetSnapshot(const base::Context& ctx,
                                                   const sync::ByteSink& sink) override {
    return in_->GetSnapshot(ctx, sink);
  }

 private:
  sync::Backend* in_;
  Phases* ph_;
};

// The state database's stores with the apply and the push bookkeeping timed.
class TimedStores final : public sync::MessageStore, public sync::StateStore {
 public:
  TimedStores(sync::DBStores* inner, Phases* ph) : in_(inner), ph_(ph) {}
  // The lookups and the marking of pushes go into one phase, `local`, so its call figure mixes
  // reads and writes.
  base::Result<sync::MessageLookup> Lookup(const base::Context& ctx,
                                           std::string_view uuid) override {
    return ph_->local.Time([&] { return in_->Lookup(ctx, uuid); });
  }
  base::Result<std::vector<sync::MessageLookup>> LookupMany(
      const base::Context& ctx, std::span<const std::string> uuids) override {
    return ph_->local.Time([&] { return in_->LookupMany(ctx, uuids); });
  }
  base::Status MarkPending(const base::Context& ctx, const sync::StoredMessage& msg,
                           const proto::RecordEnvelope& record) override {
    return ph_->local.Time([&] { return in_->MarkPending(ctx, msg, record); });
  }
  base::Status MarkCommitted(const base::Context& ctx, std::string_view uuid,
                             uint64_t seq) override {
    return ph_->local.Time([&] { return in_->MarkCommitted(ctx, uuid, seq); });
  }
  base::Status MarkPendingMany(const base::Context& ctx,
                               std::span<const sync::PendingPush> pushes) override {
    return ph_->local.Time([&] { return in_->MarkPendingMany(ctx, pushes); });
  }
  base::Status ConfirmLanded(const base::Context& ctx,
                             const std::map<std::string, uint64_t>& landed) override {
    return ph_->local.Time([&] { return in_->ConfirmLanded(ctx, landed); });
  }
  // Not timed, so its cost shows up in the remainder and not under "apply".
  base::Result<changelog::Cursor> Cursor(const base::Context& ctx) override {
    return in_->Cursor(ctx);
  }
  // Kept apart from `local`, so that writing pulled records can be told from the bookkeeping
  // around pushes.
  base::Status Apply(const base::Context& ctx, std::span<const changelog::Decoded> records,
                     const changelog::Cursor& cursor) override {
    return ph_->apply.Time([&] { return in_->Apply(ctx, records, cursor); });
  }
  base::Result<sync::StateImage> SnapshotImage(const base::Context& ctx) override {
    return in_->SnapshotImage(ctx);
  }
  base::Status LoadSnapshot(const base::Context& ctx, base::ByteView image, uint64_t seq,
                            base::ByteView chain_hash) override {
    return in_->LoadSnapshot(ctx, image, seq, chain_hash);
  }

 private:
  sync::DBStores* in_;
  Phases* ph_;
};

// Threads and sockets of this process now.
std::pair<int, int> ThreadsAndSockets() {
  int threads = 0, sockets = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    (void)e;
    // Each entry under /proc/self/task is one thread, so the main thread and the sampling thread
    // are counted too.
    ++threads;
  }
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    auto t = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && t.string().rfind("socket:", 0) == 0) ++sockets;
  }
  return {threads, sockets};
}

struct Latencies {
  std::vector<double> ms;
  // Sorts the samples in place, so their order in time is lost after the first call.
  std::string Summary() {
    if (ms.empty()) return "no samples";
    std::sort(ms.begin(), ms.end());
    // Takes the sample at position q * n, rounded down: of 150 samples p50 is ms[75] and p99 is
    // ms[148]. The min keeps the index inside the vector, which a q of 1 would otherwise leave.
    auto at = [&](double q) { return ms[std::min(ms.size() - 1, size_t(q * ms.size()))]; };
    char buf[128];
    std::snprintf(buf, sizeof buf, "p50 %.1f ms, p99 %.1f ms, max %.1f ms (%zu samples)", at(0.5),
                  at(0.99), ms.back(), ms.size());
    return buf;
  }
};

// Prepares a new server account, state database and engine, then times a single SyncAccount while
// a second thread samples reads and memory. Returns 2 for missing arguments or environment and 1
// when a step fails.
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
  // Set before the clients are made and the reader thread starts, because changing the environment
  // while other threads read it is a race.
  if (const char* ca = std::getenv("IMAP_CA")) setenv("SSL_CERT_FILE", ca, 1);
  // sodium_init returns 1 when the library was already initialised, so only a negative value is a
  // failure.
  if (sodium_init() < 0) return 1;
  base::Context ctx = base::Context::Background();
  // The random name gives each run an empty state database, so nothing archived by an earlier run
  // can shorten this one.
  auto dir = std::filesystem::temp_directory_path() / ("vl-archive-bench-" + base::NewUUID());
  std::filesystem::create_directories(dir);

  auto client = std::move(*cloudapi::Client::New(argv[1]));
  // A random address lets repeated runs register at the same server without meeting an account
  // that is already there.
  proto::RegisterRequest reg =
      proto::testing::RandomRegistration("bench-" + base::NewUUID().substr(0, 8) + "@example.org");
  auto r = client->Register(ctx, reg);
  if (!r) {
    std::fprintf(stderr, "register: %s\n", r.error().Text().c_str());
    return 1;
  }
  // Done before the backend is built on this client, so the calls the engine makes run in the
  // session just registered.
  client->SetSessionToken(r->SessionToken);
  auto db = std::move(*statedb::DB::Open((dir / "state.db").string()));
  base::Bytes priv(crypto_sign_SECRETKEYBYTES), pub(crypto_sign_PUBLICKEYBYTES);
  // The public half goes into the database as the root device and the private half to the engine
  // below, both under the id "bench-device"; the three must stay in step.
  crypto_sign_keypair(pub.data(), priv.data());
  (void)db->SeedRootDevice(ctx, "bench-device", pub, "");
  Phases phases;
  // The engine's calls pass through the timing wrappers to the real client and stores. The
  // wrappers hold plain pointers, so these locals are declared before the engine and the app that
  // use them.
  sync::ClientBackend client_backend(client.get());
  TimedBackend backend(&client_backend, &phases);
  sync::DBStores stores(db.get());
  TimedStores timed(&stores, &phases);
  sync::EngineConfig ec;
  ec.ADK = base::RandomBytes(32);
  ec.DevicePriv = priv;
  ec.DeviceID = "bench-device";
  ec.Server = &backend;
  ec.Messages = &timed;
  // Chain and Devices get the plain stores, so work done through them is in no phase and ends up
  // in the remainder.
  ec.Chain = &stores;
  ec.State = &timed;
  ec.Devices = &stores;
  // ARCHIVE_UPLOAD_THREADS and ARCHIVE_BATCH_LIMIT try other settings than the program's.
  if (const char* n = std::getenv("ARCHIVE_UPLOAD_THREADS")) ec.UploadThreads = std::atoi(n);
  // Copied out first because the next line moves `ec` away; the app must get the same key as the
  // engine.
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
  // Answers with the host and port from the environment whatever address is asked about. It refers
  // to locals of Run, which the app must not outlive.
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
  // Filled by the reader thread alone and read here only after join(), so they need no lock. The
  // same goes for the peaks below.
  Latencies status, messages, search;
  // The reads follow one another with this pause: 20 ms by default, far more often than
  // the interface asks; ARCHIVE_READ_EVERY_MS=1000 is closer to it (the reads share the
  // state database's connection with the run).
  int read_every_ms = 20;
  if (const char* n = std::getenv("ARCHIVE_READ_EVERY_MS"))
    read_every_ms = std::max(1, std::atoi(n));
  int peak_threads = 0, peak_sockets = 0;
  long peak_anon = 0, peak_file = 0;
  std::thread reader([&] {
    // The results of the reads are thrown away, so a read that fails still counts as a sample with
    // the time it took.
    auto time = [](Latencies& l, auto&& fn) {
      auto t0 = Clock::now();
      fn();
      l.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    };
    while (!done) {
      // One sample covers three reads in a row: a server request and two database queries. They go
      // straight to the client and the database, past the timing wrappers, and so add nothing to
      // the phases.
      time(status, [&] {
        (void)client->GetUsage(ctx);
        (void)db->Cursor(ctx);
        (void)db->MessageCountsByFolder(ctx);
      });
      time(messages, [&] { (void)db->ListMessages(ctx, "INBOX", 50, 0); });
      time(search, [&] { (void)db->SearchMessages(ctx, "meeting", 50); });
      // Each peak is kept by itself, so the highest heap and the highest file share may come from
      // different moments and should not be added up.
      auto [anon, file] = RSSAnonAndFileMiB();
      peak_anon = std::max(peak_anon, anon);
      peak_file = std::max(peak_file, file);
      auto [threads, sockets] = ThreadsAndSockets();
      peak_threads = std::max(peak_threads, threads);
      peak_sockets = std::max(peak_sockets, sockets);
      // The pause follows the reads, so the real interval is the pause plus the time they took: 30
      // ms of reads and the default 20 ms give a sample about every 50 ms.
      std::this_thread::sleep_for(std::chrono::milliseconds(read_every_ms));
    }
  });

  double cpu0 = ProcessCPU();
  auto t0 = Clock::now();
  // The only work between the two clock readings; registration, opening the database and
  // connecting the account are left out.
  auto n = app->SyncAccount(ctx, *id);
  double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  double cpu = ProcessCPU() - cpu0;
  // Set and joined before the result is looked at, because leaving Run with the thread still
  // joinable would end the process through std::terminate.
  done = true;
  reader.join();
  if (!n) {
    std::fprintf(stderr, "archive: %s\n", n.error().Text().c_str());
    return 1;
  }
  // Asks the database itself, so the number the run reports can be compared with what was stored.
  // It prints -1 when the query fails.
  auto saved = db->MessageCountForAccount(ctx, *id);
  std::printf(
      "archived %lld messages (%lld in the state database) in %.2f s: %.0f msg/s, "
      "CPU %.2f s, load %s\n",
      static_cast<long long>(*n), static_cast<long long>(saved ? *saved : -1), wall, *n / wall, cpu,
      Load().c_str());
  // This peak comes from the kernel and covers the whole process life. The sampled ones in the
  // next line can miss a spike between two samples.
  std::printf("peak RSS %ld MiB; after the run %s\n", PeakRSSMiB(), Descriptors().c_str());
  std::printf("sampled peaks: anonymous %ld MiB, file pages %ld MiB\n", peak_anon, peak_file);
  std::printf("during the run: status %s\n", status.Summary().c_str());
  std::printf("                messages %s\n", messages.Summary().c_str());
  std::printf("                search %s\n", search.Summary().c_str());
  std::printf("threads at most %d, sockets at most %d during the run\n", peak_threads,
              peak_sockets);
  // Percentages are of the wall time of the run: 3 s of a 12 s run print as 25.0 %.
  auto phase = [&](const char* name, const Phase& p) {
    std::printf("  phase %-34s %7.2f s (%5.1f %%), %lld calls\n", name, p.Seconds(),
                100 * p.Seconds() / wall, static_cast<long long>(p.Calls()));
  };
  phase("upload (seal not included)", phases.upload);
  phase("head", phases.head);
  phase("log append", phases.append);
  phase("log pull", phases.pull);
  phase("apply to the state database", phases.apply);
  phase("push bookkeeping (state database)", phases.local);
  // Holds what no phase measures: the IMAP fetch, sealing, and the calls that the wrappers pass on
  // untimed.
  double rest = wall - phases.upload.Seconds() - phases.head.Seconds() - phases.append.Seconds() -
                phases.pull.Seconds() - phases.apply.Seconds() - phases.local.Seconds();
  std::printf("  phase %-34s %7.2f s (%5.1f %%)\n", "IMAP fetch, seal and the rest", rest,
              100 * rest / wall);
  // The wall time again, alone on its line behind a fixed word and with three decimals.
  std::printf("ARCHIVE_SECONDS %.3f\n", wall);
  // Users go before what they use: the app holds plain pointers to the engine and the database.
  // The folder is removed last, once the database in it has been released.
  app.reset();
  engine.reset();
  db.reset();
  std::filesystem::remove_all(dir);
  return 0;
}

}  // namespace
}  // namespace vellumark::app

int main(int argc, char** argv) { return vellumark::app::Run(argc, argv); }
