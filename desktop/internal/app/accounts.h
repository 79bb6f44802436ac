// Mail accounts of an unlocked archive: connecting (checking the address and password
// against the mail server, or a sign-in with the provider), changing the password or
// signing in again, disconnecting and removing; and logging in with an account's stored
// credential, for the parts that work on the provider's mailboxes.
//
// Every change is a record of the change log, appended and then pulled, so the state
// database shows it once this returns. Nothing is kept between calls: accounts are read
// from the state database each time. Thread safety: no lock is taken; the engine and
// the database are safe from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "crypto/crypto.h"
#include "desktop/internal/app/mailbox.h"
#include "desktop/internal/app/oauth_login.h"
#include "desktop/internal/statedb/db.h"
#include "desktop/internal/sync/engine.h"

namespace vellumark::app {

// The mail server refused the address and password. Wrapped around the IMAP cause; the
// local API answers it with the code "imap_auth_rejected".
inline constexpr base::Sentinel ErrCredentialsRejected{
    "app: the mail server rejected these credentials"};

class Accounts {
 public:
  struct Config {
    sync::Engine* Engine = nullptr;  // required; not owned
    statedb::DB* Store = nullptr;    // required; not owned
    Connector Connect;               // required
    AutoDetect Detect;               // optional: unknown domains then fail
    // Accounts that sign in with the provider: the configured providers, the connector
    // (required for such accounts) and their token endpoints (the real ones when unset).
    oauth::Providers OAuthProviders;
    TokenConnector TokenConnect;
    TokenEndpointFactory OAuthEndpoints;
  };
  // `cipher` seals the passwords; it and the config's pointers must outlive this.
  Accounts(Config config, const crypto::ObjectCipher& cipher)
      : cfg_(std::move(config)), cipher_(cipher) {}
  Accounts(const Accounts&) = delete;
  Accounts& operator=(const Accounts&) = delete;

  // Checks the address and password against the mail server (the provider table, else
  // the auto-detector), seals the password, records the account and returns its id.
  // Rejected credentials wrap ErrCredentialsRejected; then nothing is recorded.
  base::Result<std::string> ConnectAccount(const base::Context& ctx, std::string_view address,
                                           std::string_view display_name,
                                           std::string_view password);
  // Adds an account that signs in with `provider` (an id of Config::OAuthProviders),
  // from the grant of a completed sign-in: the access token is tried on the provider's
  // IMAP server, then the account is recorded with the refresh token as its credential.
  // Rejected tokens wrap ErrCredentialsRejected.
  base::Result<std::string> ConnectOAuthAccount(const base::Context& ctx, std::string_view provider,
                                                std::string_view address,
                                                std::string_view display_name,
                                                const oauth::Grant& grant);
  // A new sign-in for an existing account (after "sign in again"): records the grant's
  // refresh token as the account's credential.
  base::Status ReauthorizeAccount(const base::Context& ctx, std::string_view account,
                                  std::string_view provider, const oauth::Grant& grant);
  // The sign-in provider of the account's credential; "" for a password.
  base::Result<std::string> OAuthProvider(const base::Context& ctx, std::string_view account);
  base::Status UpdateAccountPassword(const base::Context& ctx, std::string_view account,
                                     std::string_view password);
  // Stops archiving the account; its folders and archived mail stay.
  base::Status DisconnectAccount(const base::Context& ctx, std::string_view account);
  base::Status RemoveAccount(const base::Context& ctx, std::string_view account);

  // Logs in to the account's server with `cred`: its password, or an access token of its
  // refresh token (oauth_accounts.cpp). A grant that is gone wraps oauth::ErrSignInAgain.
  // Safe from several threads (archiving and provider purge).
  base::Result<std::unique_ptr<Mailbox>> Login(const base::Context& ctx,
                                               const statedb::AccountView& a,
                                               const statedb::Credential& cred);
  // Logs in to the account with its stored credential (provider purge and restores).
  base::Result<std::unique_ptr<Mailbox>> Open(const base::Context& ctx,
                                              std::string_view account_id);

 private:
  base::Status verifyLogin(const base::Context& ctx, const std::string& host, int port,
                           std::string_view user, std::string_view password);
  base::Result<std::string> sealPassword(std::string_view password);
  // Sign-in with the provider (oauth_accounts.cpp).
  base::Status recordOAuthCredential(const base::Context& ctx, const std::string& account,
                                     const OAuthSecret& secret);
  TokenSources& tokenSources();
  base::Result<std::unique_ptr<Mailbox>> tokenLogin(const base::Context& ctx,
                                                    const statedb::AccountView& a,
                                                    const std::string& user,
                                                    const OAuthSecret& secret);
  // The account's credential in the log once it differs from `refused` (pulled until
  // `deadline`); nullopt when none came.
  std::optional<OAuthSecret> newerCredential(const base::Context& ctx, const std::string& account,
                                             const std::string& refused,
                                             std::chrono::steady_clock::time_point deadline);

  Config cfg_;
  const crypto::ObjectCipher& cipher_;
  std::once_flag tokensOnce_;
  std::unique_ptr<TokenSources> tokens_;  // made on first use
};

// Helpers the parts share (accounts.cpp).

// The account with this id; "app: no account ..." when the state database has none.
base::Result<statedb::AccountView> FindAccount(const base::Context& ctx, statedb::DB& store,
                                               std::string_view account);
// Appends one record and pulls; each failure is "app: <what>: <cause>".
base::Status AppendAndPull(const base::Context& ctx, sync::Engine& engine, std::string_view op,
                           const std::string& payload, std::string_view record_what,
                           std::string_view pull_what);

}  // namespace vellumark::app
