/*
 * Turns address text into one 16-byte form, so that IPv4 and IPv6 addresses compare by the same
 * bits. SourceKey, AddressList::Parse and AddressList::Contains go through ParseIP; Parse stores
 * each entry with its prefix length counted over 128 bits, and Contains compares that many leading
 * bits. ClientAddress uses a parsed list to decide how far to follow the forwarded addresses,
 * starting from the peer.
 */
#include "server/address.h"

#include <cstdlib>
#include <cstring>
#include <optional>

#include <arpa/inet.h>

#include "base/format.h"

namespace vellumark::server {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The 16 bytes of an IPv4 or IPv6 address (IPv4 as IPv4-mapped IPv6), or nothing.
std::optional<std::array<uint8_t, 16>> ParseIP(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  // The longest accepted text is 45 characters, which with the terminator fills the 46 bytes of
  // buf. The copy is needed because inet_pton wants a terminated string and a string_view need not
  // be one.
  if (text.empty() || text.size() > 45) return std::nullopt;
  char buf[46];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  std::array<uint8_t, 16> out{};
  in_addr v4{};
  if (inet_pton(AF_INET, buf, &v4) == 1) {
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &v4, 4);
    return out;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, buf, &v6) == 1) {
    std::memcpy(out.data(), &v6, 16);
    return out;
  }
  return std::nullopt;
}

bool IsMappedV4(const std::array<uint8_t, 16>& a) {
  for (int i = 0; i < 10; ++i) {
    if (a[i] != 0) return false;
  }
  return a[10] == 0xff && a[11] == 0xff;
}

}  // namespace

std::string SourceKey(std::string_view address) {
  auto ip = ParseIP(address);
  if (!ip) return std::string(address);
  char buf[INET6_ADDRSTRLEN];
  if (IsMappedV4(*ip)) {
    inet_ntop(AF_INET, ip->data() + 12, buf, sizeof buf);
    return buf;
  }
  in6_addr net{};
  // Copies only the first 64 bits and leaves the rest zero: 2001:db8:1:2:3:4:5:6 gives
  // "2001:db8:1:2::/64".
  std::memcpy(&net, ip->data(), 8);
  inet_ntop(AF_INET6, &net, buf, sizeof buf);
  return std::string(buf) + "/64";
}

base::Result<AddressList> AddressList::Parse(const std::vector<std::string>& entries) {
  AddressList list;
  for (const std::string& e : entries) {
    std::string_view text = Trim(e);
    std::string_view addr = text;
    int bits = -1;
    if (auto slash = text.find('/'); slash != std::string_view::npos) {
      addr = text.substr(0, slash);
      std::string_view b = text.substr(slash + 1);
      if (b.empty() || b.size() > 3 ||
          b.find_first_not_of("0123456789") != std::string_view::npos) {
        return base::Fail(base::Errorf("server: invalid network %q", e));
      }
      bits = std::atoi(std::string(b).c_str());
    }
    auto ip = ParseIP(addr);
    if (!ip) return base::Fail(base::Errorf("server: invalid address %q", e));
    bool v4 = addr.find(':') == std::string_view::npos;
    int max = v4 ? 32 : 128;
    if (bits < 0) bits = max;
    if (bits > max) return base::Fail(base::Errorf("server: invalid network %q", e));
    list.nets_.push_back({*ip, v4 ? bits + 96 : bits});
  }
  return list;
}

bool AddressList::Contains(std::string_view address) const {
  auto ip = ParseIP(Trim(address));
  if (!ip) return false;
  for (const Net& n : nets_) {
    int full = n.bits / 8, rest = n.bits % 8;
    if (std::memcmp(ip->data(), n.addr.data(), static_cast<size_t>(full)) != 0) continue;
    if (rest != 0) {
      auto mask = static_cast<uint8_t>(0xff << (8 - rest));
      if (((*ip)[full] & mask) != (n.addr[full] & mask)) continue;
    }
    return true;
  }
  return false;
}

std::string ClientAddress(std::string_view peer, std::string_view forwarded,
                          const AddressList& proxies) {
  if (proxies.Empty() || !proxies.Contains(peer)) return std::string(peer);
  std::string client(peer);
  // From the nearest hop outwards: each trusted proxy vouches for the one before it.
  while (!forwarded.empty()) {
    auto comma = forwarded.rfind(',');
    std::string_view hop =
        Trim(comma == std::string_view::npos ? forwarded : forwarded.substr(comma + 1));
    forwarded = comma == std::string_view::npos ? std::string_view() : forwarded.substr(0, comma);
    auto ip = ParseIP(hop);
    if (!ip) break;
    client = std::string(hop);
    if (client.size() >= 2 && client.front() == '[') client = client.substr(1, client.size() - 2);
    if (!proxies.Contains(client)) break;
  }
  return client;
}

}  // namespace vellumark::server
