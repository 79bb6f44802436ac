// The route table of the local API: every route is one row {method, path, guard,
// handler}. The guard runs before the handler (and before the body is read): an
// unlocked route gets the session copied under the service's lock (`Unlocked`), or
// answers 401 without calling the handler.
//
// A new route is one row of `kRoutes` (routes.cpp) and one handler, declared here and
// defined in the file of its feature.
#pragma once

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "desktop/internal/clientapi/http.h"
#include "desktop/internal/clientapi/session.h"

namespace vellumark::clientapi {

class ServiceCore;

enum class Guard {
  kNone,          // anyone, locked or not; the handler checks what it needs
  kUnlocked,      // an unlocked archive; else 401 {"error": "archive is locked"}
  kUnlockedText,  // an unlocked archive; else 401 "locked" as plain text (images)
};

// A handler. `unlocked` is filled for the unlocked guards and empty for kNone.
using RouteHandler = Response (*)(ServiceCore& svc, const Unlocked& unlocked, const Request& r);

struct Route {
  const char* Method;
  const char* Path;
  clientapi::Guard Guard;
  RouteHandler Handler;
};

// Every row of the table, in order.
std::span<const Route> Routes();
// The method and path of every row, for checks against the interface's calls.
std::vector<std::pair<std::string, std::string>> RoutePaths();

// Runs the route's guard, then its handler.
Response Dispatch(ServiceCore& svc, const Route& route, const Request& r);

namespace routes {

// Status and the session lifecycle (service.cpp).
Response Status(ServiceCore& svc, const Unlocked& unlocked, const Request& r);
Response DetectLocale(ServiceCore& svc, const Unlocked& unlocked, const Request& r);
Response DetectProvider(ServiceCore& svc, const Unlocked& unlocked, const Request& r);
Response Favicon(ServiceCore& svc, const Unlocked& unlocked, const Request& r);
Response Onboard(ServiceCore& svc, const Unlocked& unlocked, const Request& r);
Response Unlock(ServiceCore& svc, const Unlocked& unlocked, const Request& r);
Response RecoverWithPhrase(ServiceCore& svc, const Unlocked& unlocked, const Request& r);
Response ResetPassword(ServiceCore& svc, const Unlocked& unlocked, const Request& r);
Response Reset(ServiceCore& svc, const Unlocked& unlocked, const Request& r);

// The recovery sheet (recoverypdf.cpp).
Response RecoveryPdf(ServiceCore& svc, const Unlocked& unlocked, const Request& r);

// Joining and approving devices (joining.cpp).
Response JoinStatus(ServiceCore& svc, const Unlocked& unlocked, const Request& r);
Response JoinCancel(ServiceCore& svc, const Unlocked& unlocked, const Request& r);
Response PendingDeviceRequests(ServiceCore& svc, const Unlocked& unlocked, const Request& r);
Response RespondDeviceRequest(ServiceCore& svc, const Unlocked& unlocked, const Request& r);

// Locking this device's session, the interface language (lock_routes.cpp).
Response Lock(ServiceCore& svc, const Unlocked& unlocked, const Request& r);
Response LockSettings(ServiceCore& svc, const Unlocked& unlocked, const Request& r);
Response SetLockSettings(ServiceCore& svc, const Unlocked& unlocked, const Request& r);
Response InterfaceLanguage(ServiceCore& svc, const Unlocked& unlocked, const Request& r);

// Accounts and archiving runs (archiving.cpp).
Response Accounts(ServiceCore& svc, const Unlocked& unlocked, const Request& r);
Response ConnectAccount(ServiceCore& svc, const Unlocked& unlocked, const Request& r);
Response UpdateAccountPassword(ServiceCore& svc, const Unlocked& unlocked, const Request& r);
Response RemoveAccount(ServiceCore& svc, const Unlocked& unlocked, const Request& r);
Response SyncAccount(ServiceCore& svc, const Unlocked& unlocked, const Request& r);
Response SyncAll(ServiceCore& svc, const Unlocked& unlocked, const Request& r);

// Mail views (mail_routes.cpp).
Response MailFolders(ServiceCore& svc, const Unlocked& unlocked, const Request& r);
Response FolderCounts(ServiceCore& svc, const Unlocked& unlocked, const Request& r);
Response Messages(ServiceCore& svc, const Unlocked& unlocked, const Request& r);
Response MessageOffset(ServiceCore& svc, const Unlocked& unlocked, const Request& r);
Response Message(ServiceCore& svc, const Unlocked& unlocked, const Request& r);
Response Search(ServiceCore& svc, const Unlocked& unlocked, const Request& r);
// The conversation of a message (conversation_routes.cpp).
Response Conversation(ServiceCore& svc, const Unlocked& unlocked, const Request& r);
Response Conversations(ServiceCore& svc, const Unlocked& unlocked, const Request& r);
Response ReadMessage(ServiceCore& svc, const Unlocked& unlocked, const Request& r);
Response OpenAttachment(ServiceCore& svc, const Unlocked& unlocked, const Request& r);
Response OpenMessageEml(ServiceCore& svc, const Unlocked& unlocked, const Request& r);
Response SaveMessageEml(ServiceCore& svc, const Unlocked& unlocked, const Request& r);

// Saved files (saved_routes.cpp).
Response OpenSaved(ServiceCore& svc, const Unlocked& unlocked, const Request& r);
Response ShowInFolder(ServiceCore& svc, const Unlocked& unlocked, const Request& r);
Response SaveAttachment(ServiceCore& svc, const Unlocked& unlocked, const Request& r);

// The file space (file_routes.cpp).
Response FileFolders(ServiceCore& svc, const Unlocked& unlocked, const Request& r);
Response GetFiles(ServiceCore& svc, const Unlocked& unlocked, const Request& r);
Response CreateFolder(ServiceCore& svc, const Unlocked& unlocked, const Request& r);
Response UploadFile(ServiceCore& svc, const Unlocked& unlocked, const Request& r);
Response UploadFileStream(ServiceCore& svc, const Unlocked& unlocked, const Request& r);
Response OpenFile(ServiceCore& svc, const Unlocked& unlocked, const Request& r);
Response SaveFile(ServiceCore& svc, const Unlocked& unlocked, const Request& r);
Response MoveFile(ServiceCore& svc, const Unlocked& unlocked, const Request& r);
Response DeleteFolder(ServiceCore& svc, const Unlocked& unlocked, const Request& r);
Response DeleteFile(ServiceCore& svc, const Unlocked& unlocked, const Request& r);
Response RestoreFile(ServiceCore& svc, const Unlocked& unlocked, const Request& r);
Response PurgeFile(ServiceCore& svc, const Unlocked& unlocked, const Request& r);

// The recycle bin, moving and deleting messages, deleting accounts (bin_routes.cpp).
Response Trash(ServiceCore& svc, const Unlocked& unlocked, const Request& r);
Response DeleteMessage(ServiceCore& svc, const Unlocked& unlocked, const Request& r);
Response RestoreMessage(ServiceCore& svc, const Unlocked& unlocked, const Request& r);
Response PurgeMessage(ServiceCore& svc, const Unlocked& unlocked, const Request& r);
Response EmptyBin(ServiceCore& svc, const Unlocked& unlocked, const Request& r);
Response MoveMessage(ServiceCore& svc, const Unlocked& unlocked, const Request& r);
Response DeleteAccount(ServiceCore& svc, const Unlocked& unlocked, const Request& r);

// Retention rules (retention_routes.cpp).
Response RetentionRules(ServiceCore& svc, const Unlocked& unlocked, const Request& r);
Response SetRetentionRule(ServiceCore& svc, const Unlocked& unlocked, const Request& r);
Response DeleteRetentionRule(ServiceCore& svc, const Unlocked& unlocked, const Request& r);
Response SetRetentionConfig(ServiceCore& svc, const Unlocked& unlocked, const Request& r);
Response RetentionPreview(ServiceCore& svc, const Unlocked& unlocked, const Request& r);
Response RetentionAudit(ServiceCore& svc, const Unlocked& unlocked, const Request& r);
Response ExportMatches(ServiceCore& svc, const Unlocked& unlocked, const Request& r);

// Provider purge (purge_routes.cpp).
Response PurgeSettings(ServiceCore& svc, const Unlocked& unlocked, const Request& r);
Response SetPurgeSettings(ServiceCore& svc, const Unlocked& unlocked, const Request& r);
Response PurgeDryRun(ServiceCore& svc, const Unlocked& unlocked, const Request& r);
Response PurgeRun(ServiceCore& svc, const Unlocked& unlocked, const Request& r);

// The archive's devices, changing the password (device_routes.cpp).
Response Devices(ServiceCore& svc, const Unlocked& unlocked, const Request& r);
Response RemoveDevice(ServiceCore& svc, const Unlocked& unlocked, const Request& r);
Response ChangePassword(ServiceCore& svc, const Unlocked& unlocked, const Request& r);

// Sign-in with the provider (oauth_routes.cpp).
Response OAuthProviders(ServiceCore& svc, const Unlocked& unlocked, const Request& r);
Response OAuthDiscover(ServiceCore& svc, const Unlocked& unlocked, const Request& r);
Response OAuthStart(ServiceCore& svc, const Unlocked& unlocked, const Request& r);
Response OAuthPoll(ServiceCore& svc, const Unlocked& unlocked, const Request& r);
Response OAuthCancel(ServiceCore& svc, const Unlocked& unlocked, const Request& r);

// Mail in and out of local files (mailio_routes.cpp).
Response ImportMail(ServiceCore& svc, const Unlocked& unlocked, const Request& r);
Response ExportMail(ServiceCore& svc, const Unlocked& unlocked, const Request& r);
Response RestoreToIMAP(ServiceCore& svc, const Unlocked& unlocked, const Request& r);
}  // namespace routes

}  // namespace vellumark::clientapi
