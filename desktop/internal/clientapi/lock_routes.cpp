// /lock, /lockSettings and /setLockSettings: ending the unlocked session on this
// device without forgetting the archive, and whether a start unlocks silently; and
// /interfaceLanguage, which tells the program outside the interface (the tray) the
// interface's language.
//
// Locking drops everything the session holds in memory (the archive key, the engine,
// the runners, the approver link) and ends the server session; the device's secrets
// stay in the secret store, and the silent unlock does not run again in this process,
// so the archive opens only with the password (or the phrase).
#include <chrono>
#include <string_view>

#include "desktop/internal/boot/boot.h"
#include "desktop/internal/clientapi/service.h"

namespace vellumark::clientapi {
namespace {

// Present (any value) when a start must ask for the password instead of unlocking
// with the device's kept secret.
constexpr std::string_view kItemAskAtStart = "vl-ask-password-at-start";
constexpr auto kLockStopWait = std::chrono::seconds(5);

}  // namespace

bool Service::askPasswordAtStart() const { return cfg_.Keychain->Get(kItemAskAtStart).has_value(); }

void Service::forgetLockSettings() { (void)cfg_.Keychain->Delete(kItemAskAtStart); }

Response Service::lock(const Request& r) {
  auto fields = decode(r);
  if (!fields) return fields.error();
  if (auto done = fields->Done(); !done) return badRequest(done.error());
  stopBackground(kLockStopWait);
  runner late_syncer, late_sched, late_retention, late_purge;
  std::optional<sync::Task> late_link;
  {
    std::lock_guard lock(mu_);
    late_syncer = std::move(syncer_);
    syncer_ = runner{};
    late_sched = std::move(sched_);
    sched_ = runner{};
    late_retention = std::move(retention_);
    retention_ = runner{};
    late_purge = std::move(providerPurge_);
    providerPurge_ = runner{};
    late_link = std::move(linkTask_);
    linkTask_.reset();
    linkConn_.reset();
    linkStarted_ = false;
    unlocked_ = false;
    warmTried_ = true;  // no silent unlock until the program starts again
    base::Wipe(adk_);
    adk_.clear();
    session_.reset();
    files_.reset();
    maxFileBytes_ = 0;
    pendingReq_.clear();
    syncActive_ = false;
    syncMarks_ = 0;
  }
  if (late_syncer.task) late_syncer.task->Cancel();
  if (late_sched.task) late_sched.task->Cancel();
  if (late_retention.task) late_retention.task->Cancel();
  if (late_purge.task) late_purge.task->Cancel();
  if (late_link) late_link->Cancel();
  // The server ends the session token; offline, the lock holds all the same.
  (void)cfg_.Client->Logout(base::Context::Background());
  usage_->Forget();
  return writeStatus(200, base::Json{{"locked", true}});
}

Response Service::lockSettings(const Request&) {
  return writeStatus(200, base::Json{{"askAtStart", askPasswordAtStart()}});
}

Response Service::setLockSettings(const Request& r) {
  auto fields = decode(r);
  if (!fields) return fields.error();
  std::optional<bool> ask;
  if (auto done = fields->OptBool("AskAtStart", &ask).Done(); !done) {
    return badRequest(done.error());
  }
  if (!ask) return writeStatus(400, base::Json{{"error", "bad request: AskAtStart is required"}});
  base::Status saved = *ask ? cfg_.Keychain->Set(kItemAskAtStart, base::AsBytes("1"))
                            : cfg_.Keychain->Delete(kItemAskAtStart);
  if (!saved && *ask) return writeErr(saved.error().Wrap("clientapi: save lock setting"));
  return writeStatus(200, base::Json{{"askAtStart", *ask}});
}

Response Service::interfaceLanguage(const Request& r) {
  auto fields = decode(r);
  if (!fields) return fields.error();
  std::string locale;
  if (auto done = fields->Str("Locale", &locale).Done(); !done) return badRequest(done.error());
  if (locale != "en" && locale != "ro") {
    return writeStatus(400, base::Json{{"error", "bad request: Locale must be \"en\" or \"ro\""}});
  }
  if (cfg_.OnInterfaceLanguage) cfg_.OnInterfaceLanguage(locale);
  return writeStatus(200, base::Json{{"locale", locale}});
}

void Service::registerLockRoutes() {
  router_.Handle("POST", "/interfaceLanguage",
                 [this](const Request& req) { return interfaceLanguage(req); });
  router_.Handle("POST", "/lock", [this](const Request& req) { return lock(req); });
  router_.Handle("POST", "/lockSettings", [this](const Request& req) { return lockSettings(req); });
  router_.Handle("POST", "/setLockSettings",
                 [this](const Request& req) { return setLockSettings(req); });
}

}  // namespace vellumark::clientapi
