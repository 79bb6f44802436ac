// The composition root of an unlocked archive's work: it builds the parts, each with one
// job and only the dependencies it uses, and offers their operations in one place.
//
//   Accounts       (accounts.h)        connect (password or sign-in), change the credential,
//                                      disconnect, remove; log in with a stored credential
//   Archiver       (archive.h)         archiving over IMAP and importing local mail files
//   Bin            (bin.h)             moving, the recycle bin, purge and erasure
//   ProviderPurge  (provider_purge.h)  moving archived old mail to the provider's Trash
//   MessageReader  (read.h)            reading, attachments and search
//   Exporter       (export.h)          exporting a selection to an mbox file or .eml files
//   Restorer       (restore.h)         restoring a selection to a connected IMAP account
//   TextIndexer    (textindex.h)       the background text index
//
// Shared by the parts: one object cipher, `Identities` (the ids of messages to be
// archived, identity.h) and `MailboxRoles` (which mailboxes provider purge leaves alone,
// learnt by archiving and purge runs alike). Each part can be built alone from its own
// config and these.
//
// Thread safety: the App adds no lock of its own; each part says what it allows.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "crypto/crypto.h"
#include "desktop/internal/app/accounts.h"
#include "desktop/internal/app/archive.h"
#include "desktop/internal/app/bin.h"
#include "desktop/internal/app/export.h"
#include "desktop/internal/app/identity.h"
#include "desktop/internal/app/import.h"
#include "desktop/internal/app/mailbox.h"
#include "desktop/internal/app/oauth_login.h"
#include "desktop/internal/app/progress.h"
#include "desktop/internal/app/provider_purge.h"
#include "desktop/internal/app/read.h"
#include "desktop/internal/app/restore.h"
#include "desktop/internal/app/textindex.h"
#include "desktop/internal/statedb/db.h"
#include "desktop/internal/sync/engine.h"

namespace vellumark::app {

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

class App {
 public:
  // Fails without an engine, a store or a connector, or with an ADK that is not 32
  // bytes. The ADK is wiped from the config once the ciphers are made.
  static base::Result<std::unique_ptr<App>> New(Config config);
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // What each operation does is told at the part's declaration.

  // --- Accounts ------------------------------------------------------------------------
  base::Result<std::string> ConnectAccount(const base::Context& ctx, std::string_view address,
                                           std::string_view display_name,
                                           std::string_view password) {
    return accounts_.ConnectAccount(ctx, address, display_name, password);
  }
  base::Result<std::string> ConnectOAuthAccount(const base::Context& ctx, std::string_view provider,
                                                std::string_view address,
                                                std::string_view display_name,
                                                const oauth::Grant& grant) {
    return accounts_.ConnectOAuthAccount(ctx, provider, address, display_name, grant);
  }
  base::Status ReauthorizeAccount(const base::Context& ctx, std::string_view account,
                                  std::string_view provider, const oauth::Grant& grant) {
    VL_TRY(accounts_.ReauthorizeAccount(ctx, account, provider, grant));
    archiver_.SignedIn(account);
    return base::Ok();
  }
  base::Result<std::string> OAuthProvider(const base::Context& ctx, std::string_view account) {
    return accounts_.OAuthProvider(ctx, account);
  }
  base::Status UpdateAccountPassword(const base::Context& ctx, std::string_view account,
                                     std::string_view password) {
    return accounts_.UpdateAccountPassword(ctx, account, password);
  }
  base::Status DisconnectAccount(const base::Context& ctx, std::string_view account) {
    return accounts_.DisconnectAccount(ctx, account);
  }
  base::Status RemoveAccount(const base::Context& ctx, std::string_view account) {
    return accounts_.RemoveAccount(ctx, account);
  }

  // --- Archiving and importing ---------------------------------------------------------
  base::Result<int64_t> SyncAll(const base::Context& ctx) { return archiver_.SyncAll(ctx); }
  base::Result<int64_t> SyncAccount(const base::Context& ctx, std::string_view account) {
    auto n = archiver_.SyncAccount(ctx, account);
    if (!ctx.Done())
      archiver_.NoteRun(account, n ? base::Ok() : base::Status(base::Fail(n.error())));
    return n;
  }
  // Accounts waiting for a new sign-in with their provider (see Archiver).
  std::set<std::string> SignInNeeded() const { return archiver_.SignInNeeded(); }
  base::Result<ImportReport> ImportMbox(const base::Context& ctx, const std::string& path,
                                        const ImportOptions& options) {
    return archiver_.ImportMbox(ctx, path, options);
  }
  base::Result<ImportReport> ImportTree(const base::Context& ctx, const std::string& root,
                                        const ImportOptions& options) {
    return archiver_.ImportTree(ctx, root, options);
  }

  // --- Exporting -----------------------------------------------------------------------
  base::Result<ExportResult> ExportMbox(
      const base::Context& ctx, std::string_view folder, std::string_view account,
      const std::string& dir, std::string_view name,
      const std::function<void(int64_t done, int64_t total)>& progress = {}) {
    return exporter_.ExportMbox(ctx, folder, account, dir, name, progress);
  }

  // --- Export of a selection and restore to IMAP ---------------------------------------
  base::Result<std::vector<statedb::MessageView>> SelectMessages(const base::Context& ctx,
                                                                 const MessageSelection& sel) {
    return exporter_.SelectMessages(ctx, sel);
  }
  base::Result<ExportResult> ExportSelection(
      const base::Context& ctx, const MessageSelection& sel, const std::string& dir,
      std::string_view name, bool eml_tree,
      const std::function<void(int64_t done, int64_t total)>& progress = {}) {
    return exporter_.ExportSelection(ctx, sel, dir, name, eml_tree, progress);
  }
  base::Result<RestoreReport> RestoreToIMAP(const base::Context& ctx, const MessageSelection& sel,
                                            const RestoreOptions& options) {
    return restorer_.RestoreToIMAP(ctx, sel, options);
  }

  // --- Reading -------------------------------------------------------------------------
  base::Result<MessageBody> ReadMessage(const base::Context& ctx, std::string_view id) const {
    return reader_->ReadMessage(ctx, id);
  }
  base::Result<base::Bytes> RawMessage(const base::Context& ctx, std::string_view id) const {
    return reader_->RawMessage(ctx, id);
  }
  base::Result<AttachmentContent> AttachmentData(const base::Context& ctx, std::string_view id,
                                                 int64_t index) const {
    return reader_->AttachmentData(ctx, id, index);
  }
  base::Result<statedb::SearchResult> Search(const base::Context& ctx, std::string_view query,
                                             int64_t limit, int64_t offset = 0) const {
    return reader_->Search(ctx, query, limit, offset);
  }
  base::Result<std::vector<statedb::MessageView>> Conversation(const base::Context& ctx,
                                                               std::string_view id) const {
    return reader_->Conversation(ctx, id);
  }

  // --- Text index ----------------------------------------------------------------------
  base::Result<bool> IndexArchivedText(const base::Context& ctx,
                                       std::chrono::steady_clock::duration budget) {
    return text_index_.IndexArchivedText(ctx, budget);
  }
  TextIndexState TextIndexing() const { return text_index_.TextIndexing(); }

  // --- Moving, recycle bin, purge and erasure ------------------------------------------
  base::Status MoveMessage(const base::Context& ctx, std::string_view message,
                           std::string_view folder) {
    return bin_.MoveMessage(ctx, message, folder);
  }
  base::Status DeleteMessage(const base::Context& ctx, std::string_view message) {
    return bin_.DeleteMessage(ctx, message);
  }
  base::Status RestoreMessage(const base::Context& ctx, std::string_view message) {
    return bin_.RestoreMessage(ctx, message);
  }
  base::Status PurgeMessage(const base::Context& ctx, std::string_view message,
                            const PurgeOptions& options = {}) {
    return bin_.PurgeMessage(ctx, message, options);
  }
  base::Status BinMessages(const base::Context& ctx, std::span<const std::string> ids,
                           std::string_view rule_id = {}, int64_t binned_at = 0,
                           int64_t* recorded = nullptr) {
    return bin_.BinMessages(ctx, ids, rule_id, binned_at, recorded);
  }
  base::Status PurgeMessages(const base::Context& ctx, std::span<const std::string> ids,
                             const PurgeOptions& options = {}, PurgeResult* result = nullptr) {
    return bin_.PurgeMessages(ctx, ids, options, result);
  }
  base::Status EraseAccount(const base::Context& ctx, std::string_view account,
                            PurgeOptions options = {}) {
    return bin_.EraseAccount(ctx, account, std::move(options));
  }

  // --- Provider purge ------------------------------------------------------------------
  base::Status BackfillProviderUIDs(const base::Context& ctx, std::string_view account) {
    return provider_purge_.BackfillProviderUIDs(ctx, account);
  }
  base::Status RunProviderPurge(const base::Context& ctx, std::string_view account,
                                std::chrono::sys_seconds cutoff, const ProgressFunc& progress,
                                ProviderPurgeResult* result) {
    return provider_purge_.RunProviderPurge(ctx, account, cutoff, progress, result);
  }
  bool LeftOutOfPurge(std::string_view account, std::string_view mailbox) const {
    return provider_purge_.LeftOutOfPurge(account, mailbox);
  }

 private:
  App(const Config& config, crypto::ObjectCipher cipher, std::unique_ptr<MessageReader> reader);

  // Declared in the order they are built: later members refer to earlier ones.
  const crypto::ObjectCipher cipher_;
  const size_t msg_overhead_;  // sealed size of a message minus its plaintext size
  const std::unique_ptr<MessageReader> reader_;
  MailboxRoles roles_;
  Identities identities_;
  Accounts accounts_;
  Archiver archiver_;
  Bin bin_;
  ProviderPurge provider_purge_;
  Exporter exporter_;
  Restorer restorer_;
  TextIndexer text_index_;
};

}  // namespace vellumark::app
