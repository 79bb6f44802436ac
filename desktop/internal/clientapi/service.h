// The local API: the one door between the embedded interface and the program. Every
// POST request of the webview (and GET /favicon) is routed here in-process.
//
// `Service` starts locked. Creating, unlocking or recovering an archive, or a device
// join approved by another device, builds the unlocked session (the sync engine, the
// background runners and the approver link); `/reset` tears it down and forgets the
// archive on this device. The routes are one table (routes.h); the state behind them is
// `ServiceCore` (core.h).
//
// Thread safety: requests are served concurrently from any thread. Never call a handler
// on the GTK main thread: the secret store may block there.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "desktop/internal/app/app.h"
#include "desktop/internal/app/config.h"
#include "desktop/internal/clientapi/http.h"
#include "desktop/internal/cloudapi/client.h"
#include "desktop/internal/keychain/keychain.h"
#include "desktop/internal/locale/locale.h"
#include "desktop/internal/oauth/flows.h"
#include "desktop/internal/statedb/db.h"

namespace vellumark::sync {
class Engine;
}

namespace vellumark::clientapi {

// Chooses the interface language from the user's country (package locale).
using LocaleDetector = locale::Detector;

// The current self-update state: status, version being installed, last error.
using UpdateStatusFunc = std::function<std::tuple<std::string, std::string, std::string>()>;

// Progress of long archive work as `/status` shows it.
using SyncProgress = app::SyncProgress;

struct ServiceConfig {
  cloudapi::Client* Client = nullptr;        // required; not owned, must outlive the service
  statedb::DB* DB = nullptr;                 // required; not owned, must outlive the service
  keychain::Store* Keychain = nullptr;       // required; not owned, must outlive the service
  std::shared_ptr<LocaleDetector> Detector;  // optional: one for the Tenant's services
  std::string ServerURL;                     // reported by /status
  bool Dev = false;                          // development build
  app::TenantConfig Tenant;                  // brand texts of /status
  std::string Version;                       // this program's version text

  // Device joining: the one deadline over a whole attempt, the wait between repeated
  // join requests, and the device label (the host name; "New device" when empty).
  std::chrono::milliseconds JoinTimeout = std::chrono::seconds(180);
  std::chrono::milliseconds JoinResend = std::chrono::seconds(3);
  std::function<std::string()> DeviceLabel;
  // Wait before the approver link dials again after a failure.
  std::chrono::milliseconds LinkReconnect = std::chrono::seconds(2);
  // How the archiving App reaches mail servers; empty: implicit TLS through imapclient
  // and its discovery.
  app::Connector IMAPConnect;
  app::AutoDetect IMAPDetect;
  // Sign-in with the provider (Tenant.OAuthProviders): the token connector (implicit TLS
  // through imapclient when empty), the token endpoints (the providers' own when empty)
  // and how long a sign-in waits for the user.
  app::TokenConnector TokenConnect;
  app::TokenEndpointFactory OAuthEndpoints;
  std::chrono::milliseconds OAuthTimeout = oauth::SignInFlows::kDefaultTimeout;
  // The DNS server that finds the provider of a company domain ("127.0.0.1:5353"; empty:
  // the system's resolver).
  std::string DNSServer;
  // Hands a file to the desktop (openWithOS unless replaced, for tests).
  std::function<base::Status(const std::string&)> Opener;
  // Told the interface's language ("en" or "ro") by /interfaceLanguage, for what the
  // program shows outside the interface (the tray menu). Optional.
  std::function<void(const std::string&)> OnInterfaceLanguage;
  // Shows a saved file in the desktop's file manager (RevealInFolder unless replaced,
  // for tests).
  std::function<base::Status(const std::string&)> Revealer;
  // Retention: the time now in Unix seconds (the system clock unless replaced, for
  // tests) and the records per append of binning and erasure (0: the engine's most).
  std::function<int64_t()> Now;
  // Waits before an archiving run that failed is tried again: the first failure in a row
  // waits the first, and so on; after the last the periodic run takes over. Empty: 30 s,
  // 2 min, 10 min.
  std::vector<std::chrono::milliseconds> RetryDelays;
  size_t RetentionBatch = 0;
  // Where mail imports keep their positions so that an interrupted one goes on where it
  // stopped (a folder of this device); empty: imports always start from the beginning.
  std::string ImportPositionDir;
};

class ServiceCore;

class Service : public std::enable_shared_from_this<Service> {
 public:
  // Nothing is unlocked and nothing is contacted.
  static std::shared_ptr<Service> New(ServiceConfig config);
  // Stops the session's background tasks (as Shutdown does) and waits for every one of
  // them to end.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The request router with every route of the local API. The handler keeps the
  // service alive.
  clientapi::Handler Handler();

  void SetUpdateStatusFunc(UpdateStatusFunc fn);

  // Progress reports of long archive work (the archiving run's callback), and its
  // active flag; the last report's numbers stay after the flag drops.
  void OnSyncProgress(const SyncProgress& p);
  void SetSyncActive(bool active);

  // Stops the runners, the approver link and any join attempt, and waits for them (at
  // most 5 seconds each). Secret-store items and the database are left alone. The
  // service stays usable but locked-in-place: a later unlock starts them again.
  void Shutdown();

  // The number of background tasks of this service (runners, approver link, join
  // attempts and their senders) still running.
  int LiveTasks() const;

  // The session's engine, or nullptr while locked. It stays valid while the caller
  // holds the pointer, also across /reset.
  std::shared_ptr<sync::Engine> engine() const;
  // The state database when an archive is unlocked, else nullptr with `*locked` set to
  // the 401 reply.
  statedb::DB* UnlockedDB(Response* locked);
  // The retention runner's work, run now: bins and erases by the rules of an unlocked
  // session; a locked session does nothing.
  base::Status SweepRetention(const base::Context& ctx);
  // The periodic archiving runner's work, run now.
  base::Status ScheduledSync(const base::Context& ctx);
  // The daily provider-purge sweeper's work, run now.
  base::Status SweepProviderPurge(const base::Context& ctx);

 private:
  explicit Service(ServiceConfig config);
  std::unique_ptr<ServiceCore> core_;
};

}  // namespace vellumark::clientapi
