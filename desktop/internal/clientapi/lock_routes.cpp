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
  lockSession();
  return writeStatus(200, base::Json{{"locked", true}});
}

void Service::lockSession() {
  stopBackground(kLockStopWait);
  std::vector<runner> late;
  {
    std::lock_guard lock(mu_);
    late = dropSessionLocked();
    warmTried_ = true;  // no silent unlock until the program starts again
    syncActive_ = false;
    syncMarks_ = 0;
  }
  for (runner& r : late) {
    if (r.task) r.task->Cancel();
  }
  // The server ends the session token; offline, the lock holds all the same.
  (void)cfg_.Client->Logout(base::Context::Background());
  usage_->Forget();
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
