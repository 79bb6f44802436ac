// One sign-in through the system browser: the provider's authorization page opened
// with PKCE and a fresh `state`, the redirect awaited on the loopback listener, and the
// code exchanged for a grant.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "desktop/internal/oauth/pkce.h"
#include "desktop/internal/oauth/providers.h"
#include "desktop/internal/oauth/redirect.h"
#include "desktop/internal/oauth/token.h"

namespace vellumark::oauth {

// Hands a URL to the desktop (xdg-open); returns once the opener has started.
using Opener = std::function<base::Status(const std::string& url)>;

// The provider's authorization URL for a code request with PKCE S256.
std::string AuthorizationURL(const Provider& provider, std::string_view redirectURI,
                             std::string_view state, std::string_view challenge,
                             std::string_view loginHint);

class SignIn {
 public:
  // Opens the listener and hands the authorization URL to `open`. `loginHint` (the
  // address the user typed) preselects the account on the provider's page.
  static base::Result<std::unique_ptr<SignIn>> Begin(const Provider& provider,
                                                     std::string_view loginHint,
                                                     const Opener& open);

  // Waits for the redirect (until `ctx` ends) and exchanges its code. Call once.
  base::Result<Grant> Finish(const base::Context& ctx, TokenEndpoint& endpoint);

  const std::string& URL() const { return url_; }

 private:
  SignIn() = default;
  std::unique_ptr<RedirectListener> listener_;
  Pkce pkce_;
  std::string url_;
};

}  // namespace vellumark::oauth
