/*
 * Runs the client side of an authorization-code sign-in in two steps. Begin makes the verifier and
 * state and opens the listener first, because the URL it builds carries values from all three. The
 * SignIn keeps the verifier and the listener, so Finish can redeem the code with the values that
 * match what Begin sent.
 */
#include "desktop/internal/oauth/signin.h"

#include "base/format.h"

namespace vellumark::oauth {

std::string AuthorizationURL(const Provider& provider, std::string_view redirectURI,
                             std::string_view state, std::string_view challenge,
                             std::string_view loginHint) {
  std::string scope;
  for (const auto& s : provider.scopes) {
    if (!scope.empty()) scope += ' ';
    scope += s;
  }
  std::string query = FormEncode({{"response_type", "code"},
                                  {"client_id", provider.clientId},
                                  {"redirect_uri", redirectURI},
                                  {"scope", scope},
                                  {"state", state},
                                  {"code_challenge", challenge},
                                  {"code_challenge_method", "S256"}});
  if (!loginHint.empty()) query += "&" + FormEncode({{"login_hint", loginHint}});
  const std::string& base = provider.authorizationEndpoint;
  // An endpoint configured with its own query keeps it: /auth?x=1 continues with
  // &response_type=code, while /auth continues with ?response_type=code.
  return base + (base.find('?') == std::string::npos ? "?" : "&") + query;
}

base::Result<std::unique_ptr<SignIn>> SignIn::Begin(const Provider& provider,
                                                    std::string_view loginHint,
                                                    const Opener& open) {
  std::unique_ptr<SignIn> s(new SignIn());
  s->pkce_ = NewPkce();
  std::string state = NewState();
  s->listener_ = VL_TRY(RedirectListener::Open("/oauth/callback", state));
  s->url_ =
      AuthorizationURL(provider, s->listener_->RedirectURI(), state, s->pkce_.challenge, loginHint);
  VL_TRYF(open(s->url_), "oauth: open the sign-in page: %w");
  return s;
}

base::Result<Grant> SignIn::Finish(const base::Context& ctx, TokenEndpoint& endpoint) {
  std::string code = VL_TRY(listener_->Await(ctx));
  // RFC 6749 requires the same redirect URI here as in the authorization request, so it comes from
  // the same listener.
  return endpoint.Exchange(ctx, code, pkce_.verifier, listener_->RedirectURI());
}

}  // namespace vellumark::oauth
