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
#include "desktop/internal/clientapi/core.h"
#include "desktop/internal/clientapi/routes.h"

namespace vellumark::clientapi {
namespace {

// Present (any value) when a start must ask for the password instead of unlocking
// with the device's kept secret.
constexpr std::string_view kItemAskAtStart = "vl-ask-password-at-start";
constexpr auto kLockStopWait = std::chrono::seconds(5);

}  // namespace

bool ServiceCore::AskPasswordAtStart() const {
  return cfg_.Keychain->Get(kItemAskAtStart).has_value();
}

void ServiceCore::ForgetLockSettings() { (void)cfg_.Keychain->Delete(kItemAskAtStart); }

void ServiceCore::LockSession() {
  StopBackground(kLockStopWait);
  std::vector<Runner> late;
  {
    std::lock_guard lock(mu_);
    late = DropSessionLocked();
    warmTried_ = true;  // no silent unlock until the program starts again
    syncActive_ = false;
    syncMarks_ = 0;
  }
  for (Runner& r : late) {
    if (r.task) r.task->Cancel();
  }
  // The server ends the session token; offline, the lock holds all the same.
  (void)cfg_.Client->Logout(base::Context::Background());
  usage_->Forget();
}

namespace routes {

Response Lock(ServiceCore& svc, const Unlocked&, const Request& r) {
  auto fields = decode(r);
  if (!fields) return fields.error();
  if (auto done = fields->Done(); !done) return BadRequest(done.error());
  svc.LockSession();
  return WriteStatus(200, base::Json{{"locked", true}});
}

Response LockSettings(ServiceCore& svc, const Unlocked&, const Request&) {
  return WriteStatus(200, base::Json{{"askAtStart", svc.AskPasswordAtStart()}});
}

Response SetLockSettings(ServiceCore& svc, const Unlocked&, const Request& r) {
  auto fields = decode(r);
  if (!fields) return fields.error();
  std::optional<bool> ask;
  if (auto done = fields->OptBool("AskAtStart", &ask).Done(); !done) {
    return BadRequest(done.error());
  }
  if (!ask) return WriteStatus(400, base::Json{{"error", "bad request: AskAtStart is required"}});
  base::Status saved = *ask ? svc.cfg_.Keychain->Set(kItemAskAtStart, base::AsBytes("1"))
                            : svc.cfg_.Keychain->Delete(kItemAskAtStart);
  if (!saved && *ask) return WriteErr(saved.error().Wrap("clientapi: save lock setting"));
  return WriteStatus(200, base::Json{{"askAtStart", *ask}});
}

Response InterfaceLanguage(ServiceCore& svc, const Unlocked&, const Request& r) {
  auto fields = decode(r);
  if (!fields) return fields.error();
  std::string locale;
  if (auto done = fields->Str("Locale", &locale).Done(); !done) return BadRequest(done.error());
  if (locale != "en" && locale != "ro") {
    return WriteStatus(400, base::Json{{"error", "bad request: Locale must be \"en\" or \"ro\""}});
  }
  if (svc.cfg_.OnInterfaceLanguage) svc.cfg_.OnInterfaceLanguage(locale);
  return WriteStatus(200, base::Json{{"locale", locale}});
}

}  // namespace routes

}  // namespace vellumark::clientapi
