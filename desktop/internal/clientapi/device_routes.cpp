// /devices, /removeDevice and /changePassword: the archive's devices as this device
// knows them, removing another one (the answer to a lost laptop), and changing the
// archive password while the archive is open.
//
// Removing a device tells the server first (the device is refused from then on: its
// sessions end, its logins and the records it signs are refused, its device wrap is
// deleted), then writes a "device_revoked" record so that every device stops trusting
// its signature. The server step can be repeated, so a failure of the record leaves the
// device listed and the user tries again. What the removed device already holds
// (decrypted mail, its copy of the archive key) stays with it.
//
// A password change proves the old password to the server, replaces the password wrap
// and the login secret, and ends every session of the archive; this device keeps the
// new session. The other devices find their kept login secret refused at their next
// sign-in and ask for the password once.
#include <algorithm>
#include <atomic>

#include "base/format.h"
#include "base/log.h"
#include "desktop/internal/boot/boot.h"
#include "desktop/internal/clientapi/core.h"
#include "desktop/internal/clientapi/routes.h"
#include "desktop/internal/clientapi/session.h"
#include "proto/record.h"

namespace vellumark::clientapi {
namespace {

const base::Context& background() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

Response lockedReply() { return WriteStatus(401, base::Json{{"error", "archive is locked"}}); }

base::Json okReply() { return base::Json{{"ok", true}}; }

constexpr auto kArchiveInfoTimeout = std::chrono::seconds(10);

}  // namespace

void ServiceCore::RememberDeviceForLogin() {
  if (auto id = cfg_.Keychain->Get(boot::kItemDeviceID)) {
    cfg_.Client->SetDeviceID(base::ToText(*id));
  }
}

// The server tells when the archive was registered; the first answer is kept, so the
// devices list asks at most until it knows. Unknown (0) while the server cannot be
// reached or does not say.
int64_t ServiceCore::ArchiveCreatedAt(const base::Context& ctx) {
  if (cfg_.DB == nullptr) return 0;
  if (auto kept = cfg_.DB->ArchiveCreatedAt(ctx); kept && *kept > 0) return *kept;
  if (cfg_.Client == nullptr) return 0;
  auto usage = cfg_.Client->GetUsage(ctx.WithTimeout(kArchiveInfoTimeout));
  if (!usage) {
    base::Logf("clientapi: archive creation date: %v", usage.error());
    return 0;
  }
  if (usage->ArchiveCreatedAt > 0) (void)cfg_.DB->SetArchiveCreatedAt(ctx, usage->ArchiveCreatedAt);
  return usage->ArchiveCreatedAt;
}

namespace routes {

Response Devices(ServiceCore& svc, const Unlocked& unlocked, const Request&) {
  statedb::DB* db = unlocked.DB;
  auto s = svc.session();
  std::string self = s ? s->deviceID : "";
  auto list = db->DeviceList(background());
  if (!list) return WriteErr(list.error());
  bool root = std::any_of(list->begin(), list->end(),
                          [](const statedb::DeviceInfo& d) { return d.AddedSeq == 0; });
  int64_t created = root ? svc.ArchiveCreatedAt(background()) : 0;
  base::OrderedJson out = base::OrderedJson::array();
  for (const auto& d : *list) {
    // A device trusted from the start was linked when the archive was created.
    int64_t linked = d.AddedSeq == 0 && d.LinkedAt == 0 ? created : d.LinkedAt;
    out.push_back({{"deviceId", d.DeviceID},
                   {"name", d.Name},
                   {"addedSeq", d.AddedSeq},
                   {"linkedAt", linked},
                   {"thisDevice", d.DeviceID == self}});
  }
  return WriteStatus(200, base::OrderedJson{{"devices", out}, {"thisDevice", self}});
}

Response RemoveDevice(ServiceCore& svc, const Unlocked& unlocked, const Request& r) {
  statedb::DB* db = unlocked.DB;
  auto fields = decode(r);
  if (!fields) return fields.error();
  std::string id;
  if (auto done = fields->Str("DeviceId", &id).Done(); !done) return BadRequest(done.error());
  if (!proto::IsValidDeviceID(id)) {
    return WriteStatus(400, base::Json{{"error", "bad request: DeviceId is not a device id"}});
  }
  const auto& s = unlocked.Session;
  if (id == s->deviceID) {
    return WriteStatus(400, base::Json{{"error", "this device cannot remove itself"}});
  }
  const base::Context& ctx = background();
  auto list = db->DeviceList(ctx);
  if (!list) return WriteErr(list.error());
  bool known = std::any_of(list->begin(), list->end(),
                           [&](const statedb::DeviceInfo& d) { return d.DeviceID == id; });
  if (!known) return WriteStatus(404, base::Json{{"error", "no such device"}});
  if (auto st = svc.cfg_.Client->RemoveDevice(ctx, id); !st) {
    return WriteErr(st.error().Wrap("clientapi: remove device on the server"));
  }
  auto seq = s->engine->RevokeDevice(ctx, id);
  if (!seq && base::Is(seq.error(), sync::ErrChainConflict)) {
    (void)s->engine->PullAndApply(ctx);
    seq = s->engine->RevokeDevice(ctx, id);
  }
  if (!seq) return WriteErr(seq.error().Wrap("clientapi: record device removal"));
  // The record reaches this device's tables through the log, like every device's.
  (void)s->engine->PullAndApply(ctx);
  return WriteStatus(200, okReply());
}

Response ChangePassword(ServiceCore& svc, const Unlocked&, const Request& r) {
  auto fields = decode(r);
  if (!fields) return fields.error();
  std::string old_password, password;
  if (auto done = fields->Str("OldPassword", &old_password).Str("Password", &password).Done();
      !done) {
    return BadRequest(done.error());
  }
  if (old_password.empty() || password.empty()) {
    return WriteStatus(400, base::Json{{"error", "bad request: both passwords are required"}});
  }
  auto s = svc.session();
  crypto::ADK adk;
  {
    std::lock_guard lock(svc.mu_);
    adk = svc.live_.adk;
  }
  base::WipeOnExit wipe_adk{&adk};
  if (!s || adk.empty()) return lockedReply();
  auto email = svc.cfg_.Keychain->Get(boot::kItemAccountEmail);
  if (!email) return WriteErr(email.error().Wrap("clientapi: read account e-mail"));
  const base::Context& ctx = background();

  auto salt = svc.cfg_.Client->FetchSalt(ctx, base::ToText(*email));
  if (!salt) return WriteErr(salt.error());
  auto salt_bytes = base::Base64Decode(salt->Salt);
  if (!salt_bytes) return WriteErr(base::Error::New("clientapi: the server's salt is not Base64"));
  crypto::KDFParams kdf = boot::CryptoKDF(salt->KDF);
  if (auto st = boot::CheckServerKDF(kdf); !st) return WriteErr(st.error());
  auto old_master = crypto::DeriveMasterKey(base::AsBytes(old_password), *salt_bytes, kdf);
  if (!old_master) return WriteErr(old_master.error());
  auto old_secret = crypto::DeriveAuthSecret(*old_master);
  base::Wipe(*old_master);
  if (!old_secret) return WriteErr(old_secret.error());
  base::WipeOnExit wipe_old{&*old_secret};

  auto new_salt = crypto::NewArchiveSalt();
  if (!new_salt) return WriteErr(new_salt.error());
  auto master =
      crypto::DeriveMasterKey(base::AsBytes(password), *new_salt, crypto::kDefaultKDFParams);
  if (!master) return WriteErr(master.error());
  auto wrap = crypto::WrapADK(adk, *master, crypto::kFactorPassword);
  auto secret = crypto::DeriveAuthSecret(*master);
  base::Wipe(*master);
  if (!wrap) return WriteErr(wrap.error());
  if (!secret) return WriteErr(secret.error());
  base::WipeOnExit wipe_new{&*secret};

  proto::ChangeCredentialsRequest req;
  req.OldAuthSecret = base::Base64Encode(*old_secret);
  req.Salt = base::Base64Encode(*new_salt);
  req.KDF = boot::ProtoKDF(crypto::kDefaultKDFParams);
  req.AuthSecret = base::Base64Encode(*secret);
  req.Wraps = boot::ProtoWraps({*wrap});
  req.DeviceID = s->deviceID;
  // The change ends every session, this one too, until its reply brings the new one:
  // requests refused meanwhile are no sign that the session ended elsewhere.
  ++svc.credentialChanges_;
  struct ChangeDone {
    std::atomic<int>& n;
    ~ChangeDone() { --n; }
  } change_done{svc.credentialChanges_};
  if (auto st = svc.cfg_.Client->ChangeCredentials(ctx, req); !st) {
    if (cloudapi::ErrorCode(st.error()) == "wrong_password") {
      return WriteStatus(403, base::Json{{"error", "the current password is not correct"},
                                         {"code", "wrong_password"}});
    }
    return WriteErr(st.error());
  }
  // The next start signs in with the new secret; a failed write means it asks for the
  // password instead.
  if (auto st = svc.cfg_.Keychain->Set(boot::kItemAuthSecret, *secret); !st) {
    base::Logf("clientapi: change password: secret store: %v", st.error());
  }
  svc.usage_->Forget();
  return WriteStatus(200, okReply());
}

}  // namespace routes

}  // namespace vellumark::clientapi
