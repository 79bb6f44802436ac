// The archiving orchestrator of an unlocked archive: mail accounts (connect, change the
// password, disconnect, remove) and the incremental archiving run that fetches new mail
// over IMAP, pushes it through the sync engine in batches and reports progress.
//
// Everything the App learns goes into the change log as records; the state database
// changes only when the log is pulled and applied, except for the device-local provider
// UIDs of newly archived messages. The App keeps no state of its own between calls:
// accounts, credentials and cursors are read from the state database each time.
//
// Thread safety: the App takes no lock. Runs may overlap (a manual run beside a
// scheduled one): message ids are derived, so a message pushed twice is reported as
// already present, and cursor records carry absolute values. The progress callback is
// called on the run's own thread.
//
// Files: accounts.cpp (accounts), archive.cpp (the archiving run), mailbox.cpp (the IMAP
// session behind `Mailbox`), bin.cpp (moving, the recycle bin, purge and erasure),
// provider_purge.cpp (moving archived mail to the provider's Trash). Features that read
// the archive add their operations to this class in files of their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "crypto/crypto.h"
#include "desktop/internal/app/identity.h"
#include "desktop/internal/app/import.h"
#include "desktop/internal/app/oauth_login.h"
#include "desktop/internal/app/read.h"
#include "desktop/internal/app/restore.h"
#include "desktop/internal/imapclient/session.h"
#include "desktop/internal/statedb/db.h"
#include "desktop/internal/sync/engine.h"
#include "desktop/internal/sync/workers.h"

namespace vellumark::app {

// The mail server refused the address and password. Wrapped around the IMAP cause; the
// local API answers it with the code "imap_auth_rejected".
inline constexpr base::Sentinel ErrCredentialsRejected{
    "app: the mail server rejected these credentials"};

// Progress of long archive work: the account, the mailbox that just finished a batch,
// messages newly archived so far in this run of the account, and the sum of the
// message counts of the account's mailboxes at the start of the run.
struct SyncProgress {
  std::string AccountUUID;
  std::string Folder;
  int64_t Archived = 0;
  int64_t Total = 0;
  bool operator==(const SyncProgress&) const = default;
};

// The IMAP operations archiving needs (an `imapclient::Session` in the program). One
// caller at a time.
class Mailbox {
 public:
  virtual ~Mailbox() = default;
  // Every mailbox of the account with its LIST attributes, in the server's order.
  virtual base::Result<std::vector<imapclient::ListEntry>> ListMailboxes(
      const base::Context& ctx) = 0;
  virtual base::Result<uint32_t> MessageCount(const base::Context& ctx,
                                              std::string_view mailbox) = 0;
  // The next messages above `last_uid` (all when `uid_validity` is 0 or no longer the
  // server's), at most `limit` of them and, beyond the first, at most `max_bytes`
  // together.
  virtual base::Result<imapclient::FetchResult> FetchSince(const base::Context& ctx,
                                                           std::string_view mailbox,
                                                           uint32_t uid_validity, uint32_t last_uid,
                                                           int limit, int64_t max_bytes) = 0;
  virtual base::Status Logout(const base::Context& ctx) = 0;
  // What provider purge needs (read-only but for MoveToTrash), as imapclient::Session
  // offers them.
  virtual base::Result<uint32_t> UIDValidityOf(const base::Context& ctx,
                                               std::string_view mailbox) = 0;
  virtual base::Result<std::pair<uint32_t, bool>> SearchByMessageID(
      const base::Context& ctx, std::string_view mailbox, std::string_view message_id) = 0;
  virtual base::Result<imapclient::MessageIDMapResult> MessageIDMap(const base::Context& ctx,
                                                                    std::string_view mailbox) = 0;
  virtual base::Result<std::vector<uint32_t>> PresentUIDs(const base::Context& ctx,
                                                          std::string_view mailbox,
                                                          const std::vector<uint32_t>& uids) = 0;
  // Returns the UIDs moved (those the mailbox still held).
  virtual base::Result<std::vector<uint32_t>> MoveToTrash(const base::Context& ctx,
                                                          std::string_view source,
                                                          std::string_view trash,
                                                          const std::vector<uint32_t>& uids) = 0;
  // The personal namespace's prefixes; one empty prefix for a server without namespaces.
  virtual base::Result<std::vector<imapclient::NamespacePrefix>> PersonalNamespaces(
      const base::Context&) {
    return std::vector<imapclient::NamespacePrefix>{{}};
  }
  // The session behind it, for operations this interface does not offer; may be null.
  virtual imapclient::Session* session() { return nullptr; }
  // Every UID the mailbox holds, read-only (the completeness check).
  virtual base::Result<imapclient::MailboxUIDsResult> MailboxUIDs(const base::Context& ctx,
                                                                  std::string_view mailbox) {
    if (auto* s = session()) return s->MailboxUIDs(ctx, mailbox);
    return base::Fail(base::Error::New("app: listing a mailbox's UIDs is not available"));
  }
  // The raw bytes of a few messages, read-only (provider purge's proof of identity).
  virtual base::Result<std::map<uint32_t, base::Bytes>> FetchRaw(
      const base::Context& ctx, std::string_view mailbox, const std::vector<uint32_t>& uids) {
    if (auto* s = session()) return s->FetchRaw(ctx, mailbox, uids);
    return base::Fail(base::Error::New("app: fetching messages by UID is not available"));
  }
  // Writing a mailbox, for restores (imapclient::Session's operations of the same names).
  virtual base::Result<std::vector<imapclient::StoredMessage>> StoredMessages(
      const base::Context& ctx, std::string_view mailbox) {
    if (auto* s = session()) return s->StoredMessages(ctx, mailbox);
    return base::Fail(base::Error::New("app: listing a mailbox is not available"));
  }
  virtual base::Result<uint32_t> Append(const base::Context& ctx, std::string_view mailbox,
                                        std::string_view flags, int64_t internal_date,
                                        std::string_view raw) {
    if (auto* s = session()) return s->Append(ctx, mailbox, flags, internal_date, raw);
    return base::Fail(base::Error::New("app: appending is not available"));
  }
  // false when the server cannot take several messages in one command.
  virtual base::Result<bool> AppendMany(const base::Context& ctx, std::string_view mailbox,
                                        std::span<const imapclient::AppendMessage> messages) {
    if (auto* s = session()) return s->AppendMany(ctx, mailbox, messages);
    return false;
  }
  virtual base::Status CreateMailbox(const base::Context& ctx, std::string_view mailbox) {
    if (auto* s = session()) return s->CreateMailbox(ctx, mailbox);
    return base::Fail(base::Error::New("app: creating a mailbox is not available"));
  }
  virtual base::Result<char> HierarchySeparator(const base::Context& ctx) {
    if (auto* s = session()) return s->HierarchySeparator(ctx);
    return '/';
  }
};

// Connects and logs in to a known server (implicit TLS in the program).
using Connector = std::function<base::Result<std::unique_ptr<Mailbox>>(
    const base::Context& ctx, const std::string& host, int port, std::string_view user,
    std::string_view password)>;

// Finds a working server for an address (logging in to it) and returns its host and
// port. Rejected credentials wrap imapclient::ErrAuthFailed.
using AutoDetect = std::function<base::Result<std::pair<std::string, int>>(
    const base::Context& ctx, std::string_view address, std::string_view password)>;

using ProgressFunc = std::function<void(const SyncProgress&)>;

// Deletes sealed message objects on the archive server (the cloud client in the
// program). Called from several threads at once.
class ObjectRemover {
 public:
  virtual ~ObjectRemover() = default;
  virtual base::Status DeleteObject(const base::Context& ctx, std::string_view id) = 0;
  // Deletes many in few requests; on failure any of them may remain. The default
  // deletes them one by one.
  virtual base::Status DeleteObjects(const base::Context& ctx, std::span<const std::string> ids) {
    for (const std::string& id : ids) VL_TRY(DeleteObject(ctx, id));
    return base::Ok();
  }
};

// A restore of a message the archive no longer holds, and a purge of a message that is
// not in the recycle bin. Their texts are what the user is shown.
inline constexpr base::Sentinel ErrPermanentlyDeleted{
    "this item was permanently deleted and can no longer be recovered"};
inline constexpr base::Sentinel ErrNotInBin{"message is not in the recycle bin"};

// Records per append of a batched bin or purge, and objects deleted at the same time.
inline constexpr int kPurgeBatch = 1024;
inline constexpr int kPurgeDeleters = 8;

// How PurgeMessages works and reports.
struct PurgeOptions {
  int Batch = kPurgeBatch;        // records per append, at most sync::kMaxAppendBatch
  int Deleters = kPurgeDeleters;  // object deletions in flight at once
  // Called after every appended batch with the ids recorded so far, then again during
  // the object deletions (every 50, and at the end) with the objects handled so far;
  // `total` is the number of ids both times. Called on one thread at a time.
  std::function<void(bool deleting, int64_t done, int64_t total)> Progress;
  // A failed object deletion, after it was passed over; logged by default.
  std::function<void(const std::string& id, const base::Error& err)> DeleteFailed;
};

struct PurgeResult {
  int64_t Recorded = 0;        // ids whose msg_purged record the server accepted
  int64_t ObjectsDeleted = 0;  // of those, objects deleted on the server
  int64_t ObjectsFailed = 0;   // of those, objects whose deletion failed
  // The failure of the pull after the appends, if it failed; the records are on the
  // server all the same and the next pull applies them.
  std::optional<base::Error> PullError;
};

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

struct Config {
  crypto::ADK ADK;                 // seals credentials and messages
  std::string DeviceID;            // this device's id
  sync::Engine* Engine = nullptr;  // required; not owned
  statedb::DB* Store = nullptr;    // required; not owned
  Connector Connect;               // required
  AutoDetect Detect;               // optional: unknown domains then fail
  // Accounts that sign in with the provider: the configured providers, the connector
  // (required for such accounts) and their token endpoints (the real ones when unset).
  oauth::Providers OAuthProviders;
  TokenConnector TokenConnect;
  TokenEndpointFactory OAuthEndpoints;
  ProgressFunc Progress;             // optional
  ObjectFetcher* Objects = nullptr;  // optional: reading mail fails without it; not owned
  ObjectRemover* Remover = nullptr;  // optional: purges then leave objects to the server
  // The archive server, where provider purge checks each message's archived copy
  // before it moves the message; provider purge refuses to run without it.
  sync::Backend* Server = nullptr;
  int BatchLimit = kBatchLimit;
  int64_t BatchBytes = kBatchBytes;
  // A mailbox whose archiving fails on a fault that may pass (a dropped or silent
  // connection, a server error) is tried again on a new connection, with smaller
  // batches, up to this many times in a row without progress; the waits between
  // attempts start at RetryWait and double.
  int MailboxAttempts = kMailboxAttempts;
  std::chrono::milliseconds RetryWait = kRetryWait;
};

// The program's connector and auto-detector over imapclient (implicit TLS only; a
// server found with STARTTLS is refused).
Connector IMAPConnector();
AutoDetect IMAPAutoDetect();
// A Mailbox over a logged-in session.
std::unique_ptr<Mailbox> SessionMailbox(std::unique_ptr<imapclient::Session> session);

// The outcome of provider purge for one account.
struct ProviderPurgeResult {
  int64_t Moved = 0;
  int64_t Skipped = 0;     // not found at the provider, or without a safe archived copy
  int64_t FreedBytes = 0;  // archived sizes of the moved messages
  std::map<std::string, int64_t> MovedByMailbox;
};

// The background indexing of archived mail's text (App::IndexArchivedText).
struct TextIndexState {
  int64_t Indexed = 0;  // messages whose text is indexed (or found unreadable)
  int64_t Total = 0;    // messages of the archive, binned ones included
  bool Active = false;  // a pass is running
};

// Messages fetched and indexed per transaction by a background pass.
inline constexpr int64_t kTextIndexBatch = 32;

// What the search index reads of a message at most, and how attachments give text.
TextLimits IndexLimits();

class App {
 public:
  // Fails without an engine, a store or a connector, or with an ADK that is not 32
  // bytes.
  static base::Result<std::unique_ptr<App>> New(Config config);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // --- Accounts (accounts.cpp) ---------------------------------------------------------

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

  // --- Archiving (archive.cpp) ---------------------------------------------------------

  // Archives every account with an active credential, in listing order, and returns
  // the number of messages newly archived. Stops at the first account whose run fails.
  base::Result<int64_t> SyncAll(const base::Context& ctx);
  // Archives every selectable mailbox of the account (INBOX first). A failing mailbox is
  // logged and skipped; the first such failure is returned at the end.
  base::Result<int64_t> SyncAccount(const base::Context& ctx, std::string_view account);

  // --- Importing (import.cpp) ---------------------------------------------------------

  // Archives the messages of an mbox file (Google Takeout's labels become folders)
  // through the same sealing, pushes and records as archiving, each message once: what
  // the account already holds is passed over by the same identity rules.
  base::Result<ImportReport> ImportMbox(const base::Context& ctx, const std::string& path,
                                        const ImportOptions& options);
  // The same for a Maildir or Maildir++ tree or a folder tree of .eml files (see
  // mailio::ListMailTree for the folders); the report counts files instead of bytes.
  base::Result<ImportReport> ImportTree(const base::Context& ctx, const std::string& root,
                                        const ImportOptions& options);
  // Writes the live messages of a folder (its key; "" for every folder) of an account
  // ("" for every account) to a new mbox file (mboxrd, 0600) in `dir`, named `name` or,
  // when taken, the next free numbered name; one message in memory at a time, oldest
  // first. A file left by a failed export is removed.
  base::Result<ExportResult> ExportMbox(
      const base::Context& ctx, std::string_view folder, std::string_view account,
      const std::string& dir, std::string_view name,
      const std::function<void(int64_t done, int64_t total)>& progress = {});

  // --- Export of a selection and restore to IMAP (export.cpp, restore.cpp) -------

  // The live messages of a selection, oldest first.
  base::Result<std::vector<statedb::MessageView>> SelectMessages(const base::Context& ctx,
                                                                 const MessageSelection& sel);
  // Writes a selection to a new mbox file (as ExportMbox), or with `eml_tree` to a new
  // folder `name` in `dir` holding one .eml file per message under its folder's path.
  base::Result<ExportResult> ExportSelection(
      const base::Context& ctx, const MessageSelection& sel, const std::string& dir,
      std::string_view name, bool eml_tree,
      const std::function<void(int64_t done, int64_t total)>& progress = {});
  // Appends a selection to mailboxes of a connected account (APPEND with flags and the
  // sent time as internal date), never twice: a message the target mailbox holds already
  // (the same Message-ID and size, or the same content) is passed over, so a rerun after
  // an interruption appends only what is missing. A mailbox that cannot be made or read,
  // or a message the server refuses, is skipped and reported; the rest goes on. Fails on
  // a lost connection or a provider's limit (what was appended stays).
  base::Result<RestoreReport> RestoreToIMAP(const base::Context& ctx, const MessageSelection& sel,
                                            const RestoreOptions& options);

  // --- Reading (read.cpp) --------------------------------------------------------------

  // The archived message downloaded, opened and parsed for the viewer.
  base::Result<MessageBody> ReadMessage(const base::Context& ctx, std::string_view id) const;
  // The archived message downloaded and opened, as it was archived (not parsed).
  base::Result<base::Bytes> RawMessage(const base::Context& ctx, std::string_view id) const;
  // One attachment of the message, by its index in the message's attachment list.
  base::Result<AttachmentContent> AttachmentData(const base::Context& ctx, std::string_view id,
                                                 int64_t index) const;
  // Full-text search; an empty query lists nothing.
  base::Result<statedb::SearchResult> Search(const base::Context& ctx, std::string_view query,
                                             int64_t limit, int64_t offset = 0) const;
  // The messages of the conversation of message `id`, oldest first.
  base::Result<std::vector<statedb::MessageView>> Conversation(const base::Context& ctx,
                                                               std::string_view id) const;

  // --- Text index (textindex.cpp) -----------------------------------------------------

  // Fetches, opens and indexes archived messages whose text this device has not
  // indexed, newest first, until none is left (true) or `budget` has passed (false).
  // A message that cannot be fetched is skipped until the next pass (eight in a row end
  // the pass with an error); one that cannot be opened is indexed as unreadable. Safe to
  // stop at any point.
  base::Result<bool> IndexArchivedText(const base::Context& ctx,
                                       std::chrono::steady_clock::duration budget);
  TextIndexState TextIndexing() const;

  // --- Moving, recycle bin, purge and erasure (bin.cpp) ---------------------------------
  //
  // Each operation appends its records and then pulls; a failed pull is not an error
  // (the records are on the server and the next pull applies them) unless stated.

  // Moves a message to a mail folder (its key), or out of every folder with "". The
  // folder is not checked. Appends only: the caller pulls.
  base::Status MoveMessage(const base::Context& ctx, std::string_view message,
                           std::string_view folder);
  // Moves a live message to the recycle bin; a binned or unknown one is left alone.
  base::Status DeleteMessage(const base::Context& ctx, std::string_view message);
  // Takes a message out of the recycle bin; a live one is left alone, an unknown one
  // fails with ErrPermanentlyDeleted.
  base::Status RestoreMessage(const base::Context& ctx, std::string_view message);
  // Erases a binned message for good: its record first, then its object (a failed
  // deletion is reported through `options.DeleteFailed`). An unknown message is done
  // already; a live one fails with ErrNotInBin.
  base::Status PurgeMessage(const base::Context& ctx, std::string_view message,
                            const PurgeOptions& options = {});

  // Bins many messages, `msg_deleted` records in batches of kPurgeBatch (one server call
  // each), then pulls once. With a rule id the records name the rule and the time they
  // were binned (Unix seconds). Stops at the first failed batch; `*recorded` (when given)
  // holds the ids appended so far. The ids are not checked.
  base::Status BinMessages(const base::Context& ctx, std::span<const std::string> ids,
                           std::string_view rule_id = {}, int64_t binned_at = 0,
                           int64_t* recorded = nullptr);
  // Erases many messages for good: `msg_purged` records in batches (one server call
  // each), one pull, then the objects of the recorded ids, several at a time. A record
  // always lands before its object is deleted. The first failed batch stops the appends;
  // the objects of the batches before it are deleted all the same, and that failure is
  // returned. `result` (when given) holds the counts also on failure.
  base::Status PurgeMessages(const base::Context& ctx, std::span<const std::string> ids,
                             const PurgeOptions& options = {}, PurgeResult* result = nullptr);
  // Purges every message of an account, live or binned, as PurgeMessages does. Without
  // `options.Progress` it reports through Config::Progress (the account, no folder, done,
  // total; the count starts again at 0 for the deletions). Fails with the first failed
  // batch, else with the failed pull; the account itself stays.
  base::Status EraseAccount(const base::Context& ctx, std::string_view account,
                            PurgeOptions options = {});

  // --- Provider purge (provider_purge.cpp) ---------------------------------------------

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
  bool LeftOutOfPurge(std::string_view account, std::string_view mailbox) const;

 private:
  explicit App(Config config, crypto::ObjectCipher cipher);
  // Logs in to the account's mail server with its stored password.
  base::Result<std::unique_ptr<Mailbox>> openMailbox(const base::Context& ctx,
                                                     std::string_view account);
  // Logs in to the account's server with `cred`: its password, or an access token of its
  // refresh token (oauth_login.cpp). A grant that is gone wraps oauth::ErrSignInAgain.
  base::Result<std::unique_ptr<Mailbox>> login(const base::Context& ctx,
                                               const statedb::AccountView& a,
                                               const statedb::Credential& cred);
  base::Status recordOAuthCredential(const base::Context& ctx, const std::string& account,
                                     const OAuthSecret& secret);
  TokenSources& tokenSources();

  base::Result<statedb::AccountView> findAccount(const base::Context& ctx,
                                                 std::string_view account);
  base::Status verifyLogin(const base::Context& ctx, const std::string& host, int port,
                           std::string_view user, std::string_view password);
  base::Result<std::string> sealPassword(std::string_view password);
  base::Status appendAndPull(const base::Context& ctx, std::string_view op,
                             const std::string& payload, std::string_view record_what,
                             std::string_view pull_what);
  base::Status appendMessageOp(const base::Context& ctx, std::string_view op,
                               std::string_view message, std::string_view what);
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

  // Identity (identity.cpp). Decisions of the current batch not yet in the state
  // database: Message-ID → (digest, id), and digest → id for messages without one.
  // While a batch is decided before the one ahead of it is applied, `earlier` holds
  // the decisions of that one, which count as this batch's own.
  struct BatchIdentities {
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> byMessageID;
    std::map<std::string, std::string> byDigest;
    const BatchIdentities* earlier = nullptr;
  };
  // A fetched batch with its ids decided (archive.cpp): the messages the archive lacks,
  // ready to push, with their UIDs, and the UIDs of those it holds already.
  struct PreparedBatch {
    std::vector<sync::Message> Msgs;
    std::vector<uint32_t> UIDs;
    std::vector<statedb::MailboxUID> Met;
    std::vector<std::pair<std::string, statedb::MessageText>> Texts;  // of Msgs, to index
    BatchIdentities Ids;
  };
  base::Result<PreparedBatch> prepareBatch(const base::Context& ctx, const std::string& account,
                                           const std::string& mailbox,
                                           std::vector<imapclient::FetchedMessage>& fetched,
                                           const BatchIdentities* earlier, sync::Workers* pool);
  base::Result<BatchOutcome> pushPrepared(const base::Context& ctx, const std::string& account,
                                          const std::string& mailbox, uint32_t uidvalidity,
                                          PreparedBatch& batch);
  // The id of a fetched message; `*archived` tells whether the state database already
  // holds that message (then it is not pushed again).
  base::Result<std::string> messageUUID(const base::Context& ctx, const std::string& account,
                                        const std::string& message_id, const ContentDigest& digest,
                                        int64_t raw_size, BatchIdentities& batch, bool* archived);
  // The content digest of an archived message, from the state database or, for one
  // recorded without it, from its archived object (then kept on the device). nullopt
  // when it cannot be known here (no object fetcher).
  base::Result<std::optional<ContentDigest>> archivedDigest(const base::Context& ctx,
                                                            const std::string& msg_uuid,
                                                            const std::string& known_hex,
                                                            int64_t known_size);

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
  // Notes which of the account's listed mailboxes provider purge leaves alone.
  void noteRoles(std::string_view account, const std::vector<imapclient::ListEntry>& listed,
                 const std::vector<imapclient::NamespacePrefix>& personal);

  Config cfg_;
  crypto::ObjectCipher cipher_;
  std::once_flag tokensOnce_;
  std::unique_ptr<TokenSources> tokens_;  // made on first use
  size_t msg_overhead_ = 0;               // sealed size of a message minus its plaintext size
  std::unique_ptr<MessageReader> reader_;
  mutable std::mutex textMu_;
  TextIndexState textState_;
  // account -> (mailbox -> left out of provider purge), from the latest listing.
  mutable std::mutex roles_mu_;
  std::map<std::string, std::map<std::string, bool>, std::less<>> left_out_;
};

// Whether provider purge leaves a listed mailbox alone: its role (SPECIAL-USE, else its
// name under the personal namespace) is Trash or Junk.
bool LeftOutOfPurge(const imapclient::ListEntry& mailbox,
                    const std::vector<imapclient::NamespacePrefix>& personal);

}  // namespace vellumark::app
