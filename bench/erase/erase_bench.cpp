// Erasing a mail account's archive: every message of an account purged through
// `App::EraseAccount` (msg_purged records in batches, one pull, the sealed objects
// deleted several at a time) against the project's archive server on a loopback port
// with its data in a temporary folder. The account's messages (4 KiB each) are archived
// first through the sync engine; that part is not timed.
//
// Prints the wall and CPU time of the erasure and the server calls it made: log appends,
// log pulls and deletion requests (many objects each, or one with --one-by-one).
//
// Usage: erase_bench [--messages=N] [--one-by-one]
//   --messages (default 10,000) sets the account's size; --one-by-one erases with one
//   record per append and one deletion at a time, for comparison.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <sodium.h>
#include <sys/resource.h>

#include "base/context.h"
#include "base/format.h"
#include "base/uuid.h"
#include "desktop/internal/app/app.h"
#include "desktop/internal/changelog/payloads.h"
#include "desktop/internal/cloudapi/client.h"
#include "desktop/internal/statedb/db.h"
#include "desktop/internal/sync/adapters.h"
#include "desktop/internal/sync/engine.h"
#include "desktop/internal/sync/fakes_testing.h"
#include "server/server.h"

namespace vellumark::app {
namespace {

using Clock = std::chrono::steady_clock;
using Op = sync::FaultyBackend::Op;
const base::Context kCtx = base::Context::Background();

std::filesystem::path g_dir;  // the run's temporary folder, removed also on failure

// std::exit does not destroy Main's local objects, so the folder is removed here; the error_code
// overload keeps a failed removal from throwing and hiding the first error.
[[noreturn]] void Die(const char* what, const base::Error& e) {
  std::fprintf(stderr, "erase_bench: %s: %s\n", what, e.Text().c_str());
  if (!g_dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(g_dir, ec);
  }
  std::exit(1);
}

// Unwraps a result or ends the run through Die. The value is moved out of `r` even when `r` is a
// named variable, so that variable must not be used afterwards. A void result returns nothing, and
// `if constexpr` is what lets that case compile.
template <typename R>
auto Must(R&& r, const char* what) {
  if (!r.has_value()) Die(what, r.error());
  if constexpr (!std::is_void_v<typename std::decay_t<R>::value_type>) {
    return std::move(*r);
  }
}

// User plus system time of all threads in the process, so a difference between two calls includes
// the archive server running in here. 2 s and 500,000 µs give 2.5.
double ProcessCPU() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto tv = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return tv(u.ru_utime) + tv(u.ru_stime);
}

std::string LoadAverage() {
  double l[3] = {0, 0, 0};
  // getloadavg returns how many samples it filled in; with fewer than three the report shows "?".
  if (getloadavg(l, 3) != 3) return "?";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f %.2f %.2f", l[0], l[1], l[2]);
  return buf;
}

// Object deletions through the cloud client, counted.
class CountingRemover final : public ObjectRemover {
 public:
  explicit CountingRemover(cloudapi::Client* client) : client_(client) {}
  base::Status DeleteObject(const base::Context& ctx, std::string_view id) override {
    // Counted before the request goes out, so `calls` includes the requests that fail. The
    // counters are atomic because deletions can run several at a time.
    ++calls;
    auto st = client_->DeleteObject(ctx, id);
    if (!st) ++failed;
    return st;
  }
  base::Status DeleteObjects(const base::Context& ctx, std::span<const std::string> ids) override {
    // The list goes to the base class uncounted; on this path `calls` grows only when DeleteObject
    // is called.
    if (one_by_one) return ObjectRemover::DeleteObjects(ctx, ids);
    ++calls;
    auto st = client_->DeleteObjects(ctx, ids);
    if (!st) ++failed;
    return st;
  }
  // A plain bool: set it before the erasure starts and leave it alone while deletions run.
  bool one_by_one = false;
  std::atomic<int64_t> calls{0}, failed{0};

 private:
  cloudapi::Client* client_;
};

int Main(int argc, char** argv) {
  int messages = 10000;
  bool one_by_one = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--messages=", 0) == 0) {
      messages = std::atoi(a.c_str() + 11);
    } else if (a == "--one-by-one") {
      one_by_one = true;
    } else {
      std::fprintf(stderr, "usage: erase_bench [--messages=N] [--one-by-one]\n");
      return 2;
    }
  }
  // libsodium must be initialised before crypto_sign_keypair below. Only a negative result is a
  // failure; 1 means it was already initialised.
  if (sodium_init() < 0) return 1;
  // Set before the folder exists, so that any later Die removes it; the fresh UUID keeps runs from
  // sharing a folder.
  g_dir = std::filesystem::temp_directory_path() / ("vl-erase-bench-" + base::NewUUID());
  std::filesystem::create_directories(g_dir);

  server::Options o;
  // Port 0 lets the system pick a free port, which the client learns from BaseURL().
  o.Listen = "127.0.0.1:0";
  o.DataDir = (g_dir / "server").string();
  o.LogRequests = false;
  o.PageSize = 4096;
  o.QuotaBytes = 0;
  auto srv = Must(server::Server::Start(o), "start server");
  auto client = Must(cloudapi::Client::New(srv->BaseURL()), "client");
  proto::RegisterRequest reg;
  reg.Username = "erase-bench@example.org";
  // Random bytes will do for the salt, secrets and wrapped key: Main makes no later password login
  // that would need them to match.
  reg.Salt = base::Base64Encode(base::RandomBytes(32));
  reg.KDF = proto::KDFParams{1, 3, 262144, 4, 32};
  reg.AuthSecret = base::Base64Encode(base::RandomBytes(32));
  reg.Wraps = {proto::WrappedADK{"password", base::Base64Encode(base::RandomBytes(73))}};
  reg.PhraseVerifier = base::Base64Encode(base::RandomBytes(32));
  Must(client->Register(kCtx, reg), "register");

  base::Bytes priv(crypto_sign_SECRETKEYBYTES), pub(crypto_sign_PUBLICKEYBYTES);
  crypto_sign_keypair(pub.data(), priv.data());
  base::Bytes adk = base::RandomBytes(32);
  auto db = Must(statedb::DB::Open((g_dir / "state.db").string()), "open state");
  // The device name and this public key must match the engine's DeviceID and DevicePriv set below.
  Must(db->SeedRootDevice(kCtx, "bench", pub, ""), "seed device");
  // From here on objects hold raw pointers to ones declared above them. Keep the order:
  // destruction runs in reverse, so each borrower goes before what it borrows.
  sync::DBStores stores(db.get());
  sync::ClientBackend backend(client.get());
  sync::FaultyBackend counted(&backend);  // never fails; counts the calls
  sync::EngineConfig ec;
  ec.ADK = adk;
  ec.DevicePriv = priv;
  ec.DeviceID = "bench";
  ec.Server = &counted;
  ec.Messages = &stores;
  ec.Chain = &stores;
  ec.State = &stores;
  ec.Devices = &stores;
  auto engine = Must(sync::Engine::New(std::move(ec)), "engine");
  // Deletions go straight to the client, past `counted`, so the two counts do not overlap and can
  // be added at the end.
  CountingRemover remover(client.get());
  remover.one_by_one = one_by_one;
  Config cfg;
  cfg.ADK = adk;
  cfg.DeviceID = "bench";
  cfg.Engine = engine.get();
  cfg.Store = db.get();
  cfg.Connect = [](const base::Context&, const std::string&, int, std::string_view,
                   std::string_view) -> base::Result<std::unique_ptr<Mailbox>> {
    return base::Fail(base::Error::New("no mail servers in this benchmark"));
  };
  cfg.Remover = &remover;
  auto app = Must(App::New(std::move(cfg)), "app");

  // The account and its messages.
  changelog::AccountAddedPayload acct;
  acct.AccountUUID = base::NewUUID();
  acct.DisplayName = "Bench";
  acct.Email = "bench@example.test";
  std::string acct_payload = changelog::Encode(acct);
  // Recorded ahead of the messages, whose payloads name this account's UUID.
  Must(engine->AppendRecord(kCtx, changelog::op::kAccountAdded, base::AsBytes(acct_payload)),
       "record account");
  std::string body(4096, 'x');
  // The inner loop advances `at`, so the last batch is simply shorter: with a limit of 100, 250
  // messages go as 100, 100 and 50.
  for (int at = 0; at < messages;) {
    int n = std::min<int>(messages - at, static_cast<int>(sync::kMaxAppendBatch));
    std::vector<sync::Message> batch;
    for (int i = 0; i < n; ++i, ++at) {
      changelog::MsgAddedPayload p;
      p.MsgUUID = base::NewUUID();
      p.AccountUUID = acct.AccountUUID;
      p.FolderUUID = "INBOX";
      p.Subject = base::Sprintf("message %d", at);
      p.Sender = "sender@example.com";
      p.SentAt = 1700000000 + at;
      // The raw message is a subject line, a blank line and the body: 18 + 4 + 4096 = 4118 bytes
      // for "message 0".
      batch.push_back({p.MsgUUID, base::ToBytes("Subject: " + p.Subject + "\r\n\r\n" + body),
                       base::ToBytes(changelog::Encode(p))});
    }
    Must(engine->PushMessages(kCtx, batch), "archive messages");
  }
  Must(engine->PullAndApply(kCtx), "apply messages");
  int64_t stored = Must(db->MessageCountForAccount(kCtx, acct.AccountUUID), "count");
  std::printf("account of %lld messages archived\n", static_cast<long long>(stored));

  // The counters also hold the archiving calls made above, so the erasure's share is taken as a
  // difference from these values.
  int appends0 = counted.Calls(Op::AppendLog);
  int pulls0 = counted.Calls(Op::PullLog);
  int total0 = counted.TotalCalls();
  PurgeOptions po;
  if (one_by_one) {
    po.Batch = 1;
    po.Deleters = 1;
  }
  int64_t reports = 0;
  Clock::time_point deleting_from{};
  // A default time_point marks "no deletion yet"; the first report with `deleting` set replaces it
  // and later ones leave it alone. The captured locals outlive the EraseAccount call.
  po.Progress = [&](bool deleting, int64_t, int64_t) {
    ++reports;
    if (deleting && deleting_from == Clock::time_point{}) deleting_from = Clock::now();
  };
  auto wall0 = Clock::now();
  double cpu0 = ProcessCPU();
  Must(app->EraseAccount(kCtx, acct.AccountUUID, po), "erase account");
  double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
  double cpu = ProcessCPU() - cpu0;

  int64_t left = Must(db->MessageCountForAccount(kCtx, acct.AccountUUID), "count");
  int appends = counted.Calls(Op::AppendLog) - appends0;
  int pulls = counted.Calls(Op::PullLog) - pulls0;
  // Covers every backend operation, not just appends and pulls, so the printed total can exceed
  // the sum of the three figures before it.
  int log_calls = counted.TotalCalls() - total0;
  std::printf(
      "erase %d messages (%s): wall %.2f s, cpu %.2f s (server in-process), load %s\n", messages,
      one_by_one
          ? "one record per append, one deletion at a time"
          : base::Sprintf("batches of %d, %d deletions at a time", po.Batch, po.Deleters).c_str(),
      wall, cpu, LoadAverage().c_str());
  // Skipped when no deletion was reported, as the split point is then unset. With a wall time of
  // 10 s and the first deletion report at 4 s, the line shows 4.00 and 6.00.
  if (deleting_from != Clock::time_point{}) {
    double records = std::chrono::duration<double>(deleting_from - wall0).count();
    std::printf("  records and pull %.2f s, then object deletions %.2f s\n", records,
                wall - records);
  }
  std::printf(
      "server calls: %d log appends, %d log pulls, %lld deletion requests (%lld failed); "
      "%lld in all\n",
      appends, pulls, static_cast<long long>(remover.calls.load()),
      static_cast<long long>(remover.failed.load()),
      static_cast<long long>(log_calls + remover.calls.load()));
  std::printf("progress reports: %lld; messages left: %lld\n", static_cast<long long>(reports),
              static_cast<long long>(left));

  // Removing the account once its mail is erased (the last step of the dialog).
  int pulls1 = counted.Calls(Op::PullLog);
  // Timed apart from the erasure, with its own starting values for wall time, CPU time and pulls.
  auto remove0 = Clock::now();
  double remove_cpu0 = ProcessCPU();
  Must(app->RemoveAccount(kCtx, acct.AccountUUID), "remove account");
  std::printf("remove the account after: wall %.3f s, cpu %.3f s, %d log pulls\n",
              std::chrono::duration<double>(Clock::now() - remove0).count(),
              ProcessCPU() - remove_cpu0, counted.Calls(Op::PullLog) - pulls1);

  // The server keeps its data under g_dir, so it stops before the folder is removed.
  srv->Stop();
  std::error_code ec2;
  std::filesystem::remove_all(g_dir, ec2);
  // Messages left behind make the run fail, though the figures are still printed.
  return left == 0 ? 0 : 1;
}

}  // namespace
}  // namespace vellumark::app

int main(int argc, char** argv) { return vellumark::app::Main(argc, argv); }
