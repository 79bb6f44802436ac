// Figures of the archive server measured through the project's client on loopback:
//   - appends per second, one record per call with the head check (as the sync engine
//     appends), from one client and from four concurrent clients;
//   - upload and download rates of 1 MiB objects;
//   - latency from the start of an append call to the arrival of its event at a
//     subscriber (median, 95th percentile, maximum).
// The server runs in-process with a data folder on disk (VL_BENCH_DIR, default the
// system temporary folder), WAL with synchronous=FULL. Usage: server_bench [appends]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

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

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "server_bench: %s\n", what.c_str());
  std::exit(1);
}

template <typename R>
auto Must(R r, const char* what) {
  if (!r.has_value()) Die(std::string(what) + ": " + r.error().Text());
  if constexpr (!std::is_void_v<typename R::value_type>) return std::move(*r);
}

}  // namespace

int main(int argc, char** argv) {
  int appends = argc > 1 ? std::atoi(argv[1]) : 500;
  const char* env = getenv("VL_BENCH_DIR");
  std::string root = env ? env : std::filesystem::temp_directory_path().string();
  std::string tmpl = root + "/vl-server-bench-XXXXXX";
  std::string dir = mkdtemp(tmpl.data());

  server::Options o;
  o.Listen = "127.0.0.1:0";
  o.DataDir = dir + "/data";
  o.LogRequests = false;
  o.QuotaBytes = 0;
  auto srv = Must(server::Server::Start(o), "start server");
  base::Context ctx = base::Context::Background();
  auto client = Must(cloudapi::Client::New(srv->BaseURL()), "client");
  proto::RegisterRequest reg = proto::testing::RandomRegistration("bench@example.com");
  Must(client->Register(ctx, reg), "register");
  std::printf("data folder: %s (WAL, synchronous=FULL)\n", o.DataDir.c_str());

  // Appends, one record per call, one client.
  uint64_t head = 0;
  auto t0 = Clock::now();
  for (int i = 0; i < appends; ++i) {
    head = Must(client->AppendLog(ctx, {Record()}, head), "append")[0];
  }
  double secs = Seconds(Clock::now() - t0);
  std::printf(
      "append, 1 record/call, 1 client:   %6d calls in %.2f s = %7.0f appends/s (%.2f ms/call)\n",
      appends, secs, appends / secs, secs * 1000 / appends);

  // Four clients appending to four archives at once.
  {
    std::vector<std::unique_ptr<cloudapi::Client>> clients;
    for (int c = 0; c < 4; ++c) {
      auto cl = Must(cloudapi::Client::New(srv->BaseURL()), "client");
      reg.Username = "bench" + std::to_string(c) + "@example.com";
      Must(cl->Register(ctx, reg), "register");
      clients.push_back(std::move(cl));
    }
    std::vector<std::thread> threads;
    auto t1 = Clock::now();
    for (auto& cl : clients) {
      threads.emplace_back([&, c = cl.get()] {
        uint64_t h = 0;
        for (int i = 0; i < appends / 4; ++i)
          h = Must(c->AppendLog(ctx, {Record()}, h), "append")[0];
      });
    }
    for (auto& t : threads) t.join();
    double s = Seconds(Clock::now() - t1);
    int total = appends / 4 * 4;
    std::printf("append, 1 record/call, 4 archives: %6d calls in %.2f s = %7.0f appends/s\n", total,
                s, total / s);
  }

  // 1 MiB objects.
  constexpr int kObjects = 64;
  base::Bytes body = base::RandomBytes(1 << 20);
  std::vector<std::string> ids;
  auto t2 = Clock::now();
  for (int i = 0; i < kObjects; ++i) {
    ids.push_back(base::NewUUID());
    Must(client->UploadObject(ctx, ids.back(), body), "upload");
  }
  double up = Seconds(Clock::now() - t2);
  auto t3 = Clock::now();
  for (const auto& id : ids) {
    cloudapi::BufferWriter out;
    out.data.reserve(1 << 20);
    Must(client->GetObject(ctx, id, out), "download");
    if (out.data.size() != body.size()) Die("short download");
  }
  double down = Seconds(Clock::now() - t3);
  std::printf("upload 1 MiB objects:   %d in %.2f s = %6.1f MB/s (each synced to disk)\n", kObjects,
              up, kObjects / up * 1.048576);
  std::printf("download 1 MiB objects: %d in %.2f s = %6.1f MB/s\n", kObjects, down,
              kObjects / down * 1.048576);

  // Event latency: from the start of an append call to the subscriber's handler.
  {
    std::mutex mu;
    std::condition_variable cv;
    uint64_t seen = 0;
    Clock::time_point seen_at;
    base::Context sub = ctx.WithCancel();
    std::thread listener([&] {
      (void)client->SubscribeEvents(sub, [&](const proto::EventEnvelope& ev) {
        std::lock_guard lock(mu);
        seen = ev.Seq;
        seen_at = Clock::now();
        cv.notify_all();
      });
    });
    auto writer = Must(cloudapi::Client::New(srv->BaseURL()), "client");
    writer->SetSessionToken(client->SessionToken());
    // Warm up until the subscription is live.
    for (;;) {
      head = Must(writer->AppendLog(ctx, {Record()}, head), "append")[0];
      std::unique_lock lock(mu);
      if (cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return seen == head; })) break;
    }
    std::vector<double> ms;
    for (int i = 0; i < 200; ++i) {
      auto start = Clock::now();
      head = Must(writer->AppendLog(ctx, {Record()}, head), "append")[0];
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return seen >= head; });
      ms.push_back(std::chrono::duration<double, std::milli>(seen_at - start).count());
    }
    sub.Cancel();
    listener.join();
    std::sort(ms.begin(), ms.end());
    std::printf(
        "event latency append->subscriber (200 appends): median %.2f ms, p95 %.2f ms, max %.2f "
        "ms\n",
        ms[ms.size() / 2], ms[ms.size() * 95 / 100], ms.back());
  }
  srv->Stop();
  std::filesystem::remove_all(dir);
  return 0;
}
