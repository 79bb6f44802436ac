/*
 * Parses the VL_DEV_IMAP value into a route and wraps the program's mail functions so that
 * matching accounts reach the route's server. ParseIMAPRoute runs first, and its lower-case domain
 * is what the wrappers compare against; an empty domain matches every account. The wrappers keep
 * their own copies of the route and of the functions they replace, so the route need not outlive
 * the call.
 */
#include "desktop/devserve/imaproute.h"

#include <algorithm>
#include <utility>

#include "base/format.h"

namespace vellumark::devserve {

namespace {

// Goes through unsigned char because std::tolower is undefined for negative char values, which
// non-ASCII bytes can be.
std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The domain of an address, lower case; empty when it has none.
std::string DomainOf(std::string_view address) {
  // The last '@' counts, since a quoted local part may contain one itself.
  size_t at = address.rfind('@');
  if (at == std::string_view::npos) return {};
  return Lower(address.substr(at + 1));
}

constexpr int kImplicitTLSPort = 993;

}  // namespace

base::Result<IMAPRoute> ParseIMAPRoute(std::string_view value) {
  IMAPRoute route;
  std::string_view server = value;
  if (size_t eq = value.find('='); eq != std::string_view::npos) {
    route.domain = Lower(value.substr(0, eq));
    server = value.substr(eq + 1);
    bool valid =
        !route.domain.empty() && std::all_of(route.domain.begin(), route.domain.end(), [](char c) {
          return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
        });
    if (!valid) return base::Fail(base::Errorf("VL_DEV_IMAP %q: bad domain", value));
  }
  auto parsed = ParseLoopback(server);
  if (!parsed)
    return base::Fail(
        base::Errorf("VL_DEV_IMAP %q: want [DOMAIN=]HOST:PORT with a loopback HOST", value));
  route.server = *parsed;
  return route;
}

void ApplyIMAPRoute(const IMAPRoute& route, app::Connector* connect, app::AutoDetect* detect) {
  // The current function is moved out before *connect is overwritten, so the wrapper calls the
  // earlier one and not itself.
  app::Connector real_connect = *connect ? std::move(*connect) : app::IMAPConnector();
  app::AutoDetect real_detect = *detect ? std::move(*detect) : app::IMAPAutoDetect();
  ListenAddress server = route.server;
  if (route.domain.empty()) {
    *connect = [real_connect, server](const base::Context& ctx, const std::string&, int,
                                      std::string_view user, std::string_view password) {
      return real_connect(ctx, server.host, server.port, user, password);
    };
    // The login itself is checked by the connect that follows.
    *detect = [server](const base::Context&, std::string_view,
                       std::string_view) -> base::Result<std::pair<std::string, int>> {
      return std::pair<std::string, int>{server.host, server.port};
    };
    return;
  }
  std::string domain = route.domain;
  *connect = [real_connect, server, domain](const base::Context& ctx, const std::string& host,
                                            int port, std::string_view user,
                                            std::string_view password) {
    if (Lower(host) == domain) return real_connect(ctx, server.host, server.port, user, password);
    return real_connect(ctx, host, port, user, password);
  };
  *detect = [real_detect, domain](
                const base::Context& ctx, std::string_view address,
                std::string_view password) -> base::Result<std::pair<std::string, int>> {
    // Answers with the domain, not the server's address, so that the connect wrapper recognises
    // the host later. The password is not tried here.
    if (DomainOf(address) == domain) return std::pair<std::string, int>{domain, kImplicitTLSPort};
    return real_detect(ctx, address, password);
  };
}

void ApplyIMAPRoute(const IMAPRoute& route, app::TokenConnector* connect) {
  app::TokenConnector real = *connect ? std::move(*connect) : app::IMAPTokenConnector();
  ListenAddress server = route.server;
  std::string domain = route.domain;
  *connect = [real, server, domain](const base::Context& ctx, const std::string& host, int port,
                                    const imapclient::TokenLogin& login) {
    // An empty domain is tested first, so a user without '@', whose domain is also empty, cannot
    // match a route for one domain.
    if (domain.empty() || Lower(host) == domain || DomainOf(login.user) == domain) {
      return real(ctx, server.host, server.port, login);
    }
    return real(ctx, host, port, login);
  };
}

std::string DescribeIMAPRoute(const IMAPRoute& route) {
  std::string where = HostPort(route.server.host, route.server.port);
  if (route.domain.empty()) return "every mail account goes to " + where;
  return "mail accounts at " + route.domain + " go to " + where;
}

}  // namespace vellumark::devserve
