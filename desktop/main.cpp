// The desktop program: one window showing the embedded interface, a tray icon to reach
// it, and the local API behind both. It ends through the tray menu's "Quit".
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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
#include "desktop/shell/traymenu.h"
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
  config.import_position_dir =
      (std::filesystem::path(app::StatePath(env)).parent_path() / "imports").string();
  // The interface reports its language from a worker thread; the tray is relabelled on
  // the UI thread. `tray` below outlives the loop, and the handler is not called after.
  std::unique_ptr<shell::Tray> tray;
  struct Relabel {
    shell::Tray** tray;
    std::string product;
    std::string locale;
  };
  shell::Tray* tray_ptr = nullptr;
  config.on_interface_language = [&tray_ptr, product = tenant.ProductName](const std::string& l) {
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        +[](gpointer data) -> gboolean {
          auto* r = static_cast<Relabel*>(data);
          if (*r->tray != nullptr)
            (*r->tray)->SetLabels(shell::TrayTextsFor(r->locale, r->product).InOrder());
          return G_SOURCE_REMOVE;
        },
        new Relabel{&tray_ptr, product, l},
        +[](gpointer data) { delete static_cast<Relabel*>(data); });
  };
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

  // Calls of the local API from the tray: never on the UI thread, so each runs on a
  // thread of its own, joined when the loop has ended.
  std::vector<std::thread> tray_calls;
  auto call_api = [&tray_calls, &api](std::string path) {
    tray_calls.emplace_back([&api, path = std::move(path)] {
      clientapi::Request req;
      req.method = "POST";
      req.path = path;
      req.body = "{}";
      clientapi::Response res = api(req);
      if (res.status != 200) base::Logf("vellumark-desktop: tray: %s: %d", path, res.status);
    });
  };

  std::unique_ptr<shell::Window> window;
  application.OnActivate([&] {
    if (window) {
      window->Show();
      return;
    }
    shell::Application* app_ptr = &application;
    // Without a tray icon to come back through, closing the window quits.
    auto on_close = [&tray, bus, app_ptr] {
      if (tray && bus != nullptr && shell::StatusNotifierHostPresent(bus)) return false;
      app_ptr->Quit();
      return true;
    };
    window = std::make_unique<shell::Window>(
        application.gtk(), shell::WindowOptions{.title = tenant.ProductName,
                                                .on_close = on_close,
                                                .on_quit = [app_ptr] { app_ptr->Quit(); }});
    if (bus != nullptr) {
      auto pixmaps = shell::IconPixmaps(kTrayIconSizes);
      if (!pixmaps) base::Logf("vellumark-desktop: %v", pixmaps.error());
      shell::Window* w = window.get();
      shell::Application* a = &application;
      // English until the interface reports its language.
      shell::TrayTexts texts = shell::TrayTextsFor("en", tenant.ProductName);
      auto created = shell::Tray::Create(
          bus,
          {.id = tenant.BrandName,
           .title = tenant.ProductName,
           .tooltip = tenant.ProductName,
           .icon_name = shell::kIconName,
           .icon = pixmaps ? std::move(*pixmaps) : std::vector<shell::Pixmap>{}},
          {{texts.open, [w] { w->Show(); }},
           {texts.sync, [call_api] { call_api("/syncAll"); }},
           {texts.lock, [call_api] { call_api("/lock"); }},
           shell::TrayMenuItem::Separator(),
           {texts.quit, [a] { a->Quit(); }}},
          [w] { w->Toggle(); });
      if (created) {
        tray = std::move(*created);
        tray_ptr = tray.get();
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
  for (std::thread& t : tray_calls) t.join();
  application.OnActivate(nullptr);
  tray_ptr = nullptr;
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
