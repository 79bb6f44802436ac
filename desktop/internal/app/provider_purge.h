// Provider purge: moving an account's archived old mail from its mailboxes to the
// provider's Trash over IMAP, never touching the archive (provider_purge.cpp).
//
// A message is moved only when its record is applied here, the archive server holds its
// archived copy, and the provider's message, fetched and compared, has the archived
// content. The Trash and junk mailboxes are left alone, by the roles the server gives
// them (`MailboxRoles`, which archiving runs keep up to date as well).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "crypto/crypto.h"
#include "desktop/internal/app/accounts.h"
#include "desktop/internal/app/identity.h"
#include "desktop/internal/app/mailbox.h"
#include "desktop/internal/app/progress.h"
#include "desktop/internal/imapclient/session.h"
#include "desktop/internal/statedb/db.h"
#include "desktop/internal/sync/interfaces.h"

namespace vellumark::app {

// The outcome of provider purge for one account.
struct ProviderPurgeResult {
  int64_t Moved = 0;
  int64_t Skipped = 0;     // not found at the provider, or without a safe archived copy
  int64_t FreedBytes = 0;  // archived sizes of the moved messages
  std::map<std::string, int64_t> MovedByMailbox;
};

// Whether provider purge leaves a listed mailbox alone: its role (SPECIAL-USE, else its
// name under the personal namespace) is Trash or Junk.
bool LeftOutOfPurge(const imapclient::ListEntry& mailbox,
                    const std::vector<imapclient::NamespacePrefix>& personal);

// Which of each account's mailboxes provider purge leaves alone, from the account's
// latest listing in this process (an archiving or a purge run). Safe from any thread.
class MailboxRoles {
 public:
  // Notes which of the account's listed mailboxes provider purge leaves alone.
  void Note(std::string_view account, const std::vector<imapclient::ListEntry>& listed,
            const std::vector<imapclient::NamespacePrefix>& personal);
  // By the noted roles; by the name alone for a mailbox not noted.
  bool LeftOut(std::string_view account, std::string_view mailbox) const;

 private:
  // account -> (mailbox -> left out of provider purge), from the latest listing.
  mutable std::mutex roles_mu_;
  std::map<std::string, std::map<std::string, bool>, std::less<>> left_out_;
};

class ProviderPurge {
 public:
  struct Config {
    statedb::DB* Store = nullptr;  // required; not owned
    // The archive server, where each message's archived copy is checked before it is
    // moved; the purge refuses to run without it. Not owned.
    sync::Backend* Server = nullptr;
  };
  // `accounts` logs in with the stored credentials; `ids` proves messages against their
  // archived copies; `roles` is shared with archiving. All must outlive this.
  ProviderPurge(Config config, Accounts& accounts, Identities& ids, MailboxRoles& roles)
      : cfg_(std::move(config)), accounts_(accounts), ids_(ids), roles_(roles) {}
  ProviderPurge(const ProviderPurge&) = delete;
  ProviderPurge& operator=(const ProviderPurge&) = delete;

  // Stores the provider UIDs of the account's archived messages found by Message-ID in
  // the mailbox they were archived from, so that a purge finds them by UID.
  base::Status BackfillProviderUIDs(const base::Context& ctx, std::string_view account);
  // Moves the account's archived messages sent before `cutoff` from their mailboxes to
  // the provider's Trash. Only a message whose record is applied here and whose
  // archived copy the archive server holds is moved; the Trash and junk mailboxes are
  // left alone. Nothing in the archive changes. `*result` holds the counts so far also
  // when an error ends the run. Progress: the mailbox, messages moved so far, the
  // account's total of candidates.
  base::Status RunProviderPurge(const base::Context& ctx, std::string_view account,
                                std::chrono::sys_seconds cutoff, const ProgressFunc& progress,
                                ProviderPurgeResult* result);
  // Whether provider purge leaves this mailbox of the account alone (its Trash and junk
  // mail): by the roles the server gave the mailboxes at this process's last archiving
  // or purge run of the account, by the name alone before such a run. The dry run counts
  // what the run would move through it.
  bool LeftOutOfPurge(std::string_view account, std::string_view mailbox) const {
    return roles_.LeftOut(account, mailbox);
  }

 private:
  // Logs in to the account's mail server with its stored credential.
  base::Result<std::unique_ptr<Mailbox>> openMailbox(const base::Context& ctx,
                                                     std::string_view account);

  Config cfg_;
  Accounts& accounts_;
  Identities& ids_;
  MailboxRoles& roles_;
};

}  // namespace vellumark::app
