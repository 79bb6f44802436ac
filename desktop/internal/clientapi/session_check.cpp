// A server session that ends while this device is unlocked: the password was changed on
// another device (every other session ends), this device was removed from the archive
// (its sessions end), or the session simply expired.
//
// The cloud client tells the service of every request the server answered 401. The
// first one starts a check: a new login with the secret this device keeps. When that
// login is accepted the session goes on with the new token. When the server refuses it
// (the secret no longer matches: the password changed) or refuses the device (removed),
// the session is locked at once and /status tells why, so the interface asks for the
// new password or says that this device was removed, instead of runners failing quietly
// until the next start. Any other failure (the server unreachable) changes nothing; the
// next refused request checks again.
#include <cstring>
#include <string>

#include "base/bytes.h"
#include "base/log.h"
#include "desktop/internal/boot/boot.h"
#include "desktop/internal/clientapi/core.h"

namespace vellumark::clientapi {
namespace {

constexpr auto kCheckTimeout = std::chrono::seconds(30);

const base::Context& background() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

}  // namespace

void ServiceCore::WatchSessionRefusals() {
  {
    std::lock_guard lock(refusals_->mu);
    refusals_->core = this;
  }
  if (cfg_.Client == nullptr) return;  // a service that never talks to a server (tests)
  std::shared_ptr<RefusalSink> sink = refusals_;
  cfg_.Client->SetSessionRefusedFunc([sink](const std::string& token) {
    std::lock_guard lock(sink->mu);
    if (sink->core != nullptr) sink->core->OnSessionRefused(token);
  });
}

void ServiceCore::StopWatchingSessionRefusals() {
  {
    std::lock_guard lock(refusals_->mu);
    refusals_->core = nullptr;
  }
  std::lock_guard lock(checkMu_);
  if (checkTask_) checkTask_->Cancel();
}

// Runs on the thread of the refused request, which may hold mu_: only checkMu_ here.
void ServiceCore::OnSessionRefused(const std::string& token) {
  std::lock_guard lock(checkMu_);
  if (checking_) return;
  checking_ = true;
  checkTask_ = StartTask([this, token](const base::Context& ctx) {
    CheckEndedSession(ctx.WithTimeout(kCheckTimeout), token);
    std::lock_guard done(checkMu_);
    checking_ = false;
  });
}

void ServiceCore::CheckEndedSession(const base::Context& ctx, const std::string& token) {
  {
    std::lock_guard lock(mu_);
    if (!live_.unlocked) return;
  }
  // A newer login (another check, an unlock) replaced the refused token already, or this
  // device is changing the password (which ends its own session until the reply).
  if (cfg_.Client->SessionToken() != token || credentialChanges_ > 0) return;
  keychain::Store& ks = *cfg_.Keychain;
  auto email = ks.Get(boot::kItemAccountEmail);
  auto secret = ks.Get(boot::kItemAuthSecret);
  std::string reason;
  if (!email || !secret) {
    reason = kSessionPasswordChanged;  // nothing to sign in with: ask for the password
  } else {
    base::WipeOnExit wipe{&*secret};
    std::string encoded = base::Base64Encode(*secret);
    auto login = cfg_.Client->Login(ctx, base::ToText(*email), encoded);
    explicit_bzero(encoded.data(), encoded.size());
    if (login) {
      if (std::string t = cfg_.Client->SessionToken(); !t.empty()) {
        (void)ks.Set(boot::kItemSessionToken, base::AsBytes(t));
        explicit_bzero(t.data(), t.size());
      }
      base::Logf("clientapi: the server ended the session; signed in again");
      return;
    }
    if (cfg_.Client->SessionToken() != token || credentialChanges_ > 0) return;
    reason = SessionEndedBy(login.error());
    if (reason.empty()) {
      base::Logf("clientapi: the server ended the session; signing in again failed: %v",
                 login.error());
      return;
    }
  }
  base::Logf("clientapi: the server ended the session (%s); locked", reason);
  LockSession();
  // The kept secret no longer signs in; the next start asks for the password.
  (void)ks.Delete(boot::kItemSessionToken);
  NoteSessionEnded(reason);
}

std::string ServiceCore::SessionEndedBy(const base::Error& login_error) {
  if (cloudapi::ErrorCode(login_error) == "device_revoked") return kSessionDeviceRemoved;
  const cloudapi::APIError* api = base::As<cloudapi::APIError>(login_error);
  if (api != nullptr && api->Status == 401) return kSessionPasswordChanged;
  return "";
}

void ServiceCore::NoteSessionEnded(const std::string& reason) {
  {
    std::lock_guard lock(mu_);
    sessionEnded_ = reason;
    sessionEndedRead_ = true;
    sessionEndedKept_ = true;
  }
  if (cfg_.DB == nullptr) return;
  if (auto st = cfg_.DB->SetSessionEnded(background(), reason); !st) {
    base::Logf("clientapi: keep why the session ended: %v", st.error());
  }
}

std::string ServiceCore::SessionEndedReason(const base::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (sessionEndedRead_ || cfg_.DB == nullptr) return sessionEnded_;
  }
  auto kept = cfg_.DB->SessionEnded(ctx);
  std::lock_guard lock(mu_);
  if (!sessionEndedRead_) {
    sessionEndedRead_ = true;
    // Only the reasons this program writes are told.
    if (kept && (*kept == kSessionDeviceRemoved || *kept == kSessionPasswordChanged)) {
      sessionEnded_ = *kept;
      sessionEndedKept_ = true;
    }
  }
  return sessionEnded_;
}

}  // namespace vellumark::clientapi
