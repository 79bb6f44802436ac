// Accounts that sign in with the provider (OAuth 2.0): the stored credential, the
// program's token connector and the access tokens kept in memory.
//
// The credential of such an account is its refresh token, sealed like a password, with
// the type "oauth_refresh_token"; the sealed secret is the JSON object
// {"provider": <provider id>, "refresh_token": <token>}. Every device of the archive
// can therefore archive the account. Access tokens are never stored.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "desktop/internal/imapclient/session.h"
#include "desktop/internal/oauth/providers.h"
#include "desktop/internal/oauth/source.h"
#include "desktop/internal/oauth/token.h"

namespace vellumark::app {

class Mailbox;

inline constexpr std::string_view kOAuthCredentialType = "oauth_refresh_token";

// When the provider refuses an account's refresh token, another device may just have
// refreshed with the same token and been given a new one (a provider that rotates
// refresh tokens keeps only the newest). That device records the new token; a login
// refused this way looks for it in the log for this long before it gives up.
inline constexpr std::chrono::milliseconds kRotationWait{2000};
inline constexpr std::chrono::milliseconds kRotationPoll{400};
inline constexpr int kRotationTries = 3;

struct OAuthSecret {
  std::string Provider;
  std::string RefreshToken;
};

std::string EncodeOAuthSecret(const OAuthSecret& s);
// Fails with "app: oauth credential: ..." (never repeating the secret).
base::Result<OAuthSecret> DecodeOAuthSecret(std::string_view text);

// Connects and signs in with an access token (implicit TLS in the program).
using TokenConnector = std::function<base::Result<std::unique_ptr<Mailbox>>(
    const base::Context& ctx, const std::string& host, int port,
    const imapclient::TokenLogin& login)>;
TokenConnector IMAPTokenConnector();

// The token endpoint of a provider (the real one over HTTP in the program).
using TokenEndpointFactory =
    std::function<std::shared_ptr<oauth::TokenEndpoint>(const oauth::Provider& provider)>;

// The access-token sources of the accounts, one per account and refresh token, kept for
// the life of the App. A credential recorded by another device (after its own sign-in or
// rotation) brings a new refresh token, and so a new source. Thread-safe.
class TokenSources {
 public:
  TokenSources(oauth::Providers providers, TokenEndpointFactory endpoints);

  const oauth::Providers& Providers() const { return providers_; }
  std::shared_ptr<oauth::TokenEndpoint> Endpoint(const oauth::Provider& p) const;

  // The source for the account's stored secret (made on first use). `onRotate`
  // records a rotated refresh token as the account's new credential; the source is then
  // found under the new token as well.
  using Recorder =
      std::function<base::Status(const base::Context& ctx, const std::string& refreshToken)>;
  base::Result<std::shared_ptr<oauth::TokenSource>> For(const std::string& account,
                                                        const OAuthSecret& secret,
                                                        Recorder onRotate);
  // Starts the source of a new credential from the grant of its sign-in.
  void Seed(const std::string& account, const OAuthSecret& secret, const oauth::Grant& grant,
            Recorder onRotate);

 private:
  // With mu_ held.
  std::shared_ptr<oauth::TokenSource> Make(const std::string& account, const oauth::Provider& p,
                                           const OAuthSecret& secret, Recorder onRotate);
  const oauth::Providers providers_;
  const TokenEndpointFactory endpoints_;
  std::mutex mu_;
  // (account, refresh token) -> source; guarded by mu_
  std::map<std::pair<std::string, std::string>, std::shared_ptr<oauth::TokenSource>> sources_;
};

// The access-token function of an IMAP sign-in over `source`: a refused token is
// dropped and a new one fetched.
imapclient::AccessTokenFunc TokenFunc(std::shared_ptr<oauth::TokenSource> source);

}  // namespace vellumark::app
