/*
 * Binds each method and path of the local API to a guard and a handler in one constant table, and
 * runs requests through it. RegisterRoutes hands the router one closure per row, and a matching
 * request then goes through Dispatch. Dispatch takes a snapshot of the unlocked session if the
 * row's guard asks for one, and calls the handler only when that succeeds. SnapshotUnlocked is the
 * only code here that reads the live session, and it does so under the service's mutex, so a
 * handler works on its own references while another thread may change the session.
 */
#include "desktop/internal/clientapi/routes.h"

#include "desktop/internal/clientapi/core.h"

namespace vellumark::clientapi {

namespace {

using namespace routes;

// Each path appears once whatever its method, and the route test fails on a second row for it.
// That test also compares the paths with the interface source, so adding or dropping a row means
// changing the interface's call too, or the test's list of routes reached by URL. The table has
// static storage, which the span and the closures built from it rely on.
constexpr Route kRoutes[] = {
    // Status and the session lifecycle.
    {"POST", "/status", Guard::kNone, &Status},
    {"POST", "/detectLocale", Guard::kNone, &DetectLocale},
    {"POST", "/detectProvider", Guard::kNone, &DetectProvider},
    {"GET", "/favicon", Guard::kUnlockedText, &Favicon},
    {"POST", "/onboard", Guard::kNone, &Onboard},
    {"POST", "/unlock", Guard::kNone, &Unlock},
    {"POST", "/recoverWithPhrase", Guard::kNone, &RecoverWithPhrase},
    {"POST", "/resetPassword", Guard::kNone, &ResetPassword},
    {"POST", "/reset", Guard::kNone, &Reset},
    // The recovery sheet.
    {"POST", "/recoveryPdf", Guard::kNone, &RecoveryPdf},
    // Joining and approving devices.
    {"POST", "/joinStatus", Guard::kNone, &JoinStatus},
    {"POST", "/joinCancel", Guard::kNone, &JoinCancel},
    {"POST", "/pendingDeviceRequests", Guard::kNone, &PendingDeviceRequests},
    {"POST", "/respondDeviceRequest", Guard::kNone, &RespondDeviceRequest},
    // Locking this device's session, the interface language.
    {"POST", "/lock", Guard::kNone, &Lock},
    {"POST", "/lockSettings", Guard::kNone, &LockSettings},
    {"POST", "/setLockSettings", Guard::kNone, &SetLockSettings},
    {"POST", "/interfaceLanguage", Guard::kNone, &InterfaceLanguage},
    // Accounts and archiving runs.
    {"POST", "/accounts", Guard::kUnlocked, &Accounts},
    {"POST", "/connectAccount", Guard::kUnlocked, &ConnectAccount},
    {"POST", "/updateAccountPassword", Guard::kUnlocked, &UpdateAccountPassword},
    {"POST", "/removeAccount", Guard::kUnlocked, &RemoveAccount},
    {"POST", "/syncAccount", Guard::kUnlocked, &SyncAccount},
    {"POST", "/syncAll", Guard::kUnlocked, &SyncAll},
    // Sign-in with the provider.
    {"POST", "/oauthProviders", Guard::kNone, &OAuthProviders},
    {"POST", "/oauthDiscover", Guard::kNone, &OAuthDiscover},
    {"POST", "/oauthStart", Guard::kUnlocked, &OAuthStart},
    {"POST", "/oauthPoll", Guard::kNone, &OAuthPoll},
    {"POST", "/oauthCancel", Guard::kNone, &OAuthCancel},
    // Mail views.
    {"POST", "/mailFolders", Guard::kUnlocked, &MailFolders},
    {"POST", "/folderCounts", Guard::kUnlocked, &FolderCounts},
    {"POST", "/messages", Guard::kUnlocked, &Messages},
    {"POST", "/messageOffset", Guard::kUnlocked, &MessageOffset},
    {"POST", "/message", Guard::kUnlocked, &Message},
    {"POST", "/search", Guard::kUnlocked, &Search},
    {"POST", "/conversation", Guard::kUnlocked, &Conversation},
    {"POST", "/conversations", Guard::kUnlocked, &Conversations},
    {"POST", "/messageBody", Guard::kUnlocked, &ReadMessage},
    {"POST", "/openAttachment", Guard::kUnlocked, &OpenAttachment},
    {"POST", "/openMessageEml", Guard::kUnlocked, &OpenMessageEml},
    {"POST", "/saveMessageEml", Guard::kUnlocked, &SaveMessageEml},
    // Saved files.
    {"POST", "/openSaved", Guard::kNone, &OpenSaved},
    {"POST", "/showInFolder", Guard::kNone, &ShowInFolder},
    {"POST", "/saveAttachment", Guard::kUnlocked, &SaveAttachment},
    // The file space.
    {"POST", "/fileFolders", Guard::kUnlocked, &FileFolders},
    {"POST", "/files", Guard::kUnlocked, &GetFiles},
    {"POST", "/createFolder", Guard::kUnlocked, &CreateFolder},
    {"POST", "/uploadFile", Guard::kUnlocked, &UploadFile},
    {"POST", "/uploadFileStream", Guard::kUnlocked, &UploadFileStream},
    {"POST", "/openFile", Guard::kUnlocked, &OpenFile},
    {"POST", "/saveFile", Guard::kUnlocked, &SaveFile},
    {"POST", "/moveFile", Guard::kUnlocked, &MoveFile},
    {"POST", "/deleteFolder", Guard::kUnlocked, &DeleteFolder},
    {"POST", "/deleteFile", Guard::kUnlocked, &DeleteFile},
    {"POST", "/restoreFile", Guard::kUnlocked, &RestoreFile},
    {"POST", "/purgeFile", Guard::kUnlocked, &PurgeFile},
    // The recycle bin, moving and deleting messages, deleting accounts.
    {"POST", "/trash", Guard::kUnlocked, &Trash},
    {"POST", "/deleteMessage", Guard::kUnlocked, &DeleteMessage},
    {"POST", "/restoreMessage", Guard::kUnlocked, &RestoreMessage},
    {"POST", "/purgeMessage", Guard::kUnlocked, &PurgeMessage},
    {"POST", "/emptyBin", Guard::kUnlocked, &EmptyBin},
    {"POST", "/moveMessage", Guard::kUnlocked, &MoveMessage},
    {"POST", "/deleteAccount", Guard::kUnlocked, &DeleteAccount},
    // Retention rules.
    {"POST", "/retentionRules", Guard::kUnlocked, &RetentionRules},
    {"POST", "/setRetentionRule", Guard::kUnlocked, &SetRetentionRule},
    {"POST", "/deleteRetentionRule", Guard::kUnlocked, &DeleteRetentionRule},
    {"POST", "/setRetentionConfig", Guard::kUnlocked, &SetRetentionConfig},
    {"POST", "/retentionPreview", Guard::kUnlocked, &RetentionPreview},
    {"POST", "/retentionAudit", Guard::kUnlocked, &RetentionAudit},
    {"POST", "/exportMatches", Guard::kUnlocked, &ExportMatches},
    // Provider purge.
    {"POST", "/purgeSettings", Guard::kUnlocked, &PurgeSettings},
    {"POST", "/setPurgeSettings", Guard::kUnlocked, &SetPurgeSettings},
    {"POST", "/purgeDryRun", Guard::kUnlocked, &PurgeDryRun},
    {"POST", "/purgeRun", Guard::kUnlocked, &PurgeRun},
    // The archive's devices, changing the password.
    {"POST", "/devices", Guard::kUnlocked, &Devices},
    {"POST", "/removeDevice", Guard::kUnlocked, &RemoveDevice},
    {"POST", "/changePassword", Guard::kUnlocked, &ChangePassword},
    // Mail in and out of local files.
    {"POST", "/importMail", Guard::kUnlocked, &ImportMail},
    {"POST", "/exportMail", Guard::kUnlocked, &ExportMail},
    {"POST", "/restoreToIMAP", Guard::kUnlocked, &RestoreToIMAP},
};

}  // namespace

// The span stays valid for the whole run, because it views the static table and not a copy.
std::span<const Route> Routes() { return kRoutes; }

std::vector<std::pair<std::string, std::string>> RoutePaths() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const Route& r : kRoutes) out.emplace_back(r.Method, r.Path);
  return out;
}

// The snapshot lives on this stack frame, so what it refers to is held until the handler returns.
// A handler must not keep a reference to it for later work; it has to copy the shared pointers it
// needs.
Response Dispatch(ServiceCore& svc, const Route& route, const Request& r) {
  Unlocked unlocked;
  switch (route.Guard) {
    // The snapshot stays default-constructed here, even if the archive happens to be unlocked.
    // Changing a row from kUnlocked to kNone therefore leaves its handler with an empty App,
    // Engine and so on, as with SaveAttachment, which dereferences App without a check.
    case Guard::kNone:
      break;
    case Guard::kUnlocked:
      if (!svc.SnapshotUnlocked(&unlocked)) {
        return WriteStatus(401, base::Json{{"error", "archive is locked"}});
      }
      break;
    case Guard::kUnlockedText:
      // Only /favicon uses this guard.
      if (!svc.SnapshotUnlocked(&unlocked)) return WriteText(401, "locked");
      break;
  }
  return route.Handler(svc, unlocked, r);
}

// Calling this for a service ties the registered closures to that object, since they capture
// `this`; the service must outlive any dispatch through its router.
void ServiceCore::RegisterRoutes() {
  for (const Route& route : kRoutes) {
    // Capturing `route` by reference is sound after the loop ends, because it names an element of
    // the static table and not a loop-local copy.
    router_.Handle(route.Method, route.Path,
                   [this, &route](const Request& r) { return Dispatch(*this, route, r); });
  }
}

// Fills `out` only when every part checked below is present; on false it is left untouched, so
// callers never see a half-filled snapshot. The lock is released on return, before the handler
// runs, so a slow handler does not hold up others that need the mutex.
bool ServiceCore::SnapshotUnlocked(Unlocked* out) const {
  std::lock_guard lock(mu_);
  // The order matters: `session` is tested before its `engine` and `app` are read through it.
  if (!live_.unlocked || cfg_.DB == nullptr || !live_.session || !live_.session->engine ||
      !live_.session->app || !live_.files) {
    return false;
  }
  out->DB = cfg_.DB;
  out->Session = live_.session;
  // The aliasing constructor makes a pointer to the engine that shares ownership of the whole
  // session. If the service drops its session while a request is running, the session and the
  // engine inside it live on until the last such pointer goes. App below works the same way, and
  // Files keeps its owner `live_.files` alive.
  out->Engine = std::shared_ptr<sync::Engine>(live_.session, live_.session->engine.get());
  out->App = std::shared_ptr<app::App>(live_.session, live_.session->app.get());
  out->FileSpace = live_.files;
  out->Files = std::shared_ptr<filespace::Service>(live_.files, live_.files->service.get());
  return true;
}

}  // namespace vellumark::clientapi
