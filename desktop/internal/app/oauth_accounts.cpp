// Accounts that sign in with the provider: adding one from a completed sign-in, a new
// sign-in for an existing one, and the login with an access token.
#include <atomic>
#include <chrono>
#include <memory>

#include "base/format.h"
#include "base/log.h"
#include "base/uuid.h"
#include "desktop/internal/app/accounts.h"
#include "desktop/internal/changelog/payloads.h"

namespace vellumark::app {
namespace {

// Turns a completed provider sign-in into a stored account, and logs accounts in with a password
// or an access token. A new account is recorded only after a trial login; a renewed sign-in for an
// existing one replaces its credential without a login. Open loads the account and credential, and
// Login decrypts the credential and picks the kind of login. The token sources, shared by these
// paths and kept per account, call back a recorder when the refresh token rotates, which appends
// the new one to the changelog as a credential update. Rejected trial logins are wrapped so that
// callers can match ErrCredentialsRejected and still see the cause.
base::Error RejectedToken(const base::Error& cause) {
  return base::Error::Wrapped(std::string(ErrCredentialsRejected.text) + ": " + cause.Text(),
                              base::Error::From(ErrCredentialsRejected));
}

}  // namespace

TokenSources& Accounts::tokenSources() {
  // Logins may arrive here together; call_once lets one build the object while the others wait.
  // All callers must share one instance, since it holds the tokens currently in force.
  std::call_once(tokensOnce_, [this] {
    tokens_ = std::make_unique<TokenSources>(cfg_.OAuthProviders, cfg_.OAuthEndpoints);
  });
  return *tokens_;
}

// Each call makes a new credential UUID for the same account, so a rotation is a new changelog
// entry rather than an edit of an earlier one.
base::Status Accounts::recordOAuthCredential(const base::Context& ctx, const std::string& account,
                                             const OAuthSecret& secret) {
  changelog::CredentialUpdatedPayload p;
  p.AccountUUID = account;
  p.CredentialUUID = base::NewUUID();
  p.CredentialType = std::string(kOAuthCredentialType);
  // Sealed before it enters the payload; if sealing fails, the method returns here and nothing is
  // appended.
  p.SecretCiphertext = VL_TRY(sealPassword(EncodeOAuthSecret(secret)));
  return AppendAndPull(ctx, *cfg_.Engine, changelog::op::kCredentialUpdated, changelog::Encode(p),
                       "record credential update", "materialise credential update");
}

base::Result<std::unique_ptr<Mailbox>> Accounts::Open(const base::Context& ctx,
                                                      std::string_view account_id) {
  // Later steps use the UUID of the account found, not the identifier the caller passed.
  statedb::AccountView a = VL_TRY(FindAccount(ctx, *cfg_.Store, account_id));
  auto cred = VL_TRYF(cfg_.Store->AccountCredential(ctx, a.UUID), "app: load credential: %w");
  auto connected = Login(ctx, a, cred);
  if (!connected) return base::Fail(base::Errorf("app: imap connect: %w", connected.error()));
  return std::move(*connected);
}

base::Result<std::unique_ptr<Mailbox>> Accounts::Login(const base::Context& ctx,
                                                       const statedb::AccountView& a,
                                                       const statedb::Credential& cred) {
  // An account without an address logs in under its display name.
  std::string user = a.Email.empty() ? a.DisplayName : a.Email;
  auto secret = VL_TRYF(cipher_.Open(crypto::kKindIMAPCreds, "", cred.SecretCiphertext),
                        "app: decrypt credential: %w");
  if (cred.Type != kOAuthCredentialType) {
    auto connected =
        cfg_.Connect(ctx, a.Host, static_cast<int>(a.Port), user, base::AsText(secret));
    // The wipe must follow Connect, which is given the text of this very buffer. It comes before
    // the return so that a failed login clears the password too.
    base::Wipe(secret);
    return connected;
  }
  // Decoded first, then wiped, and only then checked, so the plain bytes are also cleared when
  // decoding fails.
  auto decoded = DecodeOAuthSecret(base::AsText(secret));
  base::Wipe(secret);
  if (!decoded) return base::Fail(decoded.error());
  auto mb = tokenLogin(ctx, a, user, *decoded);
  // Refused: unless another device rotated the token meanwhile, the grant is gone. While
  // devices refresh at the same moment, the newer token can be replaced again before this
  // one uses it, so each newer one is tried, within kRotationWait in all.
  auto until = std::chrono::steady_clock::now() + kRotationWait;
  // The refresh token that failed last; newerCredential passes over a stored credential that still
  // carries it.
  std::string refused = decoded->RefreshToken;
  // Only ErrSignInAgain leads to another try; any other failure is returned at once. If token A is
  // refused and B turns up, B is tried; if B is refused too, the next wait is for one that differs
  // from B. All waits share the one deadline, and when nothing newer comes, the error of the last
  // login stands.
  for (int tries = 0; !mb && base::Is(mb.error(), oauth::ErrSignInAgain) && tries < kRotationTries;
       ++tries) {
    auto newer = newerCredential(ctx, a.UUID, refused, until);
    if (!newer) break;
    refused = newer->RefreshToken;
    mb = tokenLogin(ctx, a, user, *newer);
  }
  return mb;
}

base::Result<std::unique_ptr<Mailbox>> Accounts::tokenLogin(const base::Context& ctx,
                                                            const statedb::AccountView& a,
                                                            const std::string& user,
                                                            const OAuthSecret& secret) {
  if (!cfg_.TokenConnect)
    return base::Fail(base::Error::New("app: sign-in with a token is not available"));
  std::string account = a.UUID;
  std::string provider = secret.Provider;
  // The recorder holds copies of the account and provider, so it does not depend on this call's
  // arguments when a rotation happens later.
  auto src = VL_TRY(tokenSources().For(
      account, secret, [this, account, provider](const base::Context& c, const std::string& rt) {
        return recordOAuthCredential(c, account, OAuthSecret{provider, rt});
      }));
  imapclient::TokenLogin tl{user, imapclient::TokenMechanism::XOAuth2, TokenFunc(src)};
  // XOAUTH2 is the default; only a configured provider that asks for OAUTHBEARER changes it.
  if (const oauth::Provider* p = tokenSources().Providers().Find(provider);
      p != nullptr && p->mechanism == oauth::Mechanism::OAuthBearer) {
    tl.mechanism = imapclient::TokenMechanism::OAuthBearer;
  }
  return cfg_.TokenConnect(ctx, a.Host, static_cast<int>(a.Port), tl);
}

// Pulls the changelog until the stored credential has a refresh token other than the refused one.
// The deadline is checked at the end of a round, so there is at least one pull even if it has
// already passed, and the last pull may start up to one poll interval after it.
std::optional<OAuthSecret> Accounts::newerCredential(
    const base::Context& ctx, const std::string& account, const std::string& refused,
    std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // A failed pull is logged and treated like a round with nothing new, so a short network loss
    // does not end the wait.
    if (auto pulled = cfg_.Engine->PullAndApply(ctx); !pulled) {
      base::Logf("app: look for a newer sign-in of the account: %v", pulled.error());
    } else if (auto cred = cfg_.Store->AccountCredential(ctx, account);
               cred && cred->Type == kOAuthCredentialType) {
      // A credential that cannot be decrypted or decoded is passed over as well, and the next
      // round looks again.
      if (auto secret = cipher_.Open(crypto::kKindIMAPCreds, "", cred->SecretCiphertext)) {
        auto decoded = DecodeOAuthSecret(base::AsText(*secret));
        base::Wipe(*secret);
        if (decoded && decoded->RefreshToken != refused) return *decoded;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline || ctx.WaitFor(kRotationPoll)) {
      return std::nullopt;
    }
  }
}

base::Result<std::string> Accounts::ConnectOAuthAccount(const base::Context& ctx,
                                                        std::string_view provider_id,
                                                        std::string_view address,
                                                        std::string_view display_name,
                                                        const oauth::Grant& grant) {
  const oauth::Provider* p = tokenSources().Providers().Find(provider_id);
  if (p == nullptr) {
    return base::Fail(
        base::Errorf("app: sign-in with %q is not configured in this program", provider_id));
  }
  if (!cfg_.TokenConnect)
    return base::Fail(base::Error::New("app: sign-in with a token is not available"));
  // Access tokens expire, and without a refresh token the account would stop working soon after it
  // was added.
  if (grant.refreshToken.empty()) {
    return base::Fail(
        base::Error::New("app: the provider granted no lasting access (no refresh token)"));
  }
  OAuthSecret secret{p->id, grant.refreshToken};
  // Chosen before the account exists, because the token source and the recorder are tied to it
  // during the trial login.
  std::string account = base::NewUUID();
  std::string id = p->id;
  // Until the account is recorded, a rotated token only replaces the one in memory: the
  // account's record takes the token in force.
  auto recorded = std::make_shared<std::atomic<bool>>(false);
  // The flag is shared with the recorder, which can be called after this method has returned, and
  // atomic because that call may come from another thread.
  auto recorder = [this, account, id, recorded](const base::Context& c,
                                                const std::string& rt) -> base::Status {
    // Reporting success lets the login go on with the rotated token; a credential update written
    // now would name an account the changelog does not know.
    if (!recorded->load()) return base::Ok();
    return recordOAuthCredential(c, account, OAuthSecret{id, rt});
  };
  // The sign-in's access token is tried first; a refused one is refreshed once.
  tokenSources().Seed(account, secret, grant, recorder);
  auto src = VL_TRY(tokenSources().For(account, secret, recorder));
  imapclient::TokenLogin tl{std::string(address),
                            p->mechanism == oauth::Mechanism::OAuthBearer
                                ? imapclient::TokenMechanism::OAuthBearer
                                : imapclient::TokenMechanism::XOAuth2,
                            TokenFunc(src)};
  auto mb = cfg_.TokenConnect(ctx, p->imapHost, p->imapPort, tl);
  if (!mb) {
    // Only a refused sign-in is reported as rejected credentials; an unreachable server, for
    // example, is reported as a failed check of the connection.
    if (base::Is(mb.error(), imapclient::ErrAuthFailed))
      return base::Fail(RejectedToken(mb.error()));
    return base::Fail(base::Errorf("app: verify connection: %w", mb.error()));
  }
  (void)(*mb)->Logout(ctx);

  // The account and its first credential travel in one record, so no device sees the account
  // without a way to log in.
  changelog::AccountAddedPayload rec;
  rec.AccountUUID = account;
  rec.DisplayName = display_name.empty() ? std::string(address) : std::string(display_name);
  rec.Email = std::string(address);
  rec.Provider = p->name;
  rec.Host = p->imapHost;
  rec.Port = p->imapPort;
  rec.CredentialUUID = base::NewUUID();
  rec.CredentialType = std::string(kOAuthCredentialType);
  // The refresh token in force: the login may have rotated it already (before the
  // account existed, so the rotation was not recorded on its own).
  rec.SecretCiphertext = VL_TRY(sealPassword(EncodeOAuthSecret({p->id, src->RefreshToken()})));
  VL_TRY(AppendAndPull(ctx, *cfg_.Engine, changelog::op::kAccountAdded, changelog::Encode(rec),
                       "record account", "materialise account"));
  // Set only once the account's record has been appended and pulled. From here on, a rotation is
  // written as a credential update of its own.
  recorded->store(true);
  return account;
}

// No login is tried here: the new grant is stored as it is, and a refusal would show at the next
// login.
base::Status Accounts::ReauthorizeAccount(const base::Context& ctx, std::string_view account,
                                          std::string_view provider_id, const oauth::Grant& grant) {
  statedb::AccountView a = VL_TRY(FindAccount(ctx, *cfg_.Store, account));
  const oauth::Provider* p = tokenSources().Providers().Find(provider_id);
  if (p == nullptr) {
    return base::Fail(
        base::Errorf("app: sign-in with %q is not configured in this program", provider_id));
  }
  if (grant.refreshToken.empty()) {
    return base::Fail(
        base::Error::New("app: the provider granted no lasting access (no refresh token)"));
  }
  OAuthSecret secret{p->id, grant.refreshToken};
  // Copies for the recorder, which may run after this method has returned.
  std::string id = a.UUID, pid = p->id;
  // Puts the new grant in place of the tokens held for this account. The recorder needs no flag,
  // as the account is already in the changelog.
  tokenSources().Seed(a.UUID, secret, grant,
                      [this, id, pid](const base::Context& c, const std::string& rt) {
                        return recordOAuthCredential(c, id, OAuthSecret{pid, rt});
                      });
  return recordOAuthCredential(ctx, a.UUID, secret);
}

// An empty result is not an error: it means the account does not sign in through a provider. The
// account is passed to the store as given, without the lookup that Open does first.
base::Result<std::string> Accounts::OAuthProvider(const base::Context& ctx,
                                                  std::string_view account) {
  auto cred = VL_TRYF(cfg_.Store->AccountCredential(ctx, account), "app: load credential: %w");
  if (cred.Type != kOAuthCredentialType) return std::string();
  auto secret = VL_TRYF(cipher_.Open(crypto::kKindIMAPCreds, "", cred.SecretCiphertext),
                        "app: decrypt credential: %w");
  auto decoded = DecodeOAuthSecret(base::AsText(secret));
  base::Wipe(secret);
  if (!decoded) return base::Fail(decoded.error());
  return decoded->Provider;
}

}  // namespace vellumark::app
