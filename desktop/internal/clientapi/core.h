// The state and the lifecycle behind `Service`, shared by the route handlers of this
// package (routes.h) and the background runners.
//
// Thread safety: requests are served concurrently from any thread. `mu_` is the one lock
// of the service and guards every field below it. A route's guard copies the unlocked
// session under it (`Unlocked`), and handlers release it before network, database or
// secret-store calls; only building the session holds it across its server request, so
// guarded routes and `/status` wait for a session that is being built. Never call a
// handler on the GTK main thread: the secret store may block there.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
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
#include "desktop/internal/app/read.h"
#include "desktop/internal/boot/boot.h"
#include "desktop/internal/clientapi/http.h"
#include "desktop/internal/clientapi/launchable.h"
#include "desktop/internal/clientapi/saved.h"
#include "desktop/internal/clientapi/service.h"
#include "desktop/internal/clientapi/transfer.h"
#include "desktop/internal/clientapi/usage_cache.h"
#include "desktop/internal/cloudapi/client.h"
#include "desktop/internal/oauth/discover.h"
#include "desktop/internal/oauth/flows.h"
#include "desktop/internal/oauth/providers.h"
#include "desktop/internal/retention/retention.h"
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
struct Session;
struct FileSpace;
struct Route;
struct Unlocked;

// Why /status reports a session that ended without this device asking ("sessionEnded"):
// the archive password was changed on another device, or this device was removed.
inline constexpr const char* kSessionPasswordChanged = "password_changed";
inline constexpr const char* kSessionDeviceRemoved = "device_removed";

// Background tasks still running, and a wait for the last of them to end.
class TaskCount {
 public:
  void Add();
  void Done();
  int Live() const;
  // Returns once no task is running.
  void WaitIdle();

 private:
  mutable std::mutex mu_;
  std::condition_variable idle_;
  int live_ = 0;
};

// A background runner of the session: its handle and its task.
struct Runner {
  std::shared_ptr<void> handle;
  std::optional<sync::Task> task;
};

// The approver's connection to the device link (joining.cpp).
struct DeviceLinkConn;

// The unlocked session of the service: what it holds in memory and the background work
// it runs. Guarded by the service's mu_; /lock and /reset drop it whole.
struct LiveSession {
  bool unlocked = false;
  crypto::ADK adk;
  std::shared_ptr<Session> session;  // engine and what it stands on
  int64_t maxFileBytes = 0;
  std::shared_ptr<FileSpace> files;
  // The archiving scheduler, the event syncer, the retention sweeper and the
  // provider-purge sweeper.
  Runner sched, syncer, retention, providerPurge;
  // The approver link and the join requests it has collected.
  bool linkStarted = false;
  std::optional<sync::Task> linkTask;  // Cancel() is the link's cancel function
  std::shared_ptr<DeviceLinkConn> linkConn;
  std::map<std::string, proto::DeviceLinkMsg> pendingReq;
};

class ServiceCore {
 public:
  explicit ServiceCore(ServiceConfig config);
  // Stops the session's background tasks and waits for every one of them to end.
  ~ServiceCore();
  ServiceCore(const ServiceCore&) = delete;
  ServiceCore& operator=(const ServiceCore&) = delete;

  // Serves one request through the route table.
  Response Serve(const Request& req) const { return router_.Serve(req); }

  void SetUpdateStatusFunc(UpdateStatusFunc fn);

  // Progress reports of long archive work (the archiving run's callback), and its
  // active flag; the last report's numbers stay after the flag drops.
  void OnSyncProgress(const SyncProgress& p);
  // The next step of the running work, its figures kept.
  void SetSyncPhase(const std::string& phase);
  void SetSyncActive(bool active);
  // Records how an archiving run ended: the error (cleared by a success), when, and when
  // the next attempt is. A failed scheduled run (`retry`) is tried again after the next
  // of the retry delays; one stopped by a provider's limit waits for the periodic run.
  void NoteSyncOutcome(const base::Status& outcome, bool retry, int64_t archived);
  // The completeness report for /status: mailboxes with messages the archive lacks
  // (completeness.cpp); and the number of them of one account, or of all ("").
  base::Json GapsJSON(const base::Context& ctx);
  int64_t MissingCount(const base::Context& ctx, std::string_view account);

  // Stops the runners, the approver link and any join attempt, and waits for them (at
  // most 5 seconds each).
  void Shutdown();
  int LiveTasks() const { return liveTasks_->Live(); }

  // The guard of the unlocked routes: true with `*out` filled (copied under the lock)
  // when an archive is unlocked.
  bool SnapshotUnlocked(Unlocked* out) const;

  // Erases every binned file; answers how many (emptyBin).
  base::Result<int64_t> PurgeBinnedFiles(const base::Context& ctx);
  // The retention runner's work: bins and erases by the rules of an unlocked session;
  // a locked session does nothing.
  base::Status SweepRetention(const base::Context& ctx);

  // The session's engine, or nullptr while locked. It stays valid while the caller
  // holds the pointer, also across /reset.
  std::shared_ptr<sync::Engine> engine() const;

  // The state database when an archive is unlocked, else nullptr with `*locked` set to
  // the 401 reply.
  statedb::DB* UnlockedDB(Response* locked);
  // Existence checks of request fields: nullopt when the object exists, else the 400
  // reply naming the field (or 500 when the database cannot be read).
  std::optional<Response> RequireAccount(const std::string& account);
  std::optional<Response> RequireMessage(const std::string& field, const std::string& message);
  std::optional<Response> RequireMailFolder(const std::string& field, const std::string& folder);
  std::optional<Response> RequireFileFolder(const std::string& field, const std::string& folder);
  std::optional<Response> RequireFile(const std::string& field, const std::string& file);

  // The archiving work of the periodic runner: archives every account of an unlocked
  // session; a locked session does nothing.
  base::Status ScheduledSync(const base::Context& ctx);
  // The work of the daily provider-purge sweeper: while the feature is enabled, moves
  // old archived mail of every connected account to its provider's Trash; a locked
  // session or a disabled feature does nothing.
  base::Status SweepProviderPurge(const base::Context& ctx);

  struct JoinAttempt;

  // --- What the route handlers share (routes.h) ---------------------------------------
  void RegisterRoutes();
  const std::function<base::Status(const std::string&)>& opener() const { return cfg_.Opener; }
  // The reply of a file meant to be opened: {opened: true, path} when the desktop got
  // it; {opened: false, saved: true, path, kind, extension} when it is a program and
  // was saved instead. `name` is the file's shown name.
  Response OpenedReply(base::Result<OpenOutcome> outcome, const std::string& name);
  // Retention: the clock, and the writer of binning and erasure over the engine.
  int64_t now() const;
  retention::RetentionWriter RetentionWriter(std::shared_ptr<sync::Engine> engine);
  // Builds the file space of the session; runs with mu_ held.
  base::Status BuildFileSpaceLocked();

  // Session lifecycle.
  bool TryWarmUnlock(const base::Context& ctx);
  // The ADK through the session token kept from the last unlock (no login), or nullopt
  // when there is none or the server no longer accepts it.
  std::optional<boot::WarmUnlocked> ResumeSession(const base::Context& ctx, CloudBoot& cloud,
                                                  const std::string& device_id);
  // With `defer_tasks` the runners and the approver link are left to a later
  // StartSessionTasks (a joining device loads the archive first).
  base::Status BuildSession(const base::Context& ctx, const std::string& device_id,
                            base::ByteView signing_priv, const crypto::ADK& adk,
                            bool defer_tasks = false);
  void StartSessionTasks();
  void StartSessionTasksLocked();
  void SetArchiveID(const std::string& id);
  Response ContinueUnlock(const base::Context& ctx, const std::string& email,
                          const crypto::ADK& adk);
  void StopBackground(std::chrono::milliseconds wait);
  // Starts `fn` as a counted background task.
  sync::Task StartTask(std::function<void(const base::Context&)> fn);
  std::shared_ptr<Session> session() const;

  // Runners.
  void StartSyncScheduler();
  void StartEventSyncer();
  void StartRetentionSweeper();
  void StartProviderPurgeSweeper();

  // Sign-in with the provider (oauth_routes.cpp): the tenant's providers, the sign-ins
  // in progress, and a nudge to the archiving runner after one added an account.
  const oauth::Providers& OAuthProviders();
  oauth::SignInFlows& SignIns();
  oauth::Discovery& OAuthDiscovery();
  void TriggerSync();

  // Names this device (from the secret store) in the client's next logins.
  void RememberDeviceForLogin();
  // Ends the unlocked session in memory (as /lock does) and logs it out on the server.
  void LockSession();
  // A session the server ended while unlocked (session_check.cpp): the client reports
  // each refused request; the first starts one check that signs in again or locks.
  void WatchSessionRefusals();
  void StopWatchingSessionRefusals();
  void OnSessionRefused(const std::string& token);
  void CheckEndedSession(const base::Context& ctx, const std::string& token);
  // Notes why the session ended without this device asking (one of kSession*), in
  // memory and in the state database, so that a restart still says it; and the reason
  // /status tells while locked (read from the database once per process).
  void NoteSessionEnded(const std::string& reason);
  std::string SessionEndedReason(const base::Context& ctx);
  // The reason of a refused login: kSessionDeviceRemoved when the server refused this
  // device, kSessionPasswordChanged when it refused the kept secret, else "".
  static std::string SessionEndedBy(const base::Error& login_error);
  // When the archive was created, as the server tells it and this device keeps it; 0
  // when not known.
  int64_t ArchiveCreatedAt(const base::Context& ctx);
  // Whether a start asks for the password instead of unlocking silently, and
  // forgetting that choice (with the archive, on /reset).
  bool AskPasswordAtStart() const;
  void ForgetLockSettings();
  // Notes a file saved for the user, so that the interface may open or show it.
  void RememberSaved(const std::string& path);
  // Back-fill and purge of every connected account, summed; the first account that
  // fails ends the run with its error.
  base::Result<app::ProviderPurgeResult> RunProviderPurge(const base::Context& ctx, app::App& a,
                                                          int64_t days);

  // Joining (this device is new).
  void StartJoin(const std::string& email, const crypto::ADK& adk);
  void RunJoin(std::shared_ptr<JoinAttempt> attempt, base::Context ctx);
  bool claimFinalize(const std::shared_ptr<JoinAttempt>& attempt);
  base::Status FinalizeAdoption(const base::Context& ctx, const std::shared_ptr<JoinAttempt>& a);
  base::Status LoadJoinedArchive(const base::Context& ctx, sync::Engine& engine);
  void SetJoin(const std::shared_ptr<JoinAttempt>& attempt, std::string status, std::string error);
  std::string DeviceLabel() const;

  // Approving (this device is a member).
  void StartApproverLink();
  void ApproverLoop(const base::Context& ctx);
  base::Result<std::string> BuildDecisionAnchor(const base::Context& ctx,
                                                std::string_view request_id,
                                                const crypto::ADK& adk);

  const ServiceConfig cfg_;
  Router router_;
  std::shared_ptr<SavedFiles> saved_ = std::make_shared<SavedFiles>();
  std::shared_ptr<UsageCache> usage_ = std::make_shared<UsageCache>();
  std::shared_ptr<TaskCount> liveTasks_ = std::make_shared<TaskCount>();

  // The server's icon set, fetched whole and looked up here (see favicon); its own lock,
  // held across the one fetch so that concurrent avatars wait for it.
  using IconSet = std::map<std::string, cloudapi::FaviconResult>;
  std::shared_ptr<const IconSet> Icons();
  std::mutex iconsMu_;
  std::shared_ptr<const IconSet> icons_;           // guarded by iconsMu_
  std::chrono::steady_clock::time_point iconsAt_;  // guarded by iconsMu_: last fetch
  bool iconsTried_ = false;                        // guarded by iconsMu_

  mutable std::mutex mu_;
  LiveSession live_;
  std::string archiveID_;
  bool warmTried_ = false;

  // Takes the session out of memory with mu_ held: the archive key wiped, the engine,
  // file space, approver link and pending requests dropped, and the runners, the link
  // task and the retry wait handed back for the caller to cancel once it has let go of
  // mu_ (their handles die with the returned list, outside the lock).
  std::vector<Runner> DropSessionLocked();

  bool syncActive_ = false;
  int syncMarks_ = 0;  // long works running (several may overlap)
  std::string syncFolder_;
  int64_t syncArchived_ = 0;
  int64_t syncTotal_ = 0;
  std::string syncPhase_;        // the step of a work with several ("" for archiving)
  TransferMeter transfer_;       // imports, exports and restores, for /status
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
  bool sessionEndedRead_ = false;  // the database's reason was read into sessionEnded_
  bool sessionEndedKept_ = false;  // the database may hold a reason to forget at unlock

  std::shared_ptr<JoinAttempt> join_;
  std::vector<sync::Task> joinTasks_;  // every attempt task not yet known to be done

  struct PendingRecovery {
    crypto::ADK adk;
    std::string token;
    std::string email;
    base::Bytes verifier;
  };
  std::optional<PendingRecovery> recoverPending_;

  // Where the client reports refused sessions: this service until it is destroyed (the
  // client outlives it and may still hold the report function).
  struct RefusalSink {
    std::mutex mu;
    ServiceCore* core = nullptr;  // guarded by mu
  };
  std::shared_ptr<RefusalSink> refusals_ = std::make_shared<RefusalSink>();
  // The check of a refused session (session_check.cpp), under its own lock: the report
  // may come from a thread that holds mu_.
  std::mutex checkMu_;
  bool checking_ = false;                  // guarded by checkMu_
  std::optional<sync::Task> checkTask_;    // guarded by checkMu_
  std::atomic<int> credentialChanges_{0};  // password changes of this device running
  // Sign-in with the provider. The flows are destroyed first (declared last): their
  // completions use the rest of the service.
  std::once_flag oauthOnce_;
  oauth::Providers oauthProviders_;  // written once under oauthOnce_
  std::once_flag discoveryOnce_;
  std::unique_ptr<oauth::Discovery> discovery_;  // written once under discoveryOnce_
  std::once_flag flowsOnce_;
  std::unique_ptr<oauth::SignInFlows> flows_;
};

}  // namespace vellumark::clientapi
