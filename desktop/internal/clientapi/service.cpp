#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstring>
#include <thread>
#include <utility>

#include <unistd.h>

#include "base/format.h"
#include "base/log.h"
#include "desktop/internal/boot/boot.h"
#include "desktop/internal/clientapi/bin.h"
#include "desktop/internal/clientapi/cloud.h"
#include "desktop/internal/clientapi/core.h"
#include "desktop/internal/clientapi/favicon.h"
#include "desktop/internal/clientapi/request.h"
#include "desktop/internal/clientapi/routes.h"
#include "desktop/internal/clientapi/session.h"
#include "desktop/internal/imapclient/discover.h"
#include "desktop/internal/sync/adapters.h"
#include "desktop/internal/sync/engine.h"

namespace vellumark::clientapi {

using namespace std::chrono_literals;

namespace {

// How long /reset and Shutdown wait for each background task.
constexpr auto kStopWait = 5s;
// A join attempt stops at its next step once cancelled; only a secret-store or
// database call in progress can hold it, and its own deadline bounds it anyway.
constexpr auto kJoinStopWait = std::chrono::hours(1);
// Period of the event syncer's fallback pull.
constexpr auto kEventSyncInterval = 900s;

const base::Context& background() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

Response lockedReply() { return WriteStatus(401, base::Json{{"error", "archive is locked"}}); }

base::Json okReply() { return base::Json{{"ok", true}}; }

}  // namespace

void TaskCount::Add() {
  std::lock_guard lock(mu_);
  ++live_;
}

void TaskCount::Done() {
  std::lock_guard lock(mu_);
  if (--live_ == 0) idle_.notify_all();
}

int TaskCount::Live() const {
  std::lock_guard lock(mu_);
  return live_;
}

void TaskCount::WaitIdle() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return live_ == 0; });
}

ServiceCore::ServiceCore(ServiceConfig config) : cfg_(std::move(config)) {
  RegisterRoutes();
  WatchSessionRefusals();
}

// Background tasks use this object: wait for them however long they take to stop.
ServiceCore::~ServiceCore() {
  StopWatchingSessionRefusals();
  StopBackground(std::chrono::hours(1));
  base::Wipe(live_.adk);
  if (recoverPending_) base::Wipe(recoverPending_->adk);
  // A task that outlived an earlier bounded wait still uses this object.
  liveTasks_->WaitIdle();
}

sync::Task ServiceCore::StartTask(std::function<void(const base::Context&)> fn) {
  // The task holds the count, so that the count outlives its last Done().
  std::shared_ptr<TaskCount> live = liveTasks_;
  live->Add();
  return sync::Task::Start([live, fn = std::move(fn)](const base::Context& ctx) mutable {
    fn(ctx);
    fn = nullptr;  // release what the task holds before it counts as ended
    live->Done();
  });
}

// --- Service ----------------------------------------------------------------------------

Service::Service(ServiceConfig config) : core_(std::make_unique<ServiceCore>(std::move(config))) {}

std::shared_ptr<Service> Service::New(ServiceConfig config) {
  if (!config.Detector) {
    config.Detector =
        locale::Detector::New({config.Tenant.IPEchoURL, config.Tenant.CountryLookupURL});
  }
  if (!config.Opener) config.Opener = OpenWithOS;
  return std::shared_ptr<Service>(new Service(std::move(config)));
}

Service::~Service() = default;

clientapi::Handler Service::Handler() {
  std::shared_ptr<Service> self = shared_from_this();
  return [self](const Request& req) { return self->core_->Serve(req); };
}

void Service::SetUpdateStatusFunc(UpdateStatusFunc fn) {
  core_->SetUpdateStatusFunc(std::move(fn));
}
void Service::OnSyncProgress(const SyncProgress& p) { core_->OnSyncProgress(p); }
void Service::SetSyncActive(bool active) { core_->SetSyncActive(active); }
void Service::Shutdown() { core_->Shutdown(); }
int Service::LiveTasks() const { return core_->LiveTasks(); }
std::shared_ptr<sync::Engine> Service::engine() const { return core_->engine(); }
statedb::DB* Service::UnlockedDB(Response* locked) { return core_->UnlockedDB(locked); }
base::Status Service::SweepRetention(const base::Context& ctx) {
  return core_->SweepRetention(ctx);
}
base::Status Service::ScheduledSync(const base::Context& ctx) { return core_->ScheduledSync(ctx); }
base::Status Service::SweepProviderPurge(const base::Context& ctx) {
  return core_->SweepProviderPurge(ctx);
}

// --- ServiceCore -------------------------------------------------------------------------

void ServiceCore::SetUpdateStatusFunc(UpdateStatusFunc fn) {
  std::lock_guard lock(mu_);
  updateStatusFn_ = std::move(fn);
}

void ServiceCore::OnSyncProgress(const SyncProgress& p) {
  std::lock_guard lock(mu_);
  syncActive_ = true;
  syncAccountUUID_ = p.AccountUUID;
  syncFolder_ = p.Folder;
  syncArchived_ = p.Archived;
  syncTotal_ = p.Total;
  syncPhase_ = p.Phase;
}

void ServiceCore::SetSyncPhase(const std::string& phase) {
  std::lock_guard lock(mu_);
  syncPhase_ = phase;
}

// Raised by each long work and lowered as each ends: one that ends while another runs
// leaves the flag up. A new work starts without the figures of the last one.
void ServiceCore::SetSyncActive(bool active) {
  std::lock_guard lock(mu_);
  if (active) {
    if (syncMarks_++ == 0) {
      syncAccountUUID_.clear();
      syncFolder_.clear();
      syncArchived_ = 0;
      syncTotal_ = 0;
      syncPhase_.clear();
    }
  } else if (syncMarks_ > 0) {
    --syncMarks_;
  }
  syncActive_ = syncMarks_ > 0;
}

std::shared_ptr<sync::Engine> ServiceCore::engine() const {
  std::shared_ptr<Session> s = session();
  if (!s) return nullptr;
  return std::shared_ptr<sync::Engine>(s, s->engine.get());
}

std::shared_ptr<Session> ServiceCore::session() const {
  std::lock_guard lock(mu_);
  return live_.session;
}

statedb::DB* ServiceCore::UnlockedDB(Response* locked) {
  std::lock_guard lock(mu_);
  if (!live_.unlocked || cfg_.DB == nullptr) {
    *locked = lockedReply();
    return nullptr;
  }
  return cfg_.DB;
}

void ServiceCore::SetArchiveID(const std::string& id) {
  if (id.empty()) return;
  std::lock_guard lock(mu_);
  archiveID_ = id;
}

// --- /status ----------------------------------------------------------------------------

namespace routes {

Response Status(ServiceCore& svc, const Unlocked&, const Request&) {
  const base::Context& ctx = background();
  bool unlocked = svc.TryWarmUnlock(ctx);
  std::string state = "unlocked";
  if (!unlocked) state = svc.cfg_.Keychain->Get(boot::kItemDeviceID) ? "locked" : "onboarding";

  std::string archive_id, ended;
  bool forget_ended = false;
  {
    std::lock_guard lock(svc.mu_);
    archive_id = svc.archiveID_;
    // Told until the archive is open again, also after a restart.
    if (unlocked) {
      forget_ended = svc.sessionEndedKept_ || !svc.sessionEndedRead_;
      svc.sessionEnded_.clear();
      svc.sessionEndedKept_ = false;
      svc.sessionEndedRead_ = true;
    }
    ended = svc.sessionEnded_;
  }
  if (forget_ended) (void)svc.cfg_.DB->SetSessionEnded(ctx, "");
  if (!unlocked) ended = svc.SessionEndedReason(ctx);
  base::Json reply = {
      {"state", state},
      {"archiveId", archive_id},
      {"quota", {{"storedBytes", 0}, {"quotaBytes", 0}}},
      {"email", ""},
      {"serverUrl", svc.cfg_.ServerURL},
      {"dev", svc.cfg_.Dev},
      {"brand",
       {{"product", svc.cfg_.Tenant.ProductName},
        {"name", svc.cfg_.Tenant.BrandName},
        {"support", svc.cfg_.Tenant.SupportURL}}},
  };

  if (!ended.empty()) reply["sessionEnded"] = ended;

  UpdateStatusFunc update_fn;
  {
    std::lock_guard lock(svc.mu_);
    update_fn = svc.updateStatusFn_;
  }
  std::string update = "idle", update_version, update_error;
  if (update_fn) std::tie(update, update_version, update_error) = update_fn();
  reply["update"] = update;
  reply["updateVersion"] = update_version;
  reply["updateError"] = update_error;
  reply["version"] = svc.cfg_.Version;

  std::string account;
  base::Json sync;
  {
    std::lock_guard lock(svc.mu_);
    sync = {{"active", svc.syncActive_},
            {"folder", svc.syncFolder_},
            {"archived", svc.syncArchived_},
            {"total", svc.syncTotal_},
            {"accountUuid", svc.syncAccountUUID_}};
    if (!svc.syncPhase_.empty()) sync["phase"] = svc.syncPhase_;
    if (svc.lastRunAtMs_ > 0) {
      sync["lastRunAt"] = svc.lastRunAtMs_;
      sync["lastRunArchived"] = svc.lastRunArchived_;
    }
    // How the last archiving run ended and when the next one is, for the sync line.
    if (!svc.lastError_.empty()) {
      sync["lastError"] = svc.lastError_;
      sync["lastErrorKind"] = svc.lastErrorKind_;
    }
    if (svc.lastErrorAtMs_ > 0) sync["lastErrorAt"] = svc.lastErrorAtMs_;
    if (svc.nextAttemptAtMs_ > 0) sync["nextAttemptAt"] = svc.nextAttemptAtMs_;
    account = svc.syncAccountUUID_;
  }
  if (unlocked) {
    int64_t saved = 0;
    if (!account.empty()) {
      if (auto n = svc.cfg_.DB->MessageCountForAccount(ctx, account)) saved = *n;
    } else if (auto counts = svc.cfg_.DB->MessageCountsByFolder(ctx)) {
      for (const auto& [folder, n] : counts->Total) saved += n;
    }
    sync["saved"] = saved;
    if (auto s = svc.session(); s && s->app) {
      if (auto waiting = s->app->SignInNeeded(); !waiting.empty()) {
        sync["signInNeeded"] = base::Json(std::vector<std::string>(waiting.begin(), waiting.end()));
      }
    }
    sync["gaps"] = svc.GapsJSON(ctx);
    // The server sent records (or a log end) that failed verification: nothing after the
    // last good record applies until a pull verifies again. Shown to the user.
    if (auto eng = svc.engine()) {
      if (std::string failed = eng->VerificationFailure(); !failed.empty()) {
        sync["verificationError"] = failed;
      }
    }
  }
  reply["sync"] = sync;
  reply["transfer"] = svc.transfer_.JSON();
  {
    std::shared_ptr<Session> s = svc.session();
    app::TextIndexState t;
    if (unlocked && s && s->app) t = s->app->TextIndexing();
    reply["textIndex"] = {{"active", t.Active}, {"indexed", t.Indexed}, {"total", t.Total}};
  }

  if (auto email = svc.cfg_.Keychain->Get(boot::kItemAccountEmail)) {
    reply["email"] = base::ToText(*email);
  }
  if (unlocked) {
    auto cursor = svc.cfg_.DB->Cursor(ctx);
    int64_t rev = cursor ? static_cast<int64_t>(cursor->Seq) : -1;
    auto usage = svc.usage_->Get(rev, std::chrono::steady_clock::now(),
                                 [&] { return svc.cfg_.Client->GetUsage(ctx); });
    if (usage) {
      reply["quota"] = {{"storedBytes", usage->StoredBytes}, {"quotaBytes", usage->QuotaBytes}};
    }
    if (cursor) reply["rev"] = cursor->Seq;
  }
  return WriteStatus(200, reply);
}

Response DetectLocale(ServiceCore& svc, const Unlocked&, const Request&) {
  std::string locale = svc.cfg_.Detector->Detect(background());
  return WriteStatus(200, base::Json{{"locale", locale}});
}

Response DetectProvider(ServiceCore&, const Unlocked&, const Request& r) {
  auto fields = decode(r);
  if (!fields) return fields.error();
  std::string email;
  if (auto done = fields->Str("Email", &email).Done(); !done) return BadRequest(done.error());
  if (auto bad = Check().Text("Email", email, kMaxEmailBytes).Failed()) return *bad;
  return WriteStatus(200, imapclient::DetectProviderReply(email));
}

}  // namespace routes

std::shared_ptr<const ServiceCore::IconSet> ServiceCore::Icons() {
  std::lock_guard lock(iconsMu_);
  const auto now = std::chrono::steady_clock::now();
  // Refreshed daily; after a failed fetch, tried again after a few minutes.
  const auto wait = icons_ ? std::chrono::steady_clock::duration(std::chrono::hours(24))
                           : std::chrono::steady_clock::duration(std::chrono::minutes(5));
  if (iconsTried_ && now - iconsAt_ < wait) return icons_;
  iconsTried_ = true;
  iconsAt_ = now;
  if (auto set = cfg_.Client->FaviconSet(background())) {
    icons_ = std::make_shared<const IconSet>(std::move(*set));
  } else {
    base::Logf("clientapi: icon set: %v", set.error());
  }
  return icons_;
}

namespace routes {

Response Favicon(ServiceCore& svc, const Unlocked&, const Request& r) {
  std::string domain = r.QueryValue("domain");
  if (domain.empty()) return WriteText(400, "domain required");
  // The domain is looked up on this device in the server's whole icon set, never sent:
  // the server would learn every correspondent's domain. A subdomain without an icon of
  // its own takes its parent's (mail.example.com -> example.com).
  for (char& c : domain) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  while (!domain.empty() && domain.back() == '.') domain.pop_back();
  std::optional<cloudapi::FaviconResult> icon;
  if (auto set = svc.Icons()) {
    for (std::string_view d = domain; d.find('.') != std::string_view::npos;
         d.remove_prefix(d.find('.') + 1)) {
      if (auto it = set->find(std::string(d)); it != set->end()) {
        icon = it->second;
        break;
      }
    }
  }
  // Only an image is passed on; anything else counts as no icon.
  std::optional<std::string> type;
  if (icon) type = FaviconContentType(icon->ContentType);
  if (!type) {
    Response out;
    out.status = 404;
    return out;
  }
  Response out;
  out.status = 200;
  out.SetHeader("Content-Type", *type);
  out.SetHeader("X-Content-Type-Options", "nosniff");
  out.SetHeader("Content-Security-Policy", std::string(kFaviconCSP));
  out.SetHeader("Cache-Control", "public, max-age=2592000");
  out.body = base::ToText(icon->Data);
  return out;
}

}  // namespace routes

// --- Session lifecycle ------------------------------------------------------------------

namespace routes {

Response Onboard(ServiceCore& svc, const Unlocked&, const Request& r) {
  auto fields = decode(r);
  if (!fields) return fields.error();
  std::string email, password;
  if (auto done = fields->Str("Email", &email).Str("Password", &password).Done(); !done) {
    return BadRequest(done.error());
  }
  if (auto bad =
          Check().Email("Email", email).Required("Password", password, kMaxSecretBytes).Failed()) {
    return *bad;
  }
  const base::Context& ctx = background();
  auto p = boot::Provision(password);
  if (!p) return WriteErr(p.error());
  base::WipeOnExit wipe{&p->ADK, &p->SigningPriv, &p->DeviceKEK, &p->AuthSecret};

  proto::RegisterRequest req;
  req.Username = email;
  req.Salt = base::Base64Encode(p->Salt);
  req.KDF = boot::ProtoKDF(p->KDFParams);
  req.AuthSecret = base::Base64Encode(p->AuthSecret);
  req.Wraps = boot::ProtoWraps(p->Wraps);
  req.PhraseVerifier = base::Base64Encode(p->PhraseVerifier);
  auto reg = svc.cfg_.Client->Register(ctx, req);
  if (!reg) return WriteErr(reg.error());
  svc.SetArchiveID(reg->ArchiveID);

  // Without a secret store (no keyring running) the archive is made all the same, but
  // this device cannot keep it: the reply says so, for the interface to tell the user.
  keychain::Store& ks = *svc.cfg_.Keychain;
  bool remembered = true;
  for (base::Status st : {ks.Set(boot::DeviceKEKItem(p->DeviceID), p->DeviceKEK),
                          ks.Set(boot::DeviceSigningItem(p->DeviceID), p->SigningPriv),
                          ks.Set(boot::kItemDeviceID, base::AsBytes(p->DeviceID)),
                          ks.Set(boot::kItemAccountEmail, base::AsBytes(email)),
                          ks.Set(boot::kItemAuthSecret, p->AuthSecret)}) {
    if (!st) {
      if (remembered) base::Logf("clientapi: onboard: secret store: %v", st.error());
      remembered = false;
    }
  }

  // A new archive starts on an empty database, whatever an earlier archive left there.
  if (auto bound = svc.cfg_.DB->BindArchive(ctx, reg->ArchiveID, /*fresh=*/true); !bound) {
    return WriteErr(bound.error());
  }
  if (auto seeded = svc.cfg_.DB->SeedRootDevice(ctx, p->DeviceID, p->SigningPub, "this device");
      !seeded) {
    return WriteErr(seeded.error());
  }
  if (auto built = svc.BuildSession(ctx, p->DeviceID, p->SigningPriv, p->ADK); !built) {
    return WriteErr(built.error());
  }
  std::string phrase = std::move(p->Phrase);
  return WriteStatus(200, base::Json{{"recoveryPhrase", phrase}, {"remembered", remembered}});
}

Response Unlock(ServiceCore& svc, const Unlocked&, const Request& r) {
  auto fields = decode(r);
  if (!fields) return fields.error();
  std::string email, password;
  if (auto done = fields->Str("Email", &email).Str("Password", &password).Done(); !done) {
    return BadRequest(done.error());
  }
  if (auto bad =
          Check().Email("Email", email).Required("Password", password, kMaxSecretBytes).Failed()) {
    return *bad;
  }
  const base::Context& ctx = background();
  svc.RememberDeviceForLogin();
  CloudBoot cloud(svc.cfg_.Client);
  auto u = boot::Unlock(ctx, cloud, email, password);
  if (!u) {
    if (cloudapi::ErrorCode(u.error()) == "device_revoked") {
      svc.NoteSessionEnded(kSessionDeviceRemoved);
      return WriteStatus(403, base::Json{{"error", "this device was removed from the archive"},
                                         {"code", "device_revoked"}});
    }
    return WriteErr(u.error());
  }
  base::WipeOnExit wipe{&u->ADK, &u->AuthSecret};
  (void)svc.cfg_.Keychain->Set(boot::kItemAccountEmail, base::AsBytes(email));
  (void)svc.cfg_.Keychain->Set(boot::kItemAuthSecret, u->AuthSecret);
  svc.SetArchiveID(u->ArchiveID);
  return svc.ContinueUnlock(ctx, email, u->ADK);
}

}  // namespace routes

// The common end of /unlock and /resetPassword once the ADK is known: a device of the
// archive opens its session; a new installation starts a device join instead.
Response ServiceCore::ContinueUnlock(const base::Context& ctx, const std::string& email,
                                     const crypto::ADK& adk) {
  auto id = cfg_.Keychain->Get(boot::kItemDeviceID);
  if (!id) {
    StartJoin(email, adk);
    return WriteStatus(200, base::Json{{"ok", true}, {"pending", true}});
  }
  std::string device_id = base::ToText(*id);
  auto priv = cfg_.Keychain->Get(boot::DeviceSigningItem(device_id));
  if (!priv) return WriteErr(priv.error());
  base::WipeOnExit wipe{&*priv};
  auto built = BuildSession(ctx, device_id, *priv, adk);
  if (!built) return WriteErr(built.error());
  if (auto s = session()) (void)s->engine->PullAndApply(ctx);
  return WriteStatus(200, base::Json{{"ok", true}, {"pending", false}});
}

std::optional<boot::WarmUnlocked> ServiceCore::ResumeSession(const base::Context& ctx,
                                                             CloudBoot& cloud,
                                                             const std::string& device_id) {
  keychain::Store& ks = *cfg_.Keychain;
  auto token = ks.Get(boot::kItemSessionToken);
  if (!token || token->empty()) return std::nullopt;
  auto archive = cfg_.DB->ArchiveID(ctx);
  if (!archive || archive->empty()) return std::nullopt;
  cfg_.Client->SetSessionToken(base::ToText(*token));
  base::Wipe(*token);
  auto adk = boot::UnlockFromKeychain(ctx, cloud, ks, device_id);
  if (!adk) {
    // Expired or ended: a login replaces it.
    cfg_.Client->SetSessionToken("");
    return std::nullopt;
  }
  boot::WarmUnlocked out;
  out.ADK = std::move(*adk);
  out.ArchiveID = *archive;
  return out;
}

bool ServiceCore::TryWarmUnlock(const base::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (live_.unlocked) return true;
    if (warmTried_) return false;
    warmTried_ = true;
  }
  if (AskPasswordAtStart()) return false;
  keychain::Store& ks = *cfg_.Keychain;
  auto id = ks.Get(boot::kItemDeviceID);
  auto email = ks.Get(boot::kItemAccountEmail);
  auto secret = ks.Get(boot::kItemAuthSecret);
  if (!id || !email || !secret) return false;
  std::string device_id = base::ToText(*id);
  cfg_.Client->SetDeviceID(device_id);
  CloudBoot cloud(cfg_.Client);
  base::WipeOnExit wipe_secret{&*secret};
  // The session of the last unlock first: a quick restart needs no new login.
  std::optional<boot::WarmUnlocked> warm = ResumeSession(ctx, cloud, device_id);
  if (!warm) {
    auto logged_in = boot::WarmUnlock(ctx, cloud, ks, base::ToText(*email), *secret, device_id);
    if (!logged_in) {
      // Removed, or the password changed, while this device was not running.
      if (std::string why = SessionEndedBy(logged_in.error()); !why.empty()) {
        NoteSessionEnded(why);
      }
      return false;
    }
    warm = std::move(*logged_in);
  }
  base::WipeOnExit wipe_adk{&warm->ADK};
  auto priv = ks.Get(boot::DeviceSigningItem(device_id));
  if (!priv) return false;
  base::WipeOnExit wipe_priv{&*priv};
  SetArchiveID(warm->ArchiveID);
  auto built = BuildSession(ctx, device_id, *priv, warm->ADK);
  if (!built) return false;
  if (auto s = session()) (void)s->engine->PullAndApply(ctx);
  return true;
}

namespace routes {

Response RecoverWithPhrase(ServiceCore& svc, const Unlocked&, const Request& r) {
  auto fields = decode(r);
  if (!fields) return fields.error();
  std::string email, phrase;
  if (auto done = fields->Str("Email", &email).Str("Phrase", &phrase).Done(); !done) {
    return BadRequest(done.error());
  }
  if (auto bad =
          Check().Email("Email", email).Required("Phrase", phrase, kMaxPhraseBytes).Failed()) {
    return *bad;
  }
  CloudBoot cloud(svc.cfg_.Client);
  auto rec = boot::RecoverWithPhrase(background(), cloud, email, phrase);
  if (!rec) return WriteErr(rec.error());
  base::WipeOnExit wipe{&rec->ADK};
  {
    std::lock_guard lock(svc.mu_);
    svc.recoverPending_ = ServiceCore::PendingRecovery{
        std::move(rec->ADK), std::move(rec->RecoveryToken), email, std::move(rec->PhraseVerifier)};
  }
  return WriteStatus(200, okReply());
}

Response ResetPassword(ServiceCore& svc, const Unlocked&, const Request& r) {
  auto fields = decode(r);
  if (!fields) return fields.error();
  std::string password;
  if (auto done = fields->Str("Password", &password).Done(); !done) {
    return BadRequest(done.error());
  }
  if (auto bad = Check().Required("Password", password, kMaxSecretBytes).Failed()) return *bad;
  std::optional<ServiceCore::PendingRecovery> pending;
  {
    std::lock_guard lock(svc.mu_);
    pending = svc.recoverPending_;
  }
  if (!pending) return WriteStatus(400, base::Json{{"error", "no recovery in progress"}});
  base::WipeOnExit wipe{&pending->adk};

  const base::Context& ctx = background();
  CloudBoot cloud(svc.cfg_.Client);
  auto secret =
      boot::ResetPassword(ctx, cloud, pending->token, password, pending->adk, pending->verifier);
  if (!secret) return WriteErr(secret.error());
  base::WipeOnExit wipe_secret{&*secret};
  svc.RememberDeviceForLogin();
  auto login = svc.cfg_.Client->Login(ctx, pending->email, base::Base64Encode(*secret));
  if (!login) return WriteErr(login.error());
  (void)svc.cfg_.Keychain->Set(boot::kItemAccountEmail, base::AsBytes(pending->email));
  (void)svc.cfg_.Keychain->Set(boot::kItemAuthSecret, *secret);
  svc.SetArchiveID(login->ArchiveID);
  {
    std::lock_guard lock(svc.mu_);
    svc.recoverPending_.reset();
  }
  return svc.ContinueUnlock(ctx, pending->email, pending->adk);
}

}  // namespace routes

namespace {

// The largest file the archive's entitlement allows; 0 (no limit) when the document
// cannot be fetched or read.
int64_t entitlementMaxFile(const base::Context& ctx, cloudapi::Client& client) {
  // The payload is JSON inside Base64. A missing field, or one that is not an integer, ends in 0
  // like a failed request, so an unreadable document does not block files.
  auto env = client.GetEntitlement(ctx);
  if (!env) return 0;
  auto payload = base::Base64Decode(env->Payload);
  if (!payload) return 0;
  auto doc = base::ParseJSON(base::AsText(*payload));
  if (!doc || !doc->is_object()) return 0;
  auto it = doc->find("max_file_bytes");
  if (it == doc->end() || !it->is_number_integer()) return 0;
  return it->get<int64_t>();
}

}  // namespace

base::Status ServiceCore::BuildSession(const base::Context& ctx, const std::string& device_id,
                                       base::ByteView signing_priv, const crypto::ADK& adk,
                                       bool defer_tasks) {
  // A cancelled caller (a join attempt stopped by /reset) must not open a session.
  VL_TRY(ctx.Err());
  cfg_.Client->SetDeviceID(device_id);
  std::lock_guard lock(mu_);
  // The database must hold this archive: rows and a cursor of another one would be
  // shown as this archive's and hide its records.
  if (!archiveID_.empty()) {
    auto bound = cfg_.DB->BindArchive(ctx, archiveID_);
    if (!bound)
      return base::Fail(base::Errorf("clientapi: open state database: %w", bound.error()));
    if (*bound) live_.session.reset();
  }
  // One engine per device and database: a second unlock of an open session keeps it.
  if (!live_.session || live_.session->deviceID != device_id) {
    auto s = std::make_shared<Session>();
    s->backend = std::make_unique<sync::ClientBackend>(cfg_.Client);
    s->stores = std::make_unique<sync::DBStores>(cfg_.DB);
    s->deviceID = device_id;
    sync::EngineConfig ec;
    ec.ADK = adk;
    ec.DevicePriv = base::Bytes(signing_priv.begin(), signing_priv.end());
    ec.DeviceID = device_id;
    ec.Server = s->backend.get();
    ec.Messages = s->stores.get();
    ec.Chain = s->stores.get();
    ec.State = s->stores.get();
    ec.Devices = s->stores.get();
    s->engine = VL_TRYF(sync::Engine::New(std::move(ec)), "clientapi: create engine: %w");
    app::Config ac;
    ac.ADK = adk;
    ac.DeviceID = device_id;
    ac.Engine = s->engine.get();
    ac.Store = cfg_.DB;
    ac.Connect = cfg_.IMAPConnect ? cfg_.IMAPConnect : app::IMAPConnector();
    ac.OAuthProviders = OAuthProviders();
    ac.TokenConnect = cfg_.TokenConnect ? cfg_.TokenConnect : app::IMAPTokenConnector();
    ac.OAuthEndpoints = cfg_.OAuthEndpoints;
    ac.Detect = cfg_.IMAPDetect ? cfg_.IMAPDetect : app::IMAPAutoDetect();
    ac.Progress = [this](const app::SyncProgress& p) { OnSyncProgress(p); };
    s->fetcher = std::make_unique<ClientFetcher>(cfg_.Client);
    ac.Objects = s->fetcher.get();
    s->remover = std::make_unique<ClientRemover>(cfg_.Client);
    ac.Remover = s->remover.get();
    ac.Server = s->backend.get();
    s->app = VL_TRYF(app::App::New(std::move(ac)), "clientapi: create app: %w");
    live_.session = std::move(s);
  }
  live_.adk = adk;
  live_.maxFileBytes = entitlementMaxFile(ctx, *cfg_.Client);
  VL_TRY(BuildFileSpaceLocked());
  live_.unlocked = true;
  if (!defer_tasks) StartSessionTasksLocked();
  if (std::string token = cfg_.Client->SessionToken(); !token.empty()) {
    (void)cfg_.Keychain->Set(boot::kItemSessionToken, base::AsBytes(token));
    explicit_bzero(token.data(), token.size());
  }
  return base::Ok();
}

void ServiceCore::StartSessionTasks() {
  std::lock_guard lock(mu_);
  if (live_.unlocked && live_.session) StartSessionTasksLocked();
}

// Runs with mu_ held.
void ServiceCore::StartSessionTasksLocked() {
  // Runners in their order: the archiving scheduler, the event syncer, the retention
  // sweeper and the provider-purge sweeper.
  StartSyncScheduler();
  StartEventSyncer();
  StartRetentionSweeper();
  StartProviderPurgeSweeper();
  StartApproverLink();
}

// Runs with mu_ held.
void ServiceCore::StartEventSyncer() {
  if (live_.syncer.handle) return;
  std::shared_ptr<Session> s = live_.session;
  auto created = sync::Syncer::New(s->backend.get(), s->engine.get(), kEventSyncInterval,
                                   sync::WithSyncerErrorHandler([](const base::Error& err) {
                                     base::Logf("event-sync: %v", err);
                                   }));
  if (!created) {
    base::Logf("event-sync: init: %v", created.error());
    return;
  }
  std::shared_ptr<sync::Syncer> syncer = std::move(*created);
  live_.syncer.handle = syncer;
  live_.syncer.task = StartTask([syncer, s](const base::Context& ctx) { syncer->Run(ctx); });
}

// Forgetting the archive on this device needs a body that says so.
namespace routes {

Response Reset(ServiceCore& svc, const Unlocked&, const Request& r) {
  auto fields = decode(r);
  if (!fields) return fields.error();
  bool confirm = false;
  if (auto done = fields->Bool("Confirm", &confirm).Done(); !done) return BadRequest(done.error());
  if (auto bad = Check().Confirmed("Confirm", confirm).Failed()) return *bad;
  svc.StopBackground(kStopWait);
  // A join attempt must have stopped before anything is deleted: one still finishing
  // would store a device id after its deletion and make this installation a member
  // again. An attempt started meanwhile is stopped the same way.
  for (;;) {
    std::vector<sync::Task> joins;
    {
      std::lock_guard lock(svc.mu_);
      joins = std::move(svc.joinTasks_);
      svc.joinTasks_.clear();
      if (joins.empty()) svc.join_.reset();
    }
    if (joins.empty()) break;
    for (const auto& t : joins) t.Cancel();
    for (const auto& t : joins) t.WaitDone(kJoinStopWait);
  }
  // The server ends this device's session; offline, the reset goes ahead all the same.
  (void)svc.cfg_.Client->Logout(background());
  svc.usage_->Forget();

  keychain::Store& ks = *svc.cfg_.Keychain;
  if (auto id = ks.Get(boot::kItemDeviceID)) {
    std::string device_id = base::ToText(*id);
    (void)ks.Delete(boot::DeviceKEKItem(device_id));
    (void)ks.Delete(boot::DeviceSigningItem(device_id));
  }
  (void)ks.Delete(boot::kItemDeviceID);
  (void)ks.Delete(boot::kItemAccountEmail);
  (void)ks.Delete(boot::kItemAuthSecret);
  (void)ks.Delete(boot::kItemSessionToken);
  svc.ForgetLockSettings();

  std::unique_lock lock(svc.mu_);
  if (auto done = svc.cfg_.DB->Reset(background()); !done) return WriteErr(done.error());
  // Tasks a session started while the others were stopping are stopped too.
  std::vector<Runner> late = svc.DropSessionLocked();
  svc.archiveID_.clear();
  svc.warmTried_ = false;
  svc.sessionEnded_.clear();
  svc.sessionEndedKept_ = false;
  svc.sessionEndedRead_ = true;  // the database was emptied
  svc.join_.reset();
  svc.lastError_.clear();
  svc.lastErrorKind_.clear();
  svc.lastErrorAtMs_ = svc.nextAttemptAtMs_ = 0;
  svc.retryStep_ = 0;
  if (svc.recoverPending_) base::Wipe(svc.recoverPending_->adk);
  svc.recoverPending_.reset();
  lock.unlock();
  for (Runner& r : late) {
    if (r.task) r.task->Cancel();
  }
  return WriteStatus(200, okReply());
}

}  // namespace routes

std::vector<Runner> ServiceCore::DropSessionLocked() {
  LiveSession old = std::exchange(live_, LiveSession{});
  base::Wipe(old.adk);
  std::vector<Runner> late;
  for (Runner* r : {&old.syncer, &old.sched, &old.retention, &old.providerPurge}) {
    late.push_back(std::move(*r));
  }
  late.push_back(Runner{nullptr, std::move(old.linkTask)});
  late.push_back(Runner{nullptr, std::move(retryTask_)});
  retryTask_.reset();
  return late;  // the engine, file space and approver link of `old` end here, under mu_
}

// Cancels the runners, the approver link and the join attempts, then waits for each at
// most `wait`. The approver link may start again with the next session.
void ServiceCore::StopBackground(std::chrono::milliseconds wait) {
  Runner sched, syncer, retention, purge;
  std::optional<sync::Task> link, retry;
  std::shared_ptr<DeviceLinkConn> conn;
  std::vector<sync::Task> joins;
  {
    std::lock_guard lock(mu_);
    sched = std::move(live_.sched);
    live_.sched = Runner{};
    syncer = std::move(live_.syncer);
    live_.syncer = Runner{};
    retention = std::move(live_.retention);
    live_.retention = Runner{};
    purge = std::move(live_.providerPurge);
    live_.providerPurge = Runner{};
    link = std::move(live_.linkTask);
    live_.linkTask.reset();
    conn = std::move(live_.linkConn);
    live_.linkConn.reset();
    joins = std::move(joinTasks_);
    joinTasks_.clear();
    live_.linkStarted = false;
    retry = std::move(retryTask_);
    retryTask_.reset();
  }
  if (retry) retry->Cancel();
  if (sched.task) sched.task->Cancel();
  if (syncer.task) syncer.task->Cancel();
  if (retention.task) retention.task->Cancel();
  if (purge.task) purge.task->Cancel();
  if (link) link->Cancel();
  for (const auto& t : joins) t.Cancel();
  if (sched.task) sched.task->WaitDone(wait);
  if (syncer.task) syncer.task->WaitDone(wait);
  if (retention.task) retention.task->WaitDone(wait);
  if (purge.task) purge.task->WaitDone(wait);
  if (link) link->WaitDone(wait);
  if (retry) retry->WaitDone(wait);
  // A join attempt is waited for until it has stopped: what it would store after the
  // wait could not be taken back.
  for (const auto& t : joins) t.WaitDone(std::max<std::chrono::milliseconds>(wait, kJoinStopWait));
}

void ServiceCore::Shutdown() { StopBackground(kStopWait); }

}  // namespace vellumark::clientapi
