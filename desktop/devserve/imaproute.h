// VL_DEV_IMAP: where development tools send mail accounts, so that a private IMAP
// server on this machine can stand in for mail providers.
//
//   "HOST:PORT"         every account goes to that server (implicit TLS), whatever
//                       the domain of its address;
//   "DOMAIN=HOST:PORT"  only addresses at DOMAIN; others go through the provider table
//                       and auto-detection as usual. Such an account is stored with
//                       DOMAIN as its host, so it keeps working when the server comes
//                       back on another port.
// HOST must be a loopback address. The server's certificate is checked as for any
// server (SSL_CERT_FILE may name a bundle that includes a private CA).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "desktop/devserve/listen.h"
#include "desktop/internal/app/app.h"

namespace vellumark::devserve {

struct IMAPRoute {
  std::string domain;  // lower case; empty: every account
  ListenAddress server;
};

base::Result<IMAPRoute> ParseIMAPRoute(std::string_view value);

// Wraps the program's connector and auto-detector so that accounts of `route` reach its
// server. Either of `connect` and `detect` may be empty on entry (the program's own is
// wrapped then).
void ApplyIMAPRoute(const IMAPRoute& route, app::Connector* connect, app::AutoDetect* detect);
// The same for accounts that sign in with the provider: those of `route` (by the host of
// their provider, or every one) reach its server.
void ApplyIMAPRoute(const IMAPRoute& route, app::TokenConnector* connect);

// A line for the log saying where accounts go.
std::string DescribeIMAPRoute(const IMAPRoute& route);

}  // namespace vellumark::devserve
