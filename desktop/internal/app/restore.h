// Restoring archived mail to a connected IMAP account: what a restore is asked to do and
// reports (restore.cpp; the selection is the one an export takes, export.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "desktop/internal/app/accounts.h"
#include "desktop/internal/app/export.h"
#include "desktop/internal/app/mailbox.h"
#include "desktop/internal/app/read.h"
#include "desktop/internal/statedb/db.h"

namespace vellumark::app {

// Reasons kept in a restore's report, at most; the count goes on.
inline constexpr size_t kRestoreReasonsKept = 100;

struct RestoreProgress {
  std::string Mailbox;     // the target mailbox being written
  int64_t Done = 0;        // messages handled (appended, found there or skipped)
  int64_t Total = 0;       // messages of the selection
  int64_t Appended = 0;    // of those, appended in this run
  int64_t Bytes = 0;       // archived sizes of the messages handled
  int64_t TotalBytes = 0;  // archived sizes of the selection
};

struct RestoreOptions {
  // The connected account whose mailboxes the messages go to.
  std::string TargetAccount;
  // Every message into this mailbox (its full name on the target, made when missing);
  // empty: each message into its own folder's place on the target (the folder tree
  // made under the target's personal namespace, with its separator).
  std::string Mailbox;
  std::function<void(const RestoreProgress&)> Progress;
};

struct RestoreSkipped {
  std::string MessageUUID;  // empty when a whole mailbox failed
  std::string Mailbox;
  std::string Reason;  // the server's answer, or what went wrong
};

struct RestoreReport {
  int64_t Messages = 0;  // of the selection
  int64_t Appended = 0;
  int64_t Present = 0;  // already in the target mailbox: not appended again
  int64_t Failed = 0;   // refused by the target, in a mailbox that failed, or unreadable
  std::vector<RestoreSkipped> Reasons;  // the first kRestoreReasonsKept of them
  std::vector<std::string> Mailboxes;   // the target mailboxes written, in order
};

// Thread safety: no state of its own; one restore runs on its caller's thread, with
// the downloads ahead of it on threads of their own.
class Restorer {
 public:
  struct Config {
    statedb::DB* Store = nullptr;  // required; not owned
  };
  // `accounts` logs in to the target with its stored credential, `exporter` picks the
  // selection's messages and `reader` downloads and opens them. All must outlive this.
  Restorer(Config config, Accounts& accounts, Exporter& exporter, const MessageReader& reader)
      : cfg_(config), accounts_(accounts), exporter_(exporter), reader_(&reader) {}
  Restorer(const Restorer&) = delete;
  Restorer& operator=(const Restorer&) = delete;

  // Appends a selection to mailboxes of a connected account (APPEND with flags and the
  // sent time as internal date), never twice: a message the target mailbox holds already
  // (the same Message-ID and size, or the same content) is passed over, so a rerun after
  // an interruption appends only what is missing. A mailbox that cannot be made or read,
  // or a message the server refuses, is skipped and reported; the rest goes on. Fails on
  // a lost connection or a provider's limit (what was appended stays).
  base::Result<RestoreReport> RestoreToIMAP(const base::Context& ctx, const MessageSelection& sel,
                                            const RestoreOptions& options);

 private:
  Config cfg_;
  Accounts& accounts_;
  Exporter& exporter_;
  const MessageReader* reader_;
};

// The flags an archived message is appended with: from its mbox Status and X-Status
// fields when it has them (R seen, A answered, F flagged, T draft; D is left out so a
// restore never marks mail for expunging), else \Seen.
std::string RestoreFlags(std::string_view raw);

// The flags archived message `msg` is appended with: those it was archived with (never
// \Deleted or \Recent), else as RestoreFlags reads its bytes `raw`.
std::string AppendFlags(const base::Context& ctx, statedb::DB& store, std::string_view msg,
                        std::string_view raw);

// The message with every bare LF made CRLF, as IMAP servers want a message sent.
std::string WithCRLF(std::string_view raw);

// The target mailbox for an archived folder's name: "INBOX" stays INBOX, a name of a
// hierarchy ("A/B", or "INBOX.A.B" of a server with that namespace) is rebuilt under
// `prefix` with `separator` (0: a flat server, the parts joined by "_"); a separator
// inside a part becomes "_". No folder: "Restored".
std::string TargetMailbox(std::string_view folder_name, std::string_view prefix, char separator);

}  // namespace vellumark::app
