// Sign-in with the provider: which providers the connect form offers, starting a
// sign-in in the system browser, and its outcome. Nothing these routes answer is
// secret: tokens stay in the sign-in flow and the App.
#include <memory>
#include <string>

#include "base/json.h"
#include "base/log.h"
#include "desktop/internal/clientapi/core.h"
#include "desktop/internal/clientapi/request.h"
#include "desktop/internal/clientapi/routes.h"
#include "desktop/internal/clientapi/session.h"

namespace vellumark::clientapi {
namespace {

base::Json ProviderJSON(const oauth::Provider& p) {
  return base::Json{{"id", p.id}, {"name", p.name}};
}

std::string StateName(oauth::SignInFlows::State s) {
  switch (s) {
    case oauth::SignInFlows::State::Pending:
      return "pending";
    case oauth::SignInFlows::State::Done:
      return "done";
    case oauth::SignInFlows::State::Failed:
      break;
  }
  return "failed";
}

}  // namespace

const oauth::Providers& ServiceCore::OAuthProviders() {
  std::call_once(oauthOnce_, [this] {
    if (cfg_.Tenant.OAuthProviders.empty()) return;
    auto doc = base::ParseJSON(cfg_.Tenant.OAuthProviders);
    if (!doc) return;
    if (auto table = oauth::Providers::FromJSON(*doc)) {
      oauthProviders_ = std::move(*table);
    } else {
      base::Logf("clientapi: sign-in providers: %v", table.error());
    }
  });
  return oauthProviders_;
}

oauth::Discovery& ServiceCore::OAuthDiscovery() {
  std::call_once(discoveryOnce_, [this] {
    discovery_ = std::make_unique<oauth::Discovery>(OAuthProviders(),
                                                    oauth::DiscoveryOptions{cfg_.DNSServer, {}});
  });
  return *discovery_;
}

oauth::SignInFlows& ServiceCore::SignIns() {
  std::call_once(flowsOnce_, [this] {
    auto opener = cfg_.Opener;
    flows_ = std::make_unique<oauth::SignInFlows>(
        [opener](const std::string& url) { return opener(url); },
        cfg_.OAuthEndpoints ? cfg_.OAuthEndpoints
                            : oauth::SignInFlows::EndpointFactory(oauth::NewHttpTokenEndpoint),
        cfg_.OAuthTimeout);
  });
  return *flows_;
}

// {Email} -> {providers: [{id, name}], forEmail: id or ""}: the providers this build can
// sign in with, and the one the address's domain maps to.
namespace routes {

Response OAuthProviders(ServiceCore& svc, const Unlocked&, const Request& r) {
  auto fields = decode(r);
  if (!fields) return fields.error();
  std::string email;
  if (auto done = fields->Str("Email", &email).Done(); !done) return BadRequest(done.error());
  const oauth::Providers& table = svc.OAuthProviders();
  base::Json list = base::Json::array();
  for (const auto& p : table.All()) list.push_back(ProviderJSON(p));
  const oauth::Provider* mapped = email.empty() ? nullptr : table.ForAddress(email);
  return WriteStatus(200, base::Json{{"providers", list}, {"forEmail", mapped ? mapped->id : ""}});
}

// {Email} -> {provider: id or ""}: the provider that serves a company domain, found by
// its mail exchangers or the provider's tenant document (oauth/discover.h). Takes up to a
// few seconds the first time for a domain; a lookup that fails offers none.
Response OAuthDiscover(ServiceCore& svc, const Unlocked&, const Request& r) {
  auto fields = decode(r);
  if (!fields) return fields.error();
  std::string email;
  if (auto done = fields->Str("Email", &email).Done(); !done) return BadRequest(done.error());
  std::string provider;
  if (!svc.OAuthProviders().All().empty() && !email.empty()) {
    auto found = svc.OAuthDiscovery().ProviderFor(base::Context::Background(), email);
    if (found) provider = *found;
  }
  return WriteStatus(200, base::Json{{"provider", provider}});
}

// {Provider, Email, DisplayName, AccountUuid?} -> {flow}: opens the provider's page in
// the browser. When the user has consented, the account is added (or, with AccountUuid,
// given the new sign-in); /oauthPoll tells the outcome.
Response OAuthStart(ServiceCore& svc, const Unlocked& unlocked, const Request& r) {
  const auto& a = unlocked.App;
  auto fields = decode(r);
  if (!fields) return fields.error();
  std::string provider, email, display, account;
  auto done = fields->Str("Provider", &provider)
                  .Str("Email", &email)
                  .Str("DisplayName", &display)
                  .Str("AccountUuid", &account)
                  .Done();
  if (!done) return BadRequest(done.error());
  if (auto bad = Check()
                     .Email("Email", email)
                     .Text("DisplayName", display, kMaxNameBytes)
                     .OptUUID("AccountUuid", &account)
                     .Failed()) {
    return *bad;
  }
  const oauth::Provider* p = svc.OAuthProviders().Find(provider);
  if (p == nullptr) return BadField("Provider", "is not a configured sign-in provider");
  if (!account.empty()) {
    if (auto missing = svc.RequireAccount(account)) return *missing;
  }
  // The App is looked up again when the grant arrives: the archive may have been
  // locked meanwhile.
  std::weak_ptr<app::App> weak = a;
  std::string pid = p->id;
  ServiceCore* core = &svc;
  auto completion = [weak, pid, email, display, account, core](
                        const base::Context& ctx,
                        const oauth::Grant& grant) -> base::Result<std::string> {
    auto app = weak.lock();
    if (!app) return base::Fail(base::Error::New("archive is locked"));
    if (!account.empty()) {
      VL_TRY(app->ReauthorizeAccount(ctx, account, pid, grant));
    } else {
      std::string id = VL_TRY(app->ConnectOAuthAccount(ctx, pid, email, display, grant));
      (void)id;
      core->TriggerSync();
      return id;
    }
    core->TriggerSync();
    return account;
  };
  auto flow = svc.SignIns().Start(*p, email, completion);
  if (!flow) return WriteErr(flow.error());
  return WriteStatus(200, base::Json{{"flow", *flow}});
}

// {Flow} -> {state: "pending" | "done" | "failed", uuid (done), code and error (failed)}.
Response OAuthPoll(ServiceCore& svc, const Unlocked&, const Request& r) {
  auto fields = decode(r);
  if (!fields) return fields.error();
  std::string id;
  if (auto done = fields->Str("Flow", &id).Done(); !done) return BadRequest(done.error());
  auto st = svc.SignIns().Poll(id);
  if (!st) return BadField("Flow", "is not a sign-in in progress");
  base::Json out{{"state", StateName(st->state)}};
  if (st->state == oauth::SignInFlows::State::Done) out["uuid"] = st->result;
  if (st->error) {
    out["error"] = st->error->Text();
    if (st->error->Is(oauth::ErrRefused)) {
      out["code"] = "oauth_refused";
    } else if (st->error->Is(base::ErrDeadlineExceeded)) {
      out["code"] = "oauth_timeout";
    } else if (st->error->Is(app::ErrCredentialsRejected)) {
      out["code"] = "imap_auth_rejected";
    }
  }
  return WriteStatus(200, out);
}

Response OAuthCancel(ServiceCore& svc, const Unlocked&, const Request& r) {
  auto fields = decode(r);
  if (!fields) return fields.error();
  std::string id;
  if (auto done = fields->Str("Flow", &id).Done(); !done) return BadRequest(done.error());
  svc.SignIns().Cancel(id);
  return WriteStatus(200, base::Json{{"ok", true}});
}

}  // namespace routes

void ServiceCore::TriggerSync() {
  std::lock_guard lock(mu_);
  if (auto sched = std::static_pointer_cast<sync::Scheduler>(live_.sched.handle)) sched->Trigger();
}

}  // namespace vellumark::clientapi
