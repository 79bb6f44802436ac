// The archive server's memory under pressure that needs no good faith from clients:
//   - 200 connections that send their request headers one byte every few seconds (they
//     are closed by the server's time-outs and opened again at once);
//   - two device-link sockets of one archive: one floods text messages as fast as it
//     can, the other never reads (it is cut off by the server and joins again).
// The real vellumark-server runs as a child process on loopback; its resident memory
// (VmRSS from /proc) is printed every 5 seconds with the counts of closures seen.
// Usage: server_pressure_bench [seconds, default 60]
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
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/bytes.h"
#include "base/uuid.h"
#include "desktop/internal/cloudapi/client.h"
#include "proto/testing.h"

using namespace vellumark;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "server_pressure_bench: %s\n", what.c_str());
  std::exit(1);
}

int Connect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Whether the peer has closed the connection (checked without reading data).
bool Closed(int fd, int timeout_ms) {
  pollfd p{fd, POLLRDHUP, 0};
  return poll(&p, 1, timeout_ms) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

// A device-link socket after its opening handshake, or -1.
int OpenSocket(uint16_t port, const std::string& token) {
  int fd = Connect(port);
  if (fd < 0) return -1;
  std::string req =
      "GET /v1/archive/devices/ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
      "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "Sec-WebSocket-Version: 13\r\nAuthorization: Bearer " +
      token + "\r\n\r\n";
  std::string in;
  char buf[512];
  if (!SendAll(fd, req)) return close(fd), -1;
  while (in.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return close(fd), -1;
    in.append(buf, static_cast<size_t>(n));
  }
  if (in.rfind("HTTP/1.1 101", 0) != 0) return close(fd), -1;
  return fd;
}

// One masked text frame of `size` bytes.
std::string Frame(size_t size) {
  std::string f;
  f += static_cast<char>(0x81);
  f += static_cast<char>(0x80 | 126);
  f += static_cast<char>(size >> 8);
  f += static_cast<char>(size & 0xff);
  const char mask[4] = {1, 2, 3, 4};
  f.append(mask, 4);
  for (size_t i = 0; i < size; ++i) f += static_cast<char>('a' ^ mask[i % 4]);
  return f;
}

long RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  signal(SIGPIPE, SIG_IGN);
  std::string dir =
      (std::filesystem::temp_directory_path() / ("vl-pressure-" + base::NewUUID())).string();
  const uint16_t port = static_cast<uint16_t>(20000 + getpid() % 20000);
  pid_t server = fork();
  if (server == 0) {
    std::string listen = "127.0.0.1:" + std::to_string(port);
    // Time-outs shorter than the run, so that closing slow connections shows in it.
    execl(VL_SERVER_BIN, VL_SERVER_BIN, "--listen", listen.c_str(), "--data", dir.c_str(),
          "--idle-timeout-seconds", "10", "--request-timeout-seconds", "10",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  auto client = cloudapi::Client::New(url);
  if (!client) Die(client.error().Text());
  proto::RegisterRequest reg = proto::testing::RandomRegistration("pressure@example.com");
  auto ctx = base::Context::Background();
  bool registered = false;
  for (int i = 0; i < 50 && !registered; ++i) {
    registered = (*client)->Register(ctx, reg).has_value();
    if (!registered) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!registered) Die("register: server did not start");
  const std::string token = (*client)->SessionToken();
  const long rss_start = RssKiB(server);

  std::atomic<bool> stop{false};
  std::atomic<long> slow_closed{0}, reader_cut{0}, flood_bytes{0};
  std::vector<std::thread> threads;
  // 200 slow connections, each trickling header bytes; reopened when the server closes.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      std::vector<int> fds;
      std::vector<size_t> sent;
      const std::string head = "GET /v1/archive/usage HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
      while (!stop) {
        while (fds.size() < 50) {
          int fd = Connect(port);
          if (fd < 0) break;
          fds.push_back(fd);
          sent.push_back(0);
        }
        for (size_t i = 0; i < fds.size(); ++i) {
          bool ok = sent[i] < head.size() ? SendAll(fds[i], head.substr(sent[i]++, 1))
                                          : SendAll(fds[i], "x");
          if (!ok || Closed(fds[i], 0)) {
            close(fds[i]);
            fds[i] = Connect(port);
            sent[i] = 0;
            ++slow_closed;
          }
        }
        for (int s = 0; s < 20 && !stop; ++s)
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      for (int fd : fds) close(fd);
    });
  }
  // The socket that never reads.
  threads.emplace_back([&] {
    while (!stop) {
      int fd = OpenSocket(port, token);
      if (fd < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        continue;
      }
      // Stalls for a while, then reads what was queued for it: a cut-off shows as the end
      // of the stream (the server's FIN waits behind the unread data, so it cannot be
      // seen without reading).
      for (int s = 0; s < 30 && !stop; ++s)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      char buf[65536];
      const auto until = Clock::now() + std::chrono::seconds(5);
      bool ended = false;
      while (!stop && !ended && Clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) > 0) ended = recv(fd, buf, sizeof buf, 0) <= 0;
      }
      if (ended) ++reader_cut;
      close(fd);
    }
  });
  // The flooding socket.
  threads.emplace_back([&] {
    const std::string frame = Frame(16384);
    while (!stop) {
      int fd = OpenSocket(port, token);
      if (fd < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        continue;
      }
      while (!stop && SendAll(fd, frame)) flood_bytes += 16384;
      close(fd);
    }
  });

  std::printf(
      "server_pressure_bench: 200 slow connections + a flooding and a stalled "
      "device-link socket for %d s\n",
      seconds);
  std::printf("%6s %10s %14s %14s %12s\n", "t(s)", "RSS(MiB)", "slow closed", "reader cuts",
              "flood(MiB)");
  std::printf("%6d %10.1f %14d %14d %12.1f\n", 0, rss_start / 1024.0, 0, 0, 0.0);
  long peak = rss_start;
  const auto start = Clock::now();
  for (int t = 5; t <= seconds; t += 5) {
    std::this_thread::sleep_until(start + std::chrono::seconds(t));
    long rss = RssKiB(server);
    peak = std::max(peak, rss);
    std::printf("%6d %10.1f %14ld %14ld %12.1f\n", t, rss / 1024.0, slow_closed.load(),
                reader_cut.load(), flood_bytes.load() / 1048576.0);
    std::fflush(stdout);
  }
  stop = true;
  for (auto& t : threads) t.join();
  std::printf("peak RSS %.1f MiB (start %.1f MiB)\n", peak / 1024.0, rss_start / 1024.0);
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  std::filesystem::remove_all(dir);
  return 0;
}
