// Requests written byte by byte: a plain TCP connection to the server from a chosen
// loopback address, for the tests of clients that do not play fair.
#pragma once

#include <chrono>
#include <regex>
#include <string>
#include <string_view>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vellumark::server::servertest {

// A plain TCP connection to the server from a chosen loopback address.
class Raw {
 public:
  explicit Raw(uint16_t port, const char* source = "127.0.0.1") {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~Raw() {
    if (fd_ >= 0) close(fd_);
  }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;

  bool Send(std::string_view data) {
    return fd_ >= 0 &&
           send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }
  // The reply's status line, "closed" when the server ended the connection first, or
  // "timeout".
  std::string Status(int timeout_ms = 10000) {
    std::string in;
    while (in.find("\r\n") == std::string::npos) {
      int got = Read(&in, timeout_ms);
      if (got == 0) return "closed";
      if (got < 0) return "timeout";
    }
    return in.substr(0, in.find("\r\n"));
  }
  // The whole reply to a request, read until its body is complete.
  std::string Reply(int timeout_ms = 10000) {
    std::string in;
    size_t end = std::string::npos, want = 0;
    while (end == std::string::npos || in.size() < end + 4 + want) {
      if (Read(&in, timeout_ms) <= 0) return in;
      if (end == std::string::npos && (end = in.find("\r\n\r\n")) != std::string::npos) {
        std::smatch m;
        std::string head = in.substr(0, end);
        if (std::regex_search(head, m,
                              std::regex("Content-Length: *([0-9]+)", std::regex::icase))) {
          want = std::stoul(m[1]);
        }
      }
    }
    return in;
  }
  // Whether the server closes the connection within the time (data before the end is
  // skipped).
  bool ClosedWithin(int timeout_ms, size_t* skipped = nullptr) {
    std::string sink;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
      int got = Read(&sink, 100);
      if (skipped != nullptr && got > 0) *skipped += static_cast<size_t>(got);
      sink.clear();
      if (got == 0) return true;
    }
    return false;
  }
  // Opens the device-link WebSocket on this connection.
  bool Upgrade(std::string_view token) {
    if (!Send("GET /v1/archive/devices/ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
              "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
              "Sec-WebSocket-Version: 13\r\nAuthorization: Bearer " +
              std::string(token) + "\r\n\r\n")) {
      return false;
    }
    std::string in;
    while (in.find("\r\n\r\n") == std::string::npos) {
      if (Read(&in, 10000) <= 0) return false;
    }
    return in.rfind("HTTP/1.1 101", 0) == 0;
  }

 private:
  // >0 bytes read, 0 at the end (or an error), -1 on time-out.
  int Read(std::string* in, int timeout_ms) {
    if (fd_ < 0) return 0;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return -1;
    char buf[4096];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return 0;
    in->append(buf, static_cast<size_t>(n));
    return static_cast<int>(n);
  }
  int fd_ = -1;
};

inline std::string Post(std::string_view path, std::string_view body, std::string_view token = "") {
  std::string req = "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!token.empty()) req += "Authorization: Bearer " + std::string(token) + "\r\n";
  req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + std::string(body);
  return req;
}

// One masked WebSocket text frame of `size` bytes, as a client sends it.
inline std::string TextFrame(size_t size) {
  std::string f = {static_cast<char>(0x81)};
  if (size < 126) {
    f += static_cast<char>(0x80 | size);
  } else if (size < 65536) {
    f += {static_cast<char>(0x80 | 126), static_cast<char>(size >> 8),
          static_cast<char>(size & 0xff)};
  } else {
    f += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) f += static_cast<char>((size >> shift) & 0xff);
  }
  const char mask[4] = {1, 2, 3, 4};
  f.append(mask, 4);
  for (size_t i = 0; i < size; ++i) f += static_cast<char>('a' ^ mask[i % 4]);
  return f;
}

}  // namespace vellumark::server::servertest
