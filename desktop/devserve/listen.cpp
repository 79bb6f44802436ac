/*
 * Limits a development server to this machine in two steps. ParseLoopback accepts only a loopback
 * address to listen on; HostCheck then tests each request's host and, for POST, its origin against
 * the names of that address.
 */
#include "desktop/devserve/listen.h"

#include <charconv>

#include <gio/gio.h>

#include "base/format.h"

namespace vellumark::devserve {

base::Result<ListenAddress> ParseLoopback(std::string_view value) {
  auto bad = [&](std::string_view why) {
    return base::Fail(base::Errorf("--listen %q: %s", value, why));
  };
  // The last colon, since IPv6 hosts contain colons: "[::1]:8080" splits into "[::1]" and "8080".
  size_t colon = value.rfind(':');
  if (colon == std::string_view::npos) return bad("want HOST:PORT");
  std::string_view host = value.substr(0, colon);
  std::string_view port_text = value.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // Checking `end` refuses trailing text such as "80x"; the range check must precede the 16-bit
  // cast.
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() ||
      port > 65535) {
    return bad("bad port");
  }
  ListenAddress out;
  // The parser below takes only numeric addresses, so this one name is replaced by hand.
  out.host = host == "localhost" ? "127.0.0.1" : std::string(host);
  out.port = static_cast<uint16_t>(port);
  GInetAddress* addr = g_inet_address_new_from_string(out.host.c_str());
  if (addr == nullptr) return bad("the host must be a loopback IP address");
  bool loopback = g_inet_address_get_is_loopback(addr);
  g_object_unref(addr);
  if (!loopback)
    return bad("not a loopback address; the development server serves this machine only");
  return out;
}

std::string HostPort(std::string_view host, unsigned port) {
  bool v6 = host.find(':') != std::string_view::npos;
  return base::Sprintf(v6 ? "[%s]:%d" : "%s:%d", host, port);
}

HostCheck::HostCheck(const ListenAddress& address, unsigned port) {
  hosts_.push_back(HostPort(address.host, port));
  hosts_.push_back(HostPort("localhost", port));
}

std::optional<std::string> HostCheck::Check(std::string_view method, std::string_view host,
                                            std::string_view origin) const {
  auto known = [&](std::string_view h) {
    for (const std::string& allowed : hosts_) {
      // The comparison stops at `h.size()` characters, so a mere prefix would match without the
      // length test.
      if (g_ascii_strncasecmp(allowed.data(), h.data(), h.size()) == 0 &&
          allowed.size() == h.size()) {
        return true;
      }
    }
    return false;
  };
  if (!known(host)) return std::string("403 forbidden: unknown host");
  if (method == "POST" && !origin.empty() && origin != "http://" + std::string(host)) {
    return std::string("403 forbidden: cross-origin request");
  }
  return std::nullopt;
}

}  // namespace vellumark::devserve
