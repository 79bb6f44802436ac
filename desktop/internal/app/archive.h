// Archiving: new mail into the archive, from the accounts' IMAP mailboxes (archive.cpp,
// with the completeness check in completeness.cpp) and from local mail files
// (import.cpp). Both seal, push and record each message the same way, with the ids that
// `Identities` decides.
//
// Everything archiving learns goes into the change log as records; the state database
// changes only when the log is pulled and applied, except for device-local facts (the
// provider UIDs of newly archived messages, the mailboxes' UID maps and completeness,
// the text index of what was archived).
// Nothing is kept between calls: accounts, credentials and cursors are read from the
// state database each time.
//
// Thread safety: no lock is taken. Runs may overlap (a manual run beside a scheduled
// one): message ids are derived, so a message pushed twice is reported as already
// present, and cursor records carry absolute values. The progress callback is called on
// the run's own thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "crypto/crypto.h"
#include "desktop/internal/app/accounts.h"
#include "desktop/internal/app/identity.h"
#include "desktop/internal/app/import.h"
#include "desktop/internal/app/mailbox.h"
#include "desktop/internal/app/membership.h"
#include "desktop/internal/app/progress.h"
#include "desktop/internal/app/provider_purge.h"
#include "desktop/internal/imapclient/session.h"
#include "desktop/internal/statedb/db.h"
#include "desktop/internal/sync/engine.h"
#include "desktop/internal/sync/workers.h"

namespace vellumark::app {

// Messages per IMAP batch, and the bytes a batch holds at most (a single larger message
// is fetched alone).
inline constexpr int kBatchLimit = 200;
// Threads that read a fetched batch's messages (digests, texts to index) at most.
inline constexpr int kPrepareThreads = 4;
// Messages from this size on are read alone.
inline constexpr size_t kPrepareAloneBytes = size_t{1} << 20;
inline constexpr int64_t kBatchBytes = int64_t{32} << 20;
inline constexpr int kMailboxAttempts = 6;
inline constexpr std::chrono::milliseconds kRetryWait{2000};
// Messages refused earlier that a mailbox's run offers again.
inline constexpr int kRetryRefused = 20;

// A run stopped because the provider limits the account for now (its quota, bandwidth
// or connection limits) fails with "app: paused by the provider: <cause>", which wraps
// imapclient::ErrProviderLimit: what was archived stays, the next run resumes.

class Archiver {
 public:
  struct Config {
    std::string DeviceID;            // this device's id (accounts made by an import)
    sync::Engine* Engine = nullptr;  // required; not owned
    statedb::DB* Store = nullptr;    // required; not owned
    ProgressFunc Progress;           // optional
    int BatchLimit = kBatchLimit;
    int64_t BatchBytes = kBatchBytes;
    // A mailbox whose archiving fails on a fault that may pass (a dropped or silent
    // connection, a server error) is tried again on a new connection, with smaller
    // batches, up to this many times in a row without progress; the waits between
    // attempts start at RetryWait and double.
    int MailboxAttempts = kMailboxAttempts;
    std::chrono::milliseconds RetryWait = kRetryWait;
  };
  // `accounts` logs in with the stored credentials and `msg_overhead` is the sealed size
  // of a message minus its plaintext size; `ids` decides the messages' ids, and `roles`
  // learns the mailboxes' roles at each run. All must outlive this.
  Archiver(Config config, Accounts& accounts, size_t msg_overhead, Identities& ids,
           MailboxRoles& roles)
      : cfg_(std::move(config)),
        accounts_(accounts),
        msg_overhead_(msg_overhead),
        ids_(ids),
        roles_(roles) {}
  Archiver(const Archiver&) = delete;
  Archiver& operator=(const Archiver&) = delete;

  // --- From IMAP (archive.cpp) ---------------------------------------------------------

  // Archives every account with an active credential, in listing order, and returns
  // the number of messages newly archived. Stops at the first account whose run fails.
  base::Result<int64_t> SyncAll(const base::Context& ctx);
  // Archives every selectable mailbox of the account (INBOX first). A failing mailbox is
  // logged and skipped; the first such failure is returned at the end.
  base::Result<int64_t> SyncAccount(const base::Context& ctx, std::string_view account);
  // Accounts whose last run ended because their sign-in with the provider is gone (the
  // grant revoked or expired): they wait for the user to sign in again. A run that
  // succeeds, or a new sign-in (SignedIn), takes the account off.
  std::set<std::string> SignInNeeded() const;
  void NoteRun(std::string_view account, const base::Status& outcome);
  void SignedIn(std::string_view account);

  // --- From files (import.cpp) ---------------------------------------------------------

  // Archives the messages of an mbox file (Google Takeout's labels become folders)
  // through the same sealing, pushes and records as archiving, each message once: what
  // the account already holds is passed over by the same identity rules.
  base::Result<ImportReport> ImportMbox(const base::Context& ctx, const std::string& path,
                                        const ImportOptions& options);
  // The same for a Maildir or Maildir++ tree or a folder tree of .eml files (see
  // mailio::ListMailTree for the folders); the report counts files instead of bytes.
  base::Result<ImportReport> ImportTree(const base::Context& ctx, const std::string& root,
                                        const ImportOptions& options);

 private:
  // Adds what it archived to `*count`, also when it fails part-way.
  // Batches of at most `limit` messages and `bytes` bytes.
  base::Status syncMailbox(const base::Context& ctx, Mailbox& mb, const std::string& account,
                           const std::string& mailbox, int64_t archived_before, int64_t total,
                           int64_t* count, int limit, int64_t bytes);
  base::Result<std::vector<sync::PushResult>> push(const base::Context& ctx,
                                                   std::span<const sync::Message> msgs);
  // Pushes a batch; when the server refuses it, pushes its messages one by one and
  // leaves out those refused on their own, whose reasons ("refused", "too_large") are
  // set in `*skipped` (index → reason; their results are not meaningful).
  base::Result<std::vector<sync::PushResult>> pushOrSkip(const base::Context& ctx,
                                                         std::span<const sync::Message> msgs,
                                                         std::map<size_t, std::string>* skipped);

  // What archiving one fetched batch did (archive.cpp).
  struct BatchOutcome {
    bool Pushed = false;  // some of it was pushed (a pull then shows it)
    int64_t Added = 0;    // newly archived
    std::vector<std::pair<std::string, uint32_t>> ProviderUIDs;  // of the newly archived
  };
  // Decides the ids of fetched messages, pushes those the archive lacks (leaving out and
  // noting the ones refused on their own) and notes every UID in the mailbox map.
  base::Result<BatchOutcome> archiveFetched(const base::Context& ctx, const std::string& account,
                                            const std::string& mailbox, uint32_t uidvalidity,
                                            std::vector<imapclient::FetchedMessage>& fetched);
  void retryRefused(const base::Context& ctx, Mailbox& mb, const std::string& account,
                    const std::string& mailbox, uint32_t uidvalidity, int64_t* added);

  // A fetched batch with its ids decided (archive.cpp): the messages the archive lacks,
  // ready to push, with their UIDs, and the UIDs of those it holds already.
  struct PreparedBatch {
    std::vector<sync::Message> Msgs;
    std::vector<uint32_t> UIDs;
    std::vector<statedb::MailboxUID> Met;
    std::vector<std::pair<std::string, statedb::MessageText>> Texts;  // of Msgs, to index
    BatchIdentities Ids;
    FolderAdds Folders;  // archived messages met again here, from another mailbox
  };
  base::Result<PreparedBatch> prepareBatch(const base::Context& ctx, const std::string& account,
                                           const std::string& mailbox,
                                           std::vector<imapclient::FetchedMessage>& fetched,
                                           const BatchIdentities* earlier, sync::Workers* pool);
  base::Result<BatchOutcome> pushPrepared(const base::Context& ctx, const std::string& account,
                                          const std::string& mailbox, uint32_t uidvalidity,
                                          PreparedBatch& batch);

  // Completeness (completeness.cpp): the mailbox's UIDs at the server against what this
  // device knows is archived from it.
  base::Result<statedb::Completeness> checkMailbox(const base::Context& ctx, Mailbox& mb,
                                                   const std::string& account,
                                                   const std::string& mailbox);
  void report(const SyncProgress& p);
  // Importing (import.cpp): the account an import goes to, and the run over the
  // source's messages from the kept position on.
  base::Result<std::string> importAccount(const base::Context& ctx, const std::string& source_name,
                                          const ImportOptions& options);
  struct ImportRun;
  base::Status importMessages(const base::Context& ctx, ImportRun& run);

  Config cfg_;
  Accounts& accounts_;
  size_t msg_overhead_;
  Identities& ids_;
  MailboxRoles& roles_;
  mutable std::mutex signInMu_;
  std::set<std::string, std::less<>> signInNeeded_;  // guarded by signInMu_
};

}  // namespace vellumark::app
