// What anonymous clients cost the archive server, measured on the real vellumark-server
// as a child process on loopback:
//   - memory: 300 connections from one address post to a session route with a bogus
//     token, each declaring a 60 MiB body and sending it slowly (64 KiB every 200 ms),
//     reopened whenever the server closes them; the server's resident memory (VmRSS) is
//     printed every 2 seconds, then once more after they have all gone. Run with the
//     default limits, and with the per-address cap raised so that all 300 get in.
//   - timing: recovery requests for a name that has an archive and for one that has
//     not, alternated; the mean and median time of each.
// Usage: server_anonymous_bench [seconds per memory run, default 20]
// VL_BENCH_SERVER_BIN names another server binary (to compare builds).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/uuid.h"
#include "desktop/internal/cloudapi/client.h"
#include "proto/testing.h"

using namespace vellumark;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "server_anonymous_bench: %s\n", what.c_str());
  std::exit(1);
}

int Connect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  return fd;
}

long RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

struct Server {
  pid_t pid = -1;
  uint16_t port = 0;
  std::string dir;
  std::string url;
};

Server StartServer(const std::vector<std::string>& extra) {
  Server s;
  const char* bin = getenv("VL_BENCH_SERVER_BIN");
  std::string binary = bin && *bin ? bin : VL_SERVER_BIN;
  s.dir = (std::filesystem::temp_directory_path() / ("vl-anon-" + base::NewUUID())).string();
  static int runs = 0;
  s.port = static_cast<uint16_t>(20000 + (getpid() * 7 + ++runs * 101) % 20000);
  s.url = "http://127.0.0.1:" + std::to_string(s.port);
  std::vector<std::string> args = {binary, "--listen", "127.0.0.1:" + std::to_string(s.port),
                                   "--data", s.dir};
  args.insert(args.end(), extra.begin(), extra.end());
  s.pid = fork();
  if (s.pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(binary.c_str(), argv.data());
    _exit(127);
  }
  return s;
}

void StopServer(Server& s) {
  kill(s.pid, SIGTERM);
  waitpid(s.pid, nullptr, 0);
  std::filesystem::remove_all(s.dir);
}

std::unique_ptr<cloudapi::Client> Registered(const Server& s, const std::string& user) {
  auto client = cloudapi::Client::New(s.url);
  if (!client) Die(client.error().Text());
  auto reg = proto::testing::RandomRegistration(user);
  for (int i = 0; i < 50; ++i) {
    if ((*client)->Register(base::Context::Background(), reg)) return std::move(*client);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  Die("register: server did not start");
}

void MemoryRun(const char* title, const std::vector<std::string>& extra, int seconds) {
  Server s = StartServer(extra);
  Registered(s, "memory@example.com");
  const long start_rss = RssKiB(s.pid);
  constexpr int kConns = 300;
  const std::string head =
      "POST /v1/archive/log HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer bogus-token\r\n"
      "Content-Type: application/json\r\nContent-Length: 62914560\r\n\r\n[";
  const std::string chunk(64 << 10, ' ');
  std::atomic<bool> stop{false};
  std::atomic<long> reopened{0};
  std::atomic<long long> sent_bytes{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      std::vector<int> fds(kConns / 6, -1);
      std::vector<bool> headed(fds.size(), false);
      while (!stop) {
        for (size_t i = 0; i < fds.size(); ++i) {
          if (fds[i] < 0) {
            fds[i] = Connect(s.port);
            headed[i] = false;
          }
          if (fds[i] < 0) continue;
          const std::string& data = headed[i] ? chunk : head;
          ssize_t n = send(fds[i], data.data(), data.size(), MSG_NOSIGNAL);
          char sink[4096];
          ssize_t r = recv(fds[i], sink, sizeof sink, MSG_DONTWAIT);
          if (n > 0) {
            headed[i] = true;
            sent_bytes += n;
          }
          bool gone = (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTCONN) ||
                      r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
          if (gone) {
            close(fds[i]);
            fds[i] = -1;
            ++reopened;
          }
        }
        for (int k = 0; k < 2 && !stop; ++k)
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      for (int fd : fds) {
        if (fd >= 0) close(fd);
      }
    });
  }
  std::printf("\n%s\n%6s %10s %12s %12s\n", title, "t(s)", "RSS(MiB)", "reopened", "sent(MiB)");
  std::printf("%6d %10.1f %12d %12.1f\n", 0, start_rss / 1024.0, 0, 0.0);
  long peak = start_rss;
  const auto begin = Clock::now();
  for (int t = 2; t <= seconds; t += 2) {
    std::this_thread::sleep_until(begin + std::chrono::seconds(t));
    long rss = RssKiB(s.pid);
    peak = std::max(peak, rss);
    std::printf("%6d %10.1f %12ld %12.1f\n", t, rss / 1024.0, reopened.load(),
                sent_bytes.load() / 1048576.0);
    std::fflush(stdout);
  }
  stop = true;
  for (auto& t : threads) t.join();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  std::printf("peak RSS %.1f MiB, %.1f MiB 3 s after the connections closed (start %.1f MiB)\n",
              peak / 1024.0, RssKiB(s.pid) / 1024.0, start_rss / 1024.0);
  StopServer(s);
}

void RecoveryTiming() {
  Server s = StartServer({"--source-rate-burst", "100000", "--rate-burst", "100000"});
  Registered(s, "real@example.com");
  auto client = cloudapi::Client::New(s.url);
  if (!client) Die(client.error().Text());
  constexpr int kRounds = 300;
  std::vector<double> real, unknown;
  for (int i = 0; i < kRounds; ++i) {
    for (bool known : {true, false}) {
      auto t0 = Clock::now();
      auto r = (*client)->Recover(base::Context::Background(),
                                  known ? "real@example.com" : "unknown@example.com");
      double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      if (!r) Die("recover: " + r.error().Text());
      (known ? real : unknown).push_back(ms);
    }
  }
  auto report = [](const char* name, std::vector<double> v) {
    double sum = 0;
    for (double x : v) sum += x;
    std::sort(v.begin(), v.end());
    std::printf("%-22s mean %6.2f ms  median %6.2f ms  p90 %6.2f ms\n", name, sum / v.size(),
                v[v.size() / 2], v[v.size() * 9 / 10]);
  };
  std::printf("\nrecovery of %d names each, alternated\n", kRounds);
  report("name with an archive", real);
  report("unknown name", unknown);
  StopServer(s);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
  signal(SIGPIPE, SIG_IGN);
  std::printf(
      "server_anonymous_bench: 300 connections from one address, bogus token, 60 MiB "
      "bodies sent at 64 KiB per 200 ms each\n");
  MemoryRun("default limits", {}, seconds);
  MemoryRun("per-address cap raised to 1000 (all 300 connections get in)",
            {"--max-connections", "2000", "--max-connections-per-source", "1000"}, seconds);
  RecoveryTiming();
  return 0;
}
