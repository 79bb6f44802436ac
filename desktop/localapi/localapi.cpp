#include "desktop/localapi/localapi.h"

#include <memory>

#include "base/json.h"

namespace vellumark::localapi {
namespace {

// TEMPORARY: a stand-in for the local API until `clientapi::Service` exists. It
// answers POST /status as a device without an archive would, so the interface can
// start; every other route is unknown. Replace this whole function's body with
//   auto service = clientapi::New(client, db, ks, detector, config.server_url, dev);
//   return service->Handler();   (captured so the handler owns the service)
clientapi::Handler TemporaryLocalAPI(const Config& config) {
  auto router = std::make_shared<clientapi::Router>();
  const app::TenantConfig& tenant = config.runtime.Tenant;
  base::Json status = {
      {"state", "onboarding"},
      {"archiveId", ""},
      {"quota", {{"storedBytes", 0}, {"quotaBytes", 0}}},
      {"email", ""},
      {"serverUrl", config.server_url},
      {"dev", config.runtime.DevMode},
      {"brand",
       {{"product", tenant.ProductName},
        {"name", tenant.BrandName},
        {"support", tenant.SupportURL}}},
      {"update", "idle"},
      {"updateVersion", ""},
      {"updateError", ""},
      {"version", config.runtime.Version},
      {"sync", {{"active", false}, {"folder", ""}, {"archived", 0}, {"total", 0}}},
  };
  router->Handle("POST", "/status", [status](const clientapi::Request&) {
    return clientapi::writeStatus(200, status);
  });
  return [router](const clientapi::Request& request) { return router->Serve(request); };
}

}  // namespace

clientapi::Handler BuildLocalAPI(const Config& config, statedb::DB* db) {
  (void)db;
  return TemporaryLocalAPI(config);
}

}  // namespace vellumark::localapi
