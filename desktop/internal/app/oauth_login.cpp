/*
 * Carries an account's OAuth sign-in from its stored secret to an IMAP login. The secret is
 * decoded from JSON, TokenSources finds or makes the token source for that account and refresh
 * token, and TokenFunc wraps the source as the callback that supplies access tokens to the login.
 * Calls for the same pair share one source through a map guarded by a mutex.
 */
#include "desktop/internal/app/oauth_login.h"

#include "base/format.h"
#include "base/json.h"
#include "desktop/internal/app/mailbox.h"

namespace vellumark::app {

std::string EncodeOAuthSecret(const OAuthSecret& s) {
  base::OrderedJson j;
  j["provider"] = s.Provider;
  j["refresh_token"] = s.RefreshToken;
  return j.dump();
}

base::Result<OAuthSecret> DecodeOAuthSecret(std::string_view text) {
  auto doc = base::ParseJSON(text);
  if (!doc || !doc->is_object()) {
    return base::Fail(base::Error::New("app: oauth credential: not a JSON object"));
  }
  OAuthSecret s;
  base::FieldReader f(*doc);
  f.Str("provider", &s.Provider).Str("refresh_token", &s.RefreshToken);
  // Empty strings are refused like absent fields: {"provider":"p","refresh_token":""} fails here.
  if (!f.Done() || s.Provider.empty() || s.RefreshToken.empty()) {
    return base::Fail(base::Error::New("app: oauth credential: provider or refresh token missing"));
  }
  return s;
}

TokenConnector IMAPTokenConnector() {
  return [](const base::Context& ctx, const std::string& host, int port,
            const imapclient::TokenLogin& login) -> base::Result<std::unique_ptr<Mailbox>> {
    auto s = VL_TRY(imapclient::ConnectWithToken(ctx, host, port, imapclient::kSecurityTLS, login));
    return SessionMailbox(std::move(s));
  };
}

imapclient::AccessTokenFunc TokenFunc(std::shared_ptr<oauth::TokenSource> source) {
  return [source](const base::Context& ctx, bool refused) {
    // Expiring comes first, so that the next call fetches a new token instead of returning the
    // refused one.
    if (refused) source->Expire();
    return source->AccessToken(ctx);
  };
}

// An empty factory selects the HTTP endpoint, so endpoints_ can be called without a check.
TokenSources::TokenSources(oauth::Providers providers, TokenEndpointFactory endpoints)
    : providers_(std::move(providers)),
      endpoints_(endpoints ? std::move(endpoints)
                           : TokenEndpointFactory(oauth::NewHttpTokenEndpoint)) {}

std::shared_ptr<oauth::TokenEndpoint> TokenSources::Endpoint(const oauth::Provider& p) const {
  return endpoints_(p);
}

std::shared_ptr<oauth::TokenSource> TokenSources::Make(const std::string& account,
                                                       const oauth::Provider& p,
                                                       const OAuthSecret& secret,
                                                       Recorder onRotate) {
  auto self = this;
  // The callback must exist before the source it refers to, so it reaches the source through this
  // holder, filled in below. A weak pointer avoids a cycle in which the source would own itself
  // through its callback.
  auto holder = std::make_shared<std::weak_ptr<oauth::TokenSource>>();
  auto src = std::make_shared<oauth::TokenSource>(
      endpoints_(p), secret.RefreshToken,
      [self, holder, account, onRotate = std::move(onRotate)](
          const base::Context& ctx, const std::string& rt) -> base::Status {
        // Recording runs before mu_ is taken; if it fails, the new token is not indexed.
        VL_TRY(onRotate(ctx, rt));
        if (auto me = holder->lock()) {
          std::lock_guard lock(self->mu_);
          // The old key stays: after a rotation from r1 to r2, both find this same source.
          self->sources_[{account, rt}] = me;
        }
        return base::Ok();
      });
  *holder = src;
  sources_[{account, secret.RefreshToken}] = src;
  return src;
}

base::Result<std::shared_ptr<oauth::TokenSource>> TokenSources::For(const std::string& account,
                                                                    const OAuthSecret& secret,
                                                                    Recorder onRotate) {
  const oauth::Provider* p = providers_.Find(secret.Provider);
  if (p == nullptr) {
    return base::Fail(
        base::Errorf("app: sign-in with %q is not configured in this program", secret.Provider));
  }
  std::lock_guard lock(mu_);
  // On a hit the existing source keeps its first recorder and the onRotate passed now is dropped.
  if (auto it = sources_.find({account, secret.RefreshToken}); it != sources_.end()) {
    return it->second;
  }
  return Make(account, *p, secret, std::move(onRotate));
}

void TokenSources::Seed(const std::string& account, const OAuthSecret& secret,
                        const oauth::Grant& grant, Recorder onRotate) {
  const oauth::Provider* p = providers_.Find(secret.Provider);
  if (p == nullptr) return;
  std::lock_guard lock(mu_);
  // Replaces a source already held under this key. Holding mu_ until the grant is in place keeps
  // For from handing out the source unseeded.
  Make(account, *p, secret, std::move(onRotate))->Seed(grant);
}

}  // namespace vellumark::app
