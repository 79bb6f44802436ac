// Retention figures against the project's archive server in this process on a loopback
// port:
//   bin      /setRetentionRule with apply_now over N matching messages (batched
//            msg_deleted records, one pull per batch),
//   erase    the sweep after the grace period: N msg_purged records in batches, then
//            N object deletions,
//   single   for comparison, the same records appended one at a time, each followed by a
//            pull (1,000 of them),
//   export   /exportMatches of M messages of about 20 KB: download, open, Deflate, write.
//
//   retention_bench [--messages=N] [--export=M]   (defaults 10000 and 1000)
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/json.h"
#include "base/uuid.h"
#include "desktop/internal/changelog/payloads.h"
#include "desktop/internal/clientapi/service.h"
#include "desktop/internal/keychain/keychain.h"
#include "desktop/internal/sync/engine.h"
#include "server/server.h"

using namespace vellumark;
using Clock = std::chrono::steady_clock;

namespace {

// Measures bulk retention work on messages it first seeds itself, using a server in the same
// process. Seed stores messages under a chosen sender, and the later requests select them by that
// sender's domain, so the binning, single-record and export steps work on separate sets. The sweep
// erases what the rule has just binned, so those two steps must run in this order. The service
// reads its time from a variable in main, which lets the grace period pass without waiting.
const base::Context kCtx = base::Context::Background();

template <typename T>
T Must(base::Result<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().Text().c_str());
    std::exit(1);
  }
  return std::move(*r);
}
void Must(base::Status s, const char* what) {
  if (!s) {
    std::fprintf(stderr, "%s: %s\n", what, s.error().Text().c_str());
    std::exit(1);
  }
}

double Since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// A plain message of about `size` bytes.
std::string MakeMessage(const std::string& id, size_t size) {
  std::string m = "From: News <news@" + id.substr(0, 4) +
                  ".example>\r\nSubject: Weekly letter\r\nMessage-ID: <" + id +
                  "@example.com>\r\n\r\n";
  // Adds whole lines until the size is reached, so a message overshoots by less than one line.
  for (int i = 0; m.size() < size; ++i) {
    m += "Line " + std::to_string(i) + " of the weekly letter, with the usual news items.\r\n";
  }
  return m;
}

// Pushes `n` messages from `sender` in batches and applies them; returns their ids.
std::vector<std::string> Seed(sync::Engine& engine, int n, const std::string& sender, size_t size) {
  std::vector<std::string> ids;
  std::vector<sync::Message> batch;
  for (int i = 0; i < n; ++i) {
    std::string id = base::NewUUID();
    std::string raw = MakeMessage(id, size);
    changelog::MsgAddedPayload p{.MsgUUID = id,
                                 .AccountUUID = "acc",
                                 .FolderUUID = "INBOX",
                                 .Subject = "Weekly letter",
                                 .Sender = sender,
                                 .SentAt = 1'600'000'000 + i,
                                 .SizeCiphertext = static_cast<int64_t>(raw.size())};
    batch.push_back({id, base::ToBytes(raw), base::ToBytes(changelog::Encode(p))});
    ids.push_back(id);
    if (batch.size() == 500 || i + 1 == n) {
      Must(engine.PushMessages(kCtx, batch), "push");
      Must(engine.PullAndApply(kCtx), "pull");
      batch.clear();
    }
  }
  return ids;
}

}  // namespace

int main(int argc, char** argv) {
  int messages = 10000, exported = 1000;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--messages=", 0) == 0) {
      messages = std::stoi(a.substr(11));
    } else if (a.rfind("--export=", 0) == 0) {
      exported = std::stoi(a.substr(9));
    } else {
      std::fprintf(stderr, "usage: retention_bench [--messages=N] [--export=M]\n");
      return 2;
    }
  }
  auto dir = std::filesystem::temp_directory_path() / ("vl-retention-bench-" + base::NewUUID());
  std::filesystem::create_directories(dir / "home" / "Downloads");
  setenv("HOME", (dir / "home").c_str(), 1);
  server::Options o;
  o.Listen = "127.0.0.1:0";
  o.DataDir = (dir / "server").string();
  o.LogRequests = false;
  o.QuotaBytes = 0;
  auto srv = Must(server::Server::Start(o), "start server");
  auto client = Must(cloudapi::Client::New(srv->BaseURL()), "client");
  auto db = Must(statedb::DB::Open((dir / "state.db").string()), "open state");
  keychain::MemStore ks;
  std::atomic<int64_t> now{static_cast<int64_t>(time(nullptr))};
  clientapi::ServiceConfig cfg;
  cfg.Client = client.get();
  cfg.DB = db.get();
  cfg.Keychain = &ks;
  cfg.ServerURL = srv->BaseURL();
  cfg.Now = [&now] { return now.load(); };
  auto svc = clientapi::Service::New(cfg);
  auto handler = svc->Handler();
  auto post = [&](const std::string& path, const base::Json& body) {
    clientapi::Request r;
    r.method = "POST";
    r.path = path;
    r.body = body.dump();
    auto reply = handler(r);
    if (reply.status != 200) {
      std::fprintf(stderr, "%s: %d %s\n", path.c_str(), reply.status, reply.body.c_str());
      std::exit(1);
    }
    return Must(base::ParseJSON(reply.body), "reply");
  };
  post("/onboard", {{"Email", "bench@example.org"}, {"Password", "bench pw"}});
  auto engine = svc->engine();

  std::printf("retention_bench: archive server on loopback (%s)\n", srv->BaseURL().c_str());
  std::printf("seeding %d messages...\n", messages);
  Seed(*engine, messages, "news@bin.example", 2000);
  post("/setRetentionConfig", {{"GraceDays", 0}});

  auto t = Clock::now();
  post("/setRetentionRule", {{"rule_id", "bench"},
                             {"name", "Bench"},
                             {"enabled", true},
                             {"sender_kind", "domain"},
                             {"sender_value", "bin.example"},
                             {"apply_now", true}});
  double bin_s = Since(t);
  now += 1;
  t = Clock::now();
  Must(svc->SweepRetention(kCtx), "sweep");
  double erase_s = Since(t);
  base::Json audit = post("/retentionAudit", base::Json::object());
  std::printf("%-8s %8s %10s %12s\n", "step", "messages", "seconds", "messages/s");
  std::printf("%-8s %8d %10.2f %12.0f\n", "bin", messages, bin_s, messages / bin_s);
  std::printf("%-8s %8lld %10.2f %12.0f\n", "erase",
              static_cast<long long>(audit[0]["nMessages"].get<int64_t>()), erase_s,
              messages / erase_s);

  // The same kind of record one at a time, each followed by a pull.
  const int singles = std::min(1000, messages);
  auto ids = Seed(*engine, singles, "news@one.example", 2000);
  t = Clock::now();
  for (const auto& id : ids) {
    changelog::MsgDeletedPayload p{.MsgUUID = id, .RuleID = "bench", .BinnedAt = now};
    Must(engine->AppendRecord(kCtx, "msg_deleted", base::AsBytes(changelog::Encode(p))), "append");
    Must(engine->PullAndApply(kCtx), "pull");
  }
  double single_s = Since(t);
  std::printf("%-8s %8d %10.2f %12.0f\n", "single", singles, single_s, singles / single_s);

  Seed(*engine, exported, "news@export.example", 20 << 10);
  t = Clock::now();
  base::Json r =
      post("/exportMatches",
           {{"rule_id", "x"}, {"sender_kind", "domain"}, {"sender_value", "export.example"}});
  double export_s = Since(t);
  auto zip_bytes = std::filesystem::file_size(r["path"].get<std::string>());
  std::printf("%-8s %8lld %10.2f %12.0f   %.1f MB of mail in, %.1f MB zip, %.1f MB/s\n", "export",
              static_cast<long long>(r["count"].get<int64_t>()), export_s, exported / export_s,
              exported * 20.0 / 1024, zip_bytes / 1048576.0, exported * 20.0 / 1024 / export_s);

  svc->Shutdown();
  svc.reset();
  handler = nullptr;
  srv->Stop();
  std::filesystem::remove_all(dir);
  return 0;
}
