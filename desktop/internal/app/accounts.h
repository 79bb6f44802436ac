// Mail accounts of an unlocked archive: connecting (checking the address and password
// against the mail server), changing the password, disconnecting and removing.
//
// Every change is a record of the change log, appended and then pulled, so the state
// database shows it once this returns. Nothing is kept between calls: accounts are read
// from the state database each time. Thread safety: no lock is taken; the engine and
// the database are safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "crypto/crypto.h"
#include "desktop/internal/app/mailbox.h"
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
  base::Status UpdateAccountPassword(const base::Context& ctx, std::string_view account,
                                     std::string_view password);
  // Stops archiving the account; its folders and archived mail stay.
  base::Status DisconnectAccount(const base::Context& ctx, std::string_view account);
  base::Status RemoveAccount(const base::Context& ctx, std::string_view account);

 private:
  base::Status verifyLogin(const base::Context& ctx, const std::string& host, int port,
                           std::string_view user, std::string_view password);
  base::Result<std::string> sealPassword(std::string_view password);

  Config cfg_;
  const crypto::ObjectCipher& cipher_;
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
