// Mail accounts: connecting, changing the password, disconnecting and removing.
#include "desktop/internal/app/accounts.h"

#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "base/uuid.h"
#include "desktop/internal/changelog/payloads.h"
#include "desktop/internal/imapclient/discover.h"

namespace vellumark::app {

namespace {

// "<credentials rejected>: <cause>", recognised as ErrCredentialsRejected.
base::Error Rejected(const base::Error& cause) {
  // The sentinel is the error being wrapped, so base::Is matches ErrCredentialsRejected; the cause
  // survives only in the text.
  return base::Error::Wrapped(std::string(ErrCredentialsRejected.text) + ": " + cause.Text(),
                              base::Error::From(ErrCredentialsRejected));
}

}  // namespace

base::Result<statedb::AccountView> FindAccount(const base::Context& ctx, statedb::DB& store,
                                               std::string_view account) {
  // Reads the whole account list on each call and compares ids exactly; a failed read is reported
  // apart from an id that is not there.
  auto accounts = VL_TRYF(store.ListAccounts(ctx), "app: list accounts: %w");
  for (auto& a : accounts) {
    if (a.UUID == account) return std::move(a);
  }
  return base::Fail(base::Errorf("app: no account %q", account));
}

base::Status Accounts::verifyLogin(const base::Context& ctx, const std::string& host, int port,
                                   std::string_view user, std::string_view password) {
  // The connection serves only to prove the login: it is logged out at once, and the result of the
  // logout does not count.
  auto mb = cfg_.Connect(ctx, host, port, user, password);
  if (!mb) {
    // Only a refused login becomes a rejection. Other failures, such as a host that does not
    // answer, keep their own cause, so callers can tell them from a wrong password.
    if (base::Is(mb.error(), imapclient::ErrAuthFailed)) return base::Fail(Rejected(mb.error()));
    return base::Fail(base::Errorf("app: verify connection: %w", mb.error()));
  }
  (void)(*mb)->Logout(ctx);
  return base::Ok();
}

base::Result<std::string> Accounts::sealPassword(std::string_view password) {
  auto sealed = VL_TRYF(cipher_.Seal(crypto::kKindIMAPCreds, "", base::AsBytes(password)),
                        "app: seal credential: %w");
  // Base64 turns the sealed bytes into text for the payload's SecretCiphertext string.
  return base::Base64Encode(sealed);
}

base::Status AppendAndPull(const base::Context& ctx, sync::Engine& engine, std::string_view op,
                           const std::string& payload, std::string_view record_what,
                           std::string_view pull_what) {
  auto seq = engine.AppendRecord(ctx, op, base::AsBytes(payload));
  if (!seq) return base::Fail(base::Errorf("app: %s: %w", record_what, seq.error()));
  // The record is already in the log at this point, so a failed pull does not mean that nothing
  // was recorded. The two labels let the error text tell which half failed.
  auto pulled = engine.PullAndApply(ctx);
  if (!pulled) return base::Fail(base::Errorf("app: %s: %w", pull_what, pulled.error()));
  return base::Ok();
}

base::Result<std::string> Accounts::ConnectAccount(const base::Context& ctx,
                                                   std::string_view address,
                                                   std::string_view display_name,
                                                   std::string_view password) {
  auto [provider, known] = imapclient::Detect(address);
  std::string host = provider.Host;
  int port = provider.Port;
  std::string provider_name = provider.Name;
  bool app_pw = provider.RequiresAppPassword;
  // The provider table wins; the detector is asked only for an address the table does not know.
  if (!known) {
    if (!cfg_.Detect) {
      return base::Fail(
          base::Errorf("app: unknown provider for %q and auto-detect unavailable", address));
    }
    auto found = cfg_.Detect(ctx, address, password);
    if (!found) {
      // The detector may report a refusal as the bare IMAP error or as the app's own sentinel;
      // both reach the caller as ErrCredentialsRejected.
      if (base::Is(found.error(), imapclient::ErrAuthFailed) ||
          base::Is(found.error(), ErrCredentialsRejected)) {
        return base::Fail(Rejected(found.error()));
      }
      return base::Fail(
          base::Errorf("app: could not auto-detect settings for %q: %w", address, found.error()));
    }
    host = found->first;
    port = found->second;
    // No provider name is known for detected settings, so the host stands in for it, and the
    // credential is recorded below as "imap_password".
    provider_name = host;
    app_pw = false;
  }
  // Must stay ahead of the sealing and the append: a failed login returns here, before anything is
  // recorded. Detected settings are checked too.
  VL_TRY(verifyLogin(ctx, host, port, address, password));

  changelog::AccountAddedPayload p;
  // A new id on each call: an address that is already connected is not looked up here.
  p.AccountUUID = base::NewUUID();
  p.DisplayName = display_name.empty() ? std::string(address) : std::string(display_name);
  p.Email = std::string(address);
  p.Provider = provider_name;
  p.Host = host;
  p.Port = port;
  p.RequiresAppPW = app_pw;
  p.CredentialUUID = base::NewUUID();
  p.CredentialType = app_pw ? "app_password" : "imap_password";
  p.SecretCiphertext = VL_TRY(sealPassword(password));
  VL_TRY(AppendAndPull(ctx, *cfg_.Engine, changelog::op::kAccountAdded, changelog::Encode(p),
                       "record account", "materialise account"));
  return p.AccountUUID;
}

base::Status Accounts::UpdateAccountPassword(const base::Context& ctx, std::string_view account,
                                             std::string_view password) {
  statedb::AccountView a = VL_TRY(FindAccount(ctx, *cfg_.Store, account));
  // ConnectAccount stores the address as display name when none is given, so the display name can
  // stand in as login name for an account without an email.
  std::string user = a.Email.empty() ? a.DisplayName : a.Email;
  // Tries the new password on the stored host and port, without detecting them again; if it fails,
  // no update is recorded.
  VL_TRY(verifyLogin(ctx, a.Host, static_cast<int>(a.Port), user, password));
  changelog::CredentialUpdatedPayload p;
  p.AccountUUID = a.UUID;
  p.SecretCiphertext = VL_TRY(sealPassword(password));
  // The new password gets a credential id of its own, while the account id stays the same.
  p.CredentialUUID = base::NewUUID();
  p.CredentialType = a.RequiresAppPW ? "app_password" : "imap_password";
  return AppendAndPull(ctx, *cfg_.Engine, changelog::op::kCredentialUpdated, changelog::Encode(p),
                       "record credential update", "materialise credential update");
}

base::Status Accounts::DisconnectAccount(const base::Context& ctx, std::string_view account) {
  // The id goes into the record as given, without a FindAccount lookup, so an unknown account is
  // not refused here.
  changelog::CredentialRevokedPayload p;
  p.AccountUUID = std::string(account);
  return AppendAndPull(ctx, *cfg_.Engine, changelog::op::kCredentialRevoked, changelog::Encode(p),
                       "record disconnect", "materialise disconnect");
}

base::Status Accounts::RemoveAccount(const base::Context& ctx, std::string_view account) {
  // Like disconnecting, this makes no lookup and needs no login, so it does not depend on the mail
  // server being reachable.
  changelog::AccountRemovedPayload p;
  p.AccountUUID = std::string(account);
  return AppendAndPull(ctx, *cfg_.Engine, changelog::op::kAccountRemoved, changelog::Encode(p),
                       "record account removal", "materialise account removal");
}

}  // namespace vellumark::app
