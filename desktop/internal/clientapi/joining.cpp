// Device linking: a new device joining an archive (the join attempt), and a member
// device collecting and answering join requests (the approver link).
//
// What keeps the server out: the trust anchor is sealed under the archive data key for
// one request id, so only a member can make it and it opens only for that request; the
// approver records a device only when its id is the one its public key derives, so a
// relayed request can never re-key a device that already exists.
#include "desktop/internal/clientapi/joining.h"

#include <climits>
#include <thread>
#include <utility>

#include <unistd.h>

#include "base/format.h"
#include "base/log.h"
#include "base/uuid.h"
#include "desktop/internal/boot/boot.h"
#include "desktop/internal/clientapi/cloud.h"
#include "desktop/internal/clientapi/core.h"
#include "desktop/internal/clientapi/request.h"
#include "desktop/internal/clientapi/routes.h"
#include "desktop/internal/clientapi/session.h"
#include "desktop/internal/devices/identity.h"
#include "desktop/internal/devices/link.h"
#include "desktop/internal/sync/engine.h"
#include "proto/record.h"

namespace vellumark::clientapi {

using namespace std::chrono_literals;

namespace {

constexpr auto kSendTimeout = 10s;
constexpr std::string_view kJoinDecision = "join_decision";

// 16 random bytes, URL-safe Base64 without padding: 22 characters.
std::string randID() { return base::Base64URLEncode(base::RandomBytes(16)); }

// One message of the device link: a text frame holding a device-link message.
base::Result<proto::DeviceLinkMsg> readLinkFrame(const base::Context& ctx,
                                                 cloudapi::DeviceLink& link) {
  auto msg = VL_TRY(link.Read(ctx));
  if (!msg.Text) return base::Fail(base::Error::New("clientapi: non-text device-link frame"));
  return proto::Decode<proto::DeviceLinkMsg>(msg.Data);
}

}  // namespace

struct ServiceCore::JoinAttempt {
  std::string requestID;
  std::string deviceID;
  base::Bytes pub, priv;
  crypto::ADK adk;
  std::string email;
  std::string archiveID;  // from the unlock that started the attempt
  std::chrono::steady_clock::time_point deadline;
  // Guarded by the service's mu_.
  std::string trustAnchor;
  std::string status = "pending";
  std::string errMsg;
  bool done = false;
  std::optional<sync::Task> task;  // its Cancel() is the attempt's cancel function

  ~JoinAttempt() {
    base::Wipe(priv);
    base::Wipe(adk);
  }
};

// The approver's connection. Writers on request threads are serialised by writeMu;
// only approverLoop reads.
struct DeviceLinkConn {
  explicit DeviceLinkConn(std::unique_ptr<cloudapi::DeviceLink> l) : link(std::move(l)) {}
  ~DeviceLinkConn() { link->Close(); }

  base::Status write(const base::Context& ctx, const proto::DeviceLinkMsg& msg) {
    std::string text = proto::Encode(msg);
    std::lock_guard lock(writeMu);
    return link->WriteText(ctx.WithTimeout(kSendTimeout), text);
  }

  std::unique_ptr<cloudapi::DeviceLink> link;
  std::mutex writeMu;
};

// --- Joining ---------------------------------------------------------------------------

std::string ServiceCore::DeviceLabel() const {
  std::string name;
  if (cfg_.DeviceLabel) {
    name = cfg_.DeviceLabel();
  } else {
    char host[HOST_NAME_MAX + 1] = {};
    if (gethostname(host, sizeof host - 1) == 0) name = host;
  }
  return name.empty() ? "New device" : name;
}

void ServiceCore::SetJoin(const std::shared_ptr<JoinAttempt>& a, std::string status,
                          std::string error) {
  std::lock_guard lock(mu_);
  a->status = std::move(status);
  a->errMsg = std::move(error);
}

bool ServiceCore::claimFinalize(const std::shared_ptr<JoinAttempt>& a) {
  std::lock_guard lock(mu_);
  if (a->done) return false;
  a->done = true;
  return true;
}

void ServiceCore::StartJoin(const std::string& email, const crypto::ADK& adk) {
  auto a = std::make_shared<JoinAttempt>();
  auto identity = devices::NewIdentity();
  a->requestID = randID();
  a->adk = adk;
  a->email = email;
  a->deadline = std::chrono::steady_clock::now() + cfg_.JoinTimeout;
  if (identity) {
    a->deviceID = identity->ID;
    a->pub = std::move(identity->Pub);
    a->priv = std::move(identity->Priv);
  }
  std::shared_ptr<JoinAttempt> previous;
  {
    std::lock_guard lock(mu_);
    previous = std::move(join_);
    join_ = a;
    a->archiveID = archiveID_;
    std::erase_if(joinTasks_, [](const sync::Task& t) { return t.Done(); });
    if (!identity) {
      a->status = "error";
      a->errMsg = identity.error().Text();
    } else {
      a->task = StartTask(
          [this, a](const base::Context& ctx) { RunJoin(a, ctx.WithDeadline(a->deadline)); });
      joinTasks_.push_back(*a->task);
    }
  }
  if (previous && previous->task) previous->task->Cancel();
}

void ServiceCore::RunJoin(std::shared_ptr<JoinAttempt> a, base::Context ctx) {
  auto opened = cfg_.Client->DeviceLinkWS(ctx);
  if (!opened) {
    SetJoin(a, "error", opened.error().Text());
    ctx.Cancel();
    return;
  }
  std::unique_ptr<cloudapi::DeviceLink> link = std::move(*opened);
  proto::DeviceLinkMsg request;
  request.Type = std::string(devices::kJoinRequest);
  request.RequestID = a->requestID;
  request.DeviceID = a->deviceID;
  request.SigningPub = base::Base64Encode(a->pub);
  request.Name = DeviceLabel();
  const std::string text = proto::Encode(request);

  // The request is repeated so that an approver that connects later still receives it.
  base::Context send_ctx = ctx.WithCancel();
  std::thread sender([&link, &text, send_ctx, resend = cfg_.JoinResend] {
    while (!send_ctx.Done()) {
      if (!link->WriteText(send_ctx.WithTimeout(kSendTimeout), text)) return;
      if (send_ctx.WaitFor(resend)) return;
    }
  });

  std::optional<proto::DeviceLinkMsg> decision;
  while (!decision) {
    auto msg = readLinkFrame(ctx, *link);
    if (!msg) {
      SetJoin(a, "error", msg.error().Text());
      break;
    }
    if (msg->Type == kJoinDecision && msg->RequestID == a->requestID) decision = std::move(*msg);
  }
  send_ctx.Cancel();
  sender.join();
  link->Close();

  if (decision) {
    if (!decision->Approved) {
      SetJoin(a, "denied", "");
    } else {
      {
        std::lock_guard lock(mu_);
        a->trustAnchor = decision->TrustAnchor;
      }
      if (claimFinalize(a)) {
        if (auto done = FinalizeAdoption(ctx, a); !done) {
          SetJoin(a, "error", done.error().Text());
        } else {
          SetJoin(a, "approved", "");
        }
      }
    }
  }
  ctx.Cancel();
}

base::Status ServiceCore::FinalizeAdoption(const base::Context& ctx,
                                           const std::shared_ptr<JoinAttempt>& a) {
  std::string anchor_text;
  {
    std::lock_guard lock(mu_);
    anchor_text = a->trustAnchor;
  }
  auto anchor = devices::OpenTrustAnchor(a->requestID, anchor_text, a->adk);
  if (!anchor) return base::Fail(base::Errorf("decode trust anchor: %w", anchor.error()));
  if (anchor->empty()) {
    return base::Fail(base::Error::New(
        "join rejected: the approving device sent no trust anchor (it may need updating)"));
  }
  CloudBoot cloud(cfg_.Client);
  VL_TRY(boot::CompleteJoin(ctx, a->deviceID, a->priv, cloud, a->adk, *cfg_.Keychain));
  // A cancelled attempt (/reset, /joinCancel, a newer attempt) must not make this
  // installation a member: /reset waits for it and then deletes what is stored.
  VL_TRY(ctx.Err());
  VL_TRY(cfg_.Keychain->Set(boot::kItemDeviceID, base::AsBytes(a->deviceID)));
  (void)cfg_.Keychain->Set(boot::kItemAccountEmail, base::AsBytes(a->email));
  VL_TRY(ctx.Err());
  // The database starts empty unless it already holds this archive.
  if (!a->archiveID.empty()) VL_TRY(cfg_.DB->BindArchive(ctx, a->archiveID));
  for (const auto& d : *anchor) {
    if (auto seeded = cfg_.DB->SeedRootDevice(ctx, d.DeviceID, d.Pub, "trusted device"); !seeded) {
      return base::Fail(base::Errorf("seed anchor device %s: %w", d.DeviceID, seeded.error()));
    }
  }
  // The runners start only once the archive is loaded: a pull before the snapshot
  // would make the snapshot look like a rollback and refuse it.
  VL_TRY(BuildSession(ctx, a->deviceID, a->priv, a->adk, /*defer_tasks=*/true));
  std::shared_ptr<Session> s = session();
  base::Status loaded = LoadJoinedArchive(ctx, *s->engine);
  StartSessionTasks();
  return loaded;
}

base::Status ServiceCore::LoadJoinedArchive(const base::Context& ctx, sync::Engine& engine) {
  if (auto boot = engine.BootstrapFromSnapshot(ctx);
      !boot && !base::Is(boot.error(), sync::ErrNoSnapshot)) {
    return base::Fail(base::Errorf("bootstrap archive: %w", boot.error()));
  }
  if (auto pulled = engine.PullAndApply(ctx); !pulled) {
    if (base::Is(pulled.error(), sync::ErrVerification)) {
      return base::Fail(base::Errorf("initial sync after join: %w", pulled.error()));
    }
    base::Logf("clientapi: initial sync after join deferred (transient): %v", pulled.error());
  }
  return base::Ok();
}

namespace routes {

Response JoinStatus(ServiceCore& svc, const Unlocked&, const Request&) {
  std::lock_guard lock(svc.mu_);
  if (!svc.join_) return WriteStatus(200, base::Json{{"status", "none"}});
  // The device id lets the user compare this device with the request the approving
  // device lists.
  return WriteStatus(200, base::Json{{"status", svc.join_->status},
                                     {"error", svc.join_->errMsg},
                                     {"deviceId", svc.join_->deviceID}});
}

Response JoinCancel(ServiceCore& svc, const Unlocked&, const Request&) {
  std::shared_ptr<ServiceCore::JoinAttempt> a;
  {
    std::lock_guard lock(svc.mu_);
    a = std::move(svc.join_);
    svc.join_.reset();
  }
  if (a && a->task) a->task->Cancel();
  return WriteStatus(200, base::Json{{"ok", true}});
}

}  // namespace routes

// --- Approving -------------------------------------------------------------------------

// Runs with mu_ held.
void ServiceCore::StartApproverLink() {
  if (live_.linkStarted) return;
  live_.linkStarted = true;
  live_.linkTask = StartTask([this](const base::Context& ctx) { ApproverLoop(ctx); });
}

void ServiceCore::ApproverLoop(const base::Context& ctx) {
  while (!ctx.Done()) {
    auto opened = cfg_.Client->DeviceLinkWS(ctx);
    if (!opened) {
      ctx.WaitFor(cfg_.LinkReconnect);
      continue;
    }
    auto conn = std::make_shared<DeviceLinkConn>(std::move(*opened));
    {
      std::lock_guard lock(mu_);
      live_.linkConn = conn;
    }
    while (true) {
      auto msg = readLinkFrame(ctx, *conn->link);
      if (!msg) break;
      if (!devices::WellFormedJoinRequest(*msg)) continue;
      std::lock_guard lock(mu_);
      live_.pendingReq[msg->RequestID] = std::move(*msg);
    }
    {
      std::lock_guard lock(mu_);
      if (live_.linkConn == conn) live_.linkConn.reset();
    }
    conn->link->Close();
    conn.reset();
    ctx.WaitFor(cfg_.LinkReconnect);
  }
}

namespace routes {

Response PendingDeviceRequests(ServiceCore& svc, const Unlocked&, const Request&) {
  base::Json list = base::Json::array();
  std::lock_guard lock(svc.mu_);
  for (const auto& [id, m] : svc.live_.pendingReq) {
    list.push_back({{"requestId", id}, {"deviceId", m.DeviceID}, {"name", m.Name}});
  }
  return WriteStatus(200, base::Json{{"requests", list}});
}

}  // namespace routes

base::Status VouchDevice(const base::Context& ctx, sync::Engine& engine, std::string_view device_id,
                         base::ByteView public_key) {
  auto seq = engine.RegisterDevice(ctx, device_id, public_key);
  if (!seq && base::Is(seq.error(), sync::ErrChainConflict)) {
    (void)engine.PullAndApply(ctx);
    seq = engine.RegisterDevice(ctx, device_id, public_key);
  }
  if (!seq) return base::Fail(seq.error());
  return base::Ok();
}

base::Result<std::string> ServiceCore::BuildDecisionAnchor(const base::Context& ctx,
                                                           std::string_view request_id,
                                                           const crypto::ADK& adk) {
  auto roots = VL_TRY(cfg_.DB->AnchorDevices(ctx));
  std::vector<crypto::DeviceKey> devices;
  devices.reserve(roots.size());
  for (auto& d : roots) devices.push_back({std::move(d.DeviceID), std::move(d.PublicKey)});
  return devices::SealTrustAnchor(request_id, devices, adk);
}

namespace routes {

Response RespondDeviceRequest(ServiceCore& svc, const Unlocked&, const Request& r) {
  auto fields = decode(r);
  if (!fields) return fields.error();
  std::string request_id;
  bool approve = false;
  if (auto done = fields->Str("RequestId", &request_id).Bool("Approve", &approve).Done(); !done) {
    return BadRequest(done.error());
  }
  if (auto bad =
          Check()
              .That(!request_id.empty(), "RequestId", "is required")
              .That(proto::IsValidDeviceID(request_id), "RequestId", "must be a device request id")
              .Failed()) {
    return *bad;
  }
  proto::DeviceLinkMsg req;
  std::shared_ptr<DeviceLinkConn> conn;
  std::shared_ptr<Session> s;
  crypto::ADK adk;
  {
    std::lock_guard lock(svc.mu_);
    auto it = svc.live_.pendingReq.find(request_id);
    if (it == svc.live_.pendingReq.end())
      return BadField("RequestId", "names no pending device request");
    req = it->second;
    conn = svc.live_.linkConn;
    s = svc.live_.session;
    adk = svc.live_.adk;
  }
  base::WipeOnExit wipe{&adk};
  const base::Context& ctx = base::Context::Background();
  proto::DeviceLinkMsg decision;
  decision.Type = std::string(kJoinDecision);
  decision.RequestID = request_id;
  decision.Approved = approve;
  if (approve) {
    auto key = devices::RequestKey(req);
    if (!key) return WriteErr(base::Error::New("malformed device key in request"));
    // The approval goes out only once the new device's key is in the log: records it
    // signs would otherwise stop every device's pull for good. The request stays
    // pending so that the user can try again.
    if (!s) return WriteErr(base::Error::New("clientapi: record device: the archive is locked"));
    if (auto vouched = VouchDevice(ctx, *s->engine, req.DeviceID, *key); !vouched) {
      base::Logf("clientapi: record device %s: %v", req.DeviceID, vouched.error());
      return WriteErr(
          base::Errorf("clientapi: record device %s: %w", req.DeviceID, vouched.error()));
    }
    auto anchor = svc.BuildDecisionAnchor(ctx, request_id, adk);
    if (!anchor) {
      base::Logf("clientapi: build trust anchor for %s: %v", req.DeviceID, anchor.error());
    } else {
      decision.TrustAnchor = std::move(*anchor);
    }
  }
  if (conn) (void)conn->write(ctx, decision);
  {
    std::lock_guard lock(svc.mu_);
    svc.live_.pendingReq.erase(request_id);
  }
  return WriteStatus(200, base::Json{{"ok", true}});
}

}  // namespace routes

}  // namespace vellumark::clientapi
