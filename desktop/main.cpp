// The desktop program: one window showing the embedded interface, a tray icon to reach
// it, and the local API behind both. It ends through the tray menu's "Quit".
#include <memory>
#include <string>
#include <thread>

#include <gtk/gtk.h>

#include "base/context.h"
#include "base/log.h"
#include "base/userfiles.h"
#ifdef VL_DEV_OVERRIDES
#include "desktop/devserve/imaproute.h"
#endif
#include "desktop/internal/app/config.h"
#include "desktop/internal/statedb/db.h"
#include "desktop/internal/updater/updater.h"
#include "desktop/localapi/localapi.h"
#include "desktop/shell/application.h"
#include "desktop/shell/assets.h"
#include "desktop/shell/dispatch.h"
#include "desktop/shell/embedfs.h"
#include "desktop/shell/icon.h"
#include "desktop/shell/starthidden.h"
#include "desktop/shell/tray.h"
#include "desktop/shell/window.h"

namespace {

using namespace vellumark;

// The application id on the session bus, for the default state database.
constexpr const char* kApplicationID = "net.vellumark.Desktop";

// Icon sizes offered to the tray host, which picks the closest.
constexpr int kTrayIconSizes[] = {16, 22, 24, 32, 48, 64, 128, 256};

// Builds the local API, the window and the tray over an open database and runs the
// event loop; returns the loop's status. Everything built here, the local API and its
// background work included, has stopped when it returns. Fails only when the embedded
// interface is missing (or, in a development build, VL_DEV_IMAP is malformed).
base::Result<int> Serve(shell::Application& application, const app::Runtime& runtime,
                        const app::EnvLookup& env, statedb::DB* db) {
  const app::TenantConfig& tenant = runtime.Tenant;
  auto update_status = std::make_shared<updater::StatusHolder>();
  // VL_UPDATE_URL stands in for the tenant's update server (tests, staging).
  std::string update_base = env("VL_UPDATE_URL").value_or(tenant.UpdateBaseURL);
  if (update_base.back() != '/') update_base += '/';
  updater::Service update_service({.manifest_url = update_base + "version.json",
                                   .base_url = update_base,
                                   .running_version = runtime.Version,
                                   .public_key = tenant.UpdatePublicKey});
  localapi::Config config{runtime, app::ServerBaseURL(tenant, env),
                          app::KeychainService(tenant, env),
                          [update_status] { return update_status->Get(); }};
#ifdef VL_DEV_OVERRIDES
  // Development builds only: a private IMAP server may stand in for a mail provider.
  if (auto dev_imap = env("VL_DEV_IMAP"); dev_imap && !dev_imap->empty()) {
    auto route = devserve::ParseIMAPRoute(*dev_imap);
    if (!route) return base::Fail(route.error());
    devserve::ApplyIMAPRoute(*route, &config.imap_connect, &config.imap_detect);
    base::Logf("vellumark-desktop: development build: %s", devserve::DescribeIMAPRoute(*route));
  }
#endif
  clientapi::Handler api = localapi::BuildLocalAPI(config, db);

  shell::ActiveDeviceCount active_devices = [db]() -> base::Result<size_t> {
    auto devices = VL_TRY(db->Devices(base::Context::Background()));
    return devices.size();
  };
  GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(application.gtk()));
  bool tray_host = bus != nullptr && shell::StatusNotifierHostPresent(bus);
  bool start_hidden = shell::StartHidden(active_devices, tray_host);

  auto built = shell::AssetHandler::New(shell::EmbeddedFS(shell::EmbeddedFrontendFiles()), api);
  if (!built) return base::Fail(built.error().Wrap("embed frontend/dist"));
  shell::AssetHandler assets = std::move(*built);
  shell::Dispatcher dispatcher(&assets, nullptr, {.log_requests = shell::RequestLoggingFromEnv()});
  shell::RegisterAppScheme(&dispatcher);
  shell::InstallIcon();

  std::unique_ptr<shell::Window> window;
  std::unique_ptr<shell::Tray> tray;
  application.OnActivate([&] {
    if (window) {
      window->Show();
      return;
    }
    window = std::make_unique<shell::Window>(application.gtk(),
                                             shell::WindowOptions{.title = tenant.ProductName});
    if (bus != nullptr) {
      auto pixmaps = shell::IconPixmaps(kTrayIconSizes);
      if (!pixmaps) base::Logf("vellumark-desktop: %v", pixmaps.error());
      shell::Window* w = window.get();
      shell::Application* a = &application;
      auto created = shell::Tray::Create(
          bus,
          {.id = tenant.BrandName,
           .title = tenant.ProductName,
           .tooltip = tenant.ProductName,
           .icon_name = shell::kIconName,
           .icon = pixmaps ? std::move(*pixmaps) : std::vector<shell::Pixmap>{}},
          {{"Open " + tenant.ProductName, [w] { w->Show(); }},
           shell::TrayMenuItem::Separator(),
           {"Quit", [a] { a->Quit(); }}},
          [w] { w->Toggle(); });
      if (created) {
        tray = std::move(*created);
      } else {
        base::Logf("vellumark-desktop: %v", created.error());
      }
    }
    if (!start_hidden || !tray) window->Show();
  });

  // The update check runs at start (and again later after a failed check), outside
  // development builds: a development version, or a build with the development
  // overrides. After a successful install it ends the application; the new program it
  // started runs once this process has exited.
#ifdef VL_DEV_OVERRIDES
  constexpr bool kDevOverrides = true;
#else
  constexpr bool kDevOverrides = false;
#endif
  base::Context update_ctx = base::Context::Background().WithCancel();
  std::thread update_task;
  if (!runtime.DevMode && !kDevOverrides) {
    update_task = std::thread([&] {
      updater::RunUpdateTask(update_ctx, update_service, *update_status,
                             [&application] { application.Quit(); });
    });
  }

  int status = application.Run();
  update_ctx.Cancel();
  if (update_task.joinable()) update_task.join();
  application.OnActivate(nullptr);
  tray.reset();
  if (window) gtk_window_destroy(window->gtk());
  return status;
}

int Run() {
  app::EnvLookup env = app::ProcessEnv();
  app::Runtime runtime = app::LoadRuntime(app::EmbeddedTenantDocument(), app::BuildVersion());
  std::string state_path = app::StatePath(env);

  // One instance per database: a second start shows the running instance's window
  // and ends before it opens the database a second time.
  shell::Application application(
      shell::ApplicationID(kApplicationID, env("VL_STATE").has_value(), state_path),
      runtime.Tenant.ProductName);
  base::Result<bool> primary = application.Register();
  if (!primary) {
    base::Logf("vellumark-desktop: %v", primary.error());
    return 1;
  }
  if (!*primary) return 0;

  auto opened = statedb::DB::Open(state_path);
  if (!opened) {
    base::Logf("vellumark-desktop: open state db: %v", opened.error());
    return 1;
  }
  std::unique_ptr<statedb::DB> db = std::move(*opened);

  // Decrypted messages and attachments opened for the desktop's programs are kept a
  // day, then removed: at start and at quit.
  base::CleanPrivateTemp();
  base::Result<int> status = Serve(application, runtime, env, db.get());
  base::CleanPrivateTemp();
  if (auto closed = db->Close(); !closed) base::Logf("vellumark-desktop: %v", closed.error());
  if (!status) {
    base::Logf("vellumark-desktop: %v", status.error());
    return 1;
  }
  if (*status != 0) {
    base::Logf("vellumark-desktop: event loop ended with status %d", *status);
    return 1;
  }
  return 0;
}

}  // namespace

int main() { return Run(); }
