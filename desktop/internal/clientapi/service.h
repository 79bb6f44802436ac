// The local API: the one door between the embedded interface and the program. Every
// POST request of the webview (and GET /favicon) is routed here in-process.
//
// `Service` starts locked. Creating, unlocking or recovering an archive, or a device
// join approved by another device, builds the unlocked session (the sync engine, the
// background runners and the approver link); `/reset` tears it down and forgets the
// archive on this device.
//
// Thread safety: requests are served concurrently from any thread. `mu_` is the one lock
// of the service and guards every field below it. Handlers copy what they need under it
// and release it before network, database or secret-store calls; only building the
// session holds it across its server request, so guarded routes and `/status` wait
// for a session that is being built. Never call a handler on the GTK main thread: the
// secret store may block there.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "crypto/crypto.h"
#include "desktop/internal/app/app.h"
#include "desktop/internal/app/config.h"
#include "desktop/internal/app/read.h"
#include "desktop/internal/boot/boot.h"
#include "desktop/internal/clientapi/http.h"
#include "desktop/internal/clientapi/launchable.h"
#include "desktop/internal/clientapi/retention.h"
#include "desktop/internal/clientapi/saved.h"
#include "desktop/internal/clientapi/usage_cache.h"
#include "desktop/internal/cloudapi/client.h"
#include "desktop/internal/keychain/keychain.h"
#include "desktop/internal/locale/locale.h"
#include "desktop/internal/statedb/db.h"
#include "desktop/internal/sync/runner.h"
#include "proto/api.h"

namespace vellumark::sync {
class Engine;
}
namespace vellumark::filespace {
class Service;
}

namespace vellumark::clientapi {

class CloudBoot;

// Chooses the interface language from the user's country (package locale).
using LocaleDetector = locale::Detector;

// The current self-update state: status, version being installed, last error.
using UpdateStatusFunc = std::function<std::tuple<std::string, std::string, std::string>()>;

// Why /status reports a session that ended without this device asking ("sessionEnded"):
// the archive password was changed on another device, or this device was removed.
inline constexpr const char* kSessionPasswordChanged = "password_changed";
inline constexpr const char* kSessionDeviceRemoved = "device_removed";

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

class Service : public std::enable_shared_from_this<Service> {
 public:
  // Nothing is unlocked and nothing is contacted.
  static std::shared_ptr<Service> New(ServiceConfig config);
  // Stops the session's background tasks (as Shutdown does).
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The request router with every route of the local API. The handler keeps the
  // service alive.
  clientapi::Handler Handler();

  void SetUpdateStatusFunc(UpdateStatusFunc fn);

  // Progress reports of long archive work (the archiving run's callback), and its
  // active flag; the last report's numbers stay after the flag drops.
  void onSyncProgress(const SyncProgress& p);
  void setSyncActive(bool active);
  // Records how an archiving run ended: the error (cleared by a success), when, and when
  // the next attempt is. A failed scheduled run (`retry`) is tried again after the next
  // of the retry delays; one stopped by a provider's limit waits for the periodic run.
  void noteSyncOutcome(const base::Status& outcome, bool retry, int64_t archived);
  // The completeness report for /status: mailboxes with messages the archive lacks
  // (completeness.cpp); and the number of them of one account, or of all ("").
  base::Json gapsJSON(const base::Context& ctx);
  int64_t missingCount(const base::Context& ctx, std::string_view account);

  // Stops the runners, the approver link and any join attempt, and waits for them (at
  // most 5 seconds each). Secret-store items and the database are left alone. The
  // service stays usable but locked-in-place: a later unlock starts them again.
  void Shutdown();

  // The number of background tasks of this service (runners, approver link, join
  // attempts and their senders) still running.
  int LiveTasks() const { return *liveTasks_; }

  // --- Route handlers ------------------------------------------------------------------
  Response status(const Request& r);
  Response detectLocale(const Request& r);
  Response onboard(const Request& r);
  Response recoveryPdf(const Request& r);
  Response unlock(const Request& r);
  Response recoverWithPhrase(const Request& r);
  Response resetPassword(const Request& r);
  Response joinStatus(const Request& r);
  Response joinCancel(const Request& r);
  Response pendingDeviceRequests(const Request& r);
  Response respondDeviceRequest(const Request& r);
  Response detectProvider(const Request& r);
  // Accounts and archiving runs (archiving.cpp).
  Response accounts(const Request& r);
  Response connectAccount(const Request& r);
  Response updateAccountPassword(const Request& r);
  Response removeAccount(const Request& r);
  Response syncAccount(const Request& r);
  Response syncAll(const Request& r);
  Response favicon(const Request& r);
  Response reset(const Request& r);
  // The file space (file_routes.cpp).
  Response fileFolders(const Request& r);
  Response getFiles(const Request& r);
  Response createFolder(const Request& r);
  Response uploadFile(const Request& r);
  Response uploadFileStream(const Request& r);
  Response openFile(const Request& r);
  Response saveFile(const Request& r);
  Response moveFile(const Request& r);
  Response deleteFile(const Request& r);
  Response deleteFolder(const Request& r);
  Response restoreFile(const Request& r);
  Response purgeFile(const Request& r);
  // The recycle bin, moving and deleting messages, deleting accounts (bin_routes.cpp).
  Response trash(const Request& r);
  Response deleteMessage(const Request& r);
  Response restoreMessage(const Request& r);
  Response purgeMessage(const Request& r);
  Response moveMessage(const Request& r);
  Response deleteAccount(const Request& r);
  Response emptyBin(const Request& r);
  // Erases every binned file; answers how many (emptyBin).
  base::Result<int64_t> purgeBinnedFiles(const base::Context& ctx);

  // Mail views (mail_routes.cpp).
  Response mailFolders(const Request& r);
  Response folderCounts(const Request& r);
  Response messages(const Request& r);
  Response messageOffset(const Request& r);
  Response message(const Request& r);
  Response readMessage(const Request& r);
  Response openMessageEml(const Request& r);
  Response saveMessageEml(const Request& r);
  Response openAttachment(const Request& r);
  Response search(const Request& r);

  // Retention rules (retention_routes.cpp).
  Response retentionRules(const Request& r);
  Response setRetentionRule(const Request& r);
  Response deleteRetentionRule(const Request& r);
  Response setRetentionConfig(const Request& r);
  Response retentionPreview(const Request& r);
  Response retentionAudit(const Request& r);
  Response exportMatches(const Request& r);
  // The retention runner's work: bins and erases by the rules of an unlocked session;
  // a locked session does nothing.
  base::Status sweepRetention(const base::Context& ctx);

  // Provider purge (purge_routes.cpp).
  Response purgeSettings(const Request& r);
  Response setPurgeSettings(const Request& r);
  Response purgeDryRun(const Request& r);
  Response purgeRun(const Request& r);

  // Locking this device's session (lock_routes.cpp).
  Response lock(const Request& r);
  // Ends the unlocked session in memory (as /lock does) and logs it out on the server.
  void lockSession();
  Response lockSettings(const Request& r);
  Response interfaceLanguage(const Request& r);
  Response setLockSettings(const Request& r);

  // The archive's devices, removing one, changing the password (device_routes.cpp).
  Response devices(const Request& r);
  Response removeDevice(const Request& r);
  Response changePassword(const Request& r);
  // Mail in and out of local files (mailio_routes.cpp).
  Response importMail(const Request& r);
  Response exportMail(const Request& r);

  // Saved files: open one, or show it in its folder (saved_routes.cpp).
  Response saveAttachment(const Request& r);
  Response openSaved(const Request& r);
  Response showInFolder(const Request& r);

  // The session's engine, or nullptr while locked. It stays valid while the caller
  // holds the pointer, also across /reset.
  std::shared_ptr<sync::Engine> engine() const;

  // Guards: the object when an archive is unlocked, else nullptr with `*locked` set to
  // the 401 reply. Call before reading the body.
  statedb::DB* unlockedDB(Response* locked);
  // The session's App (kept alive by the returned pointer, also across /reset).
  std::shared_ptr<app::App> appLocked(Response* locked);
  // Existence checks of request fields: nullopt when the object exists, else the 400
  // reply naming the field (or 500 when the database cannot be read).
  std::optional<Response> requireAccount(const std::string& account);
  std::optional<Response> requireMessage(const std::string& field, const std::string& message);
  std::optional<Response> requireMailFolder(const std::string& field, const std::string& folder);
  std::optional<Response> requireFileFolder(const std::string& field, const std::string& folder);
  std::optional<Response> requireFile(const std::string& field, const std::string& file);

  // The archiving work of the periodic runner: archives every account of an unlocked
  // session; a locked session does nothing.
  base::Status scheduledSync(const base::Context& ctx);
  // The work of the daily provider-purge sweeper: while the feature is enabled, moves
  // old archived mail of every connected account to its provider's Trash; a locked
  // session or a disabled feature does nothing.
  base::Status sweepProviderPurge(const base::Context& ctx);
  // The session's file space (it stays valid while held, also across /reset).
  std::shared_ptr<filespace::Service> filesLocked(Response* locked);

  struct Session;
  struct FileSpace;
  struct joinAttempt;
  struct deviceLinkConn;

 private:
  explicit Service(ServiceConfig config);
  void registerRoutes();
  const std::function<base::Status(const std::string&)>& opener() const { return cfg_.Opener; }
  // The reply of a file meant to be opened: {opened: true, path} when the desktop got
  // it; {opened: false, saved: true, path, kind, extension} when it is a program and
  // was saved instead. `name` is the file's shown name.
  Response openedReply(base::Result<OpenOutcome> outcome, const std::string& name);
  void registerFileRoutes();
  void registerBinRoutes();
  void registerRetentionRoutes();
  // Retention: the clock, and the writer of binning and erasure over the engine.
  int64_t now() const;
  RetentionWriter retentionWriter(std::shared_ptr<sync::Engine> engine);
  // Builds the file space of the session; runs with mu_ held.
  base::Status buildFileSpaceLocked();
  // filesLocked with what the file space stands on (the session's engine).
  std::shared_ptr<FileSpace> fileSpaceLocked(Response* locked);

  // Session lifecycle.
  bool tryWarmUnlock(const base::Context& ctx);
  // The ADK through the session token kept from the last unlock (no login), or nullopt
  // when there is none or the server no longer accepts it.
  std::optional<boot::WarmUnlocked> resumeSession(const base::Context& ctx, CloudBoot& cloud,
                                                  const std::string& device_id);
  // With `defer_tasks` the runners and the approver link are left to a later
  // startSessionTasks (a joining device loads the archive first).
  base::Status buildSession(const base::Context& ctx, const std::string& device_id,
                            base::ByteView signing_priv, const crypto::ADK& adk,
                            bool defer_tasks = false);
  void startSessionTasks();
  void startSessionTasksLocked();
  void setArchiveID(const std::string& id);
  Response continueUnlock(const base::Context& ctx, const std::string& email,
                          const crypto::ADK& adk);
  void stopBackground(std::chrono::milliseconds wait);
  // Starts `fn` as a counted background task.
  sync::Task startTask(std::function<void(const base::Context&)> fn);
  std::shared_ptr<Session> session() const;

  // Runners.
  void startSyncScheduler();
  void startEventSyncer();
  void startRetentionSweeper();
  void startProviderPurgeSweeper();

  void registerPurgeRoutes();
  void registerSavedRoutes();
  void registerLockRoutes();
  void registerDeviceRoutes();
  // Names this device (from the secret store) in the client's next logins.
  void rememberDeviceForLogin();
  // A session the server ended while unlocked (session_check.cpp): the client reports
  // each refused request; the first starts one check that signs in again or locks.
  void watchSessionRefusals();
  void onSessionRefused(const std::string& token);
  void checkEndedSession(const base::Context& ctx, const std::string& token);
  void registerMailIORoutes();
  // Whether a start asks for the password instead of unlocking silently, and
  // forgetting that choice (with the archive, on /reset).
  bool askPasswordAtStart() const;
  void forgetLockSettings();
  // Notes a file saved for the user, so that the interface may open or show it.
  void rememberSaved(const std::string& path);
  // Back-fill and purge of every connected account, summed; the first account that
  // fails ends the run with its error.
  base::Result<app::ProviderPurgeResult> runProviderPurge(const base::Context& ctx, app::App& a,
                                                          int64_t days);

  // Joining (this device is new).
  void startJoin(const std::string& email, const crypto::ADK& adk);
  void runJoin(std::shared_ptr<joinAttempt> attempt, base::Context ctx);
  bool claimFinalize(const std::shared_ptr<joinAttempt>& attempt);
  base::Status finalizeAdoption(const base::Context& ctx, const std::shared_ptr<joinAttempt>& a);
  base::Status loadJoinedArchive(const base::Context& ctx, sync::Engine& engine);
  void setJoin(const std::shared_ptr<joinAttempt>& attempt, std::string status, std::string error);
  std::string deviceLabel() const;

  // Approving (this device is a member).
  void startApproverLink();
  void approverLoop(const base::Context& ctx);
  base::Result<std::string> buildDecisionAnchor(const base::Context& ctx,
                                                std::string_view request_id,
                                                const crypto::ADK& adk);

  const ServiceConfig cfg_;
  Router router_;
  std::shared_ptr<SavedFiles> saved_ = std::make_shared<SavedFiles>();
  std::shared_ptr<UsageCache> usage_ = std::make_shared<UsageCache>();
  std::shared_ptr<std::atomic<int>> liveTasks_ = std::make_shared<std::atomic<int>>(0);

  // The server's icon set, fetched whole and looked up here (see favicon); its own lock,
  // held across the one fetch so that concurrent avatars wait for it.
  using IconSet = std::map<std::string, cloudapi::FaviconResult>;
  std::shared_ptr<const IconSet> iconSet();
  std::mutex iconsMu_;
  std::shared_ptr<const IconSet> icons_;           // guarded by iconsMu_
  std::chrono::steady_clock::time_point iconsAt_;  // guarded by iconsMu_: last fetch
  bool iconsTried_ = false;                        // guarded by iconsMu_

  mutable std::mutex mu_;
  bool unlocked_ = false;
  crypto::ADK adk_;
  std::string archiveID_;
  bool warmTried_ = false;
  std::shared_ptr<Session> session_;  // engine and what it stands on
  int64_t maxFileBytes_ = 0;
  std::shared_ptr<FileSpace> files_;

  // Background runners of the session: the archiving scheduler, the event syncer and
  // the retention sweeper; the provider-purge sweeper joins here with the same shape.
  struct runner {
    std::shared_ptr<void> handle;
    std::optional<sync::Task> task;
  };
  // Takes the session out of memory with mu_ held: the archive key wiped, the engine,
  // file space, approver link and pending requests dropped, and the runners, the link
  // task and the retry wait handed back for the caller to cancel once it has let go of
  // mu_ (their handles die with the returned list, outside the lock).
  std::vector<runner> dropSessionLocked();
  runner sched_;
  runner syncer_;
  runner retention_;
  runner providerPurge_;

  bool syncActive_ = false;
  int syncMarks_ = 0;  // long works running (several may overlap)
  std::string syncFolder_;
  int64_t syncArchived_ = 0;
  int64_t syncTotal_ = 0;
  int64_t lastRunAtMs_ = 0;      // 0 until a run ended in this process
  int64_t lastRunArchived_ = 0;  // messages newly archived by that run
  // The last archiving run's failure ("" after a success), its kind ("error", or
  // "paused" when the provider limits the account), when it happened and when the next
  // attempt is (milliseconds; 0 when none).
  std::string lastError_, lastErrorKind_;
  int64_t lastErrorAtMs_ = 0, nextAttemptAtMs_ = 0;
  int retryStep_ = 0;                    // failed scheduled runs in a row
  std::optional<sync::Task> retryTask_;  // the wait before the next attempt
  std::string syncAccountUUID_;
  UpdateStatusFunc updateStatusFn_;

  // Why the last session was locked without being asked ("" none; else one of the
  // kSession* values), shown by /status until the archive is unlocked again.
  std::string sessionEnded_;

  std::shared_ptr<joinAttempt> join_;
  std::vector<sync::Task> joinTasks_;  // every attempt task not yet known to be done

  bool linkStarted_ = false;
  std::optional<sync::Task> linkTask_;  // Cancel() is the link's cancel function
  std::shared_ptr<deviceLinkConn> linkConn_;
  std::map<std::string, proto::DeviceLinkMsg> pendingReq_;

  struct pendingRecovery {
    crypto::ADK adk;
    std::string token;
    std::string email;
    base::Bytes verifier;
  };
  std::optional<pendingRecovery> recoverPending_;

  // The check of a refused session (session_check.cpp), under its own lock: the report
  // may come from a thread that holds mu_.
  std::mutex checkMu_;
  bool checking_ = false;                  // guarded by checkMu_
  std::atomic<int> credentialChanges_{0};  // password changes of this device running
  std::optional<sync::Task> checkTask_;    // guarded by checkMu_
};

}  // namespace vellumark::clientapi
