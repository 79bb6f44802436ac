#include "desktop/localapi/localapi.h"

#include <memory>

#include "base/log.h"
#include "desktop/internal/clientapi/service.h"
#include "desktop/internal/cloudapi/client.h"
#include "desktop/internal/keychain/keychain.h"
#include "desktop/internal/locale/locale.h"

namespace vellumark::localapi {
namespace {

// Everything behind the handler, destroyed in reverse order: the service (which stops
// its background tasks) before the secret store and the client it uses.
struct Services {
  std::unique_ptr<cloudapi::Client> client;
  std::unique_ptr<keychain::OSStore> keychain;
  std::shared_ptr<clientapi::Service> service;
  clientapi::Handler handler;

  ~Services() {
    // Cleared first because the handler may itself hold a share of the service, which would keep
    // it alive past the reset below.
    handler = nullptr;
    service.reset();
  }
};

}  // namespace

clientapi::Handler BuildLocalAPI(const Config& config, statedb::DB* db) {
  auto client = cloudapi::Client::New(config.server_url);
  if (!client) {
    base::Logf("vellumark: archive server client: %v", client.error());
    base::Error err = client.error();
    return [err](const clientapi::Request&) { return clientapi::WriteErr(err); };
  }
  auto owned = std::make_shared<Services>();
  owned->client = std::move(*client);
  owned->keychain = std::make_unique<keychain::OSStore>(config.keychain_service);
  clientapi::ServiceConfig sc;
  sc.Client = owned->client.get();
  sc.DB = db;
  sc.Keychain = owned->keychain.get();
  sc.ServerURL = config.server_url;
  sc.Dev = config.runtime.DevMode;
  sc.Tenant = config.runtime.Tenant;
  sc.Detector = locale::Detector::New(
      {config.runtime.Tenant.IPEchoURL, config.runtime.Tenant.CountryLookupURL});
  sc.Version = config.runtime.Version;
  sc.IMAPConnect = config.imap_connect;
  sc.IMAPDetect = config.imap_detect;
  sc.TokenConnect = config.token_connect;
  sc.DNSServer = config.dns_server;
  sc.OnInterfaceLanguage = config.on_interface_language;
  sc.ImportPositionDir = config.import_position_dir;
  owned->service = clientapi::Service::New(std::move(sc));
  if (config.update_status) owned->service->SetUpdateStatusFunc(config.update_status);
  owned->handler = owned->service->Handler();
  return [owned](const clientapi::Request& request) { return owned->handler(request); };
}

}  // namespace vellumark::localapi
