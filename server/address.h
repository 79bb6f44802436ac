// Client addresses as the server's limits see them: IPv6 addresses grouped by their /64
// network (one site or host gets a whole /64), and the client behind a trusted proxy
// taken from the X-Forwarded-For header. Internal to the server.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vellumark::server {

// The key of an address for per-source limits: an IPv4 address as it is (also when
// written as an IPv4-mapped IPv6 address), an IPv6 address as its /64 network
// ("2001:db8:1:2::/64"); text that is no address is kept as it is.
std::string SourceKey(std::string_view address);

// A list of addresses and networks ("192.0.2.7", "10.0.0.0/8", "fd00::/8").
class AddressList {
 public:
  // Parses each entry; an entry that is not an address or network is an error.
  static base::Result<AddressList> Parse(const std::vector<std::string>& entries);
  bool Empty() const { return nets_.empty(); }
  bool Contains(std::string_view address) const;

 private:
  struct Net {
    std::array<uint8_t, 16> addr{};  // IPv4 as IPv4-mapped IPv6
    int bits = 0;
  };
  std::vector<Net> nets_;
};

// The client's address: `peer` unless it is one of `proxies`; then the last address of
// the X-Forwarded-For text `forwarded` that is not a proxy itself (or the first one
// when all are). A malformed list stops the walk at the last good address.
std::string ClientAddress(std::string_view peer, std::string_view forwarded,
                          const AddressList& proxies);

}  // namespace vellumark::server
