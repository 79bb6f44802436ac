// The development server's address rules: it listens on loopback only and answers
// only requests addressed to that loopback name, so neither another machine nor a web
// page in the user's browser (through a foreign origin or a rebound DNS name) can
// reach the local API.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vellumark::devserve {

struct ListenAddress {
  std::string host;  // an IP literal without brackets
  uint16_t port = 0;
};

// Parses "HOST:PORT" ("[::1]:PORT" for IPv6; "localhost" means 127.0.0.1). Fails with
// a message naming the value when it is malformed or HOST is not a loopback address.
base::Result<ListenAddress> ParseLoopback(std::string_view value);

// "host:port", with brackets around an IPv6 host.
std::string HostPort(std::string_view host, unsigned port);

// Which requests the server answers, given the address it listens on and the port it
// got.
class HostCheck {
 public:
  HostCheck(const ListenAddress& address, unsigned port);
  // nullopt when the request may be served; otherwise the refusal text. The Host header
  // must name the listening address (or "localhost") with its port; a POST that carries
  // an Origin must come from that same origin.
  std::optional<std::string> Check(std::string_view method, std::string_view host,
                                   std::string_view origin) const;

 private:
  std::vector<std::string> hosts_;
};

}  // namespace vellumark::devserve
