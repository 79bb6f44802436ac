// Builds the local API of this process: the one place where the long-lived services
// behind the interface are created and joined into a request handler. Shared by the
// desktop program and the development server.
#pragma once

#include <functional>
#include <string>

#include "desktop/internal/app/app.h"
#include "desktop/internal/app/config.h"
#include "desktop/internal/clientapi/http.h"
#include "desktop/internal/clientapi/service.h"
#include "desktop/internal/statedb/db.h"

namespace vellumark::localapi {

// What the local API is built from, chosen at start from the tenant configuration
// and the environment.
struct Config {
  app::Runtime runtime;
  std::string server_url;        // VL_SERVER or the tenant's
  std::string keychain_service;  // VL_KEYCHAIN, the tenant's namespace, or the fallback
  // The self-update phase reported by /status; nullptr reports "idle".
  clientapi::UpdateStatusFunc update_status;
  // How archiving reaches mail servers; empty: the program's own (provider table and
  // auto-detection over implicit TLS).
  app::Connector imap_connect;
  app::AutoDetect imap_detect;
  // How accounts that sign in with the provider reach their servers; empty: the
  // program's own (implicit TLS at the provider's IMAP host).
  app::TokenConnector token_connect;
  // The DNS server that finds a company domain's sign-in provider (empty: the system's).
  std::string dns_server;
  // Told the interface's language ("en" or "ro") whenever the interface reports it;
  // called on a worker thread.
  std::function<void(const std::string&)> on_interface_language;
  // Where mail imports keep their positions (beside the state database); empty: an
  // interrupted import starts again from the beginning.
  std::string import_position_dir;
};

// Creates the services behind the local API (cloud client, secret-store access,
// locale detector, the `clientapi::Service` with the update status) and returns the
// request router. The handler owns everything it was built from; `db` must outlive
// it. Creating the services contacts nothing: no network, no secret store (this runs
// on the UI thread). The handler is called concurrently from worker threads, never
// from the UI thread, so it may block on the network or the secret store.
clientapi::Handler BuildLocalAPI(const Config& config, statedb::DB* db);

}  // namespace vellumark::localapi
