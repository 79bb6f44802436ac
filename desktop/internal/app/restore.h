// Mail out of the archive: which messages an export or a restore takes, and what a
// restore to an IMAP mailbox is asked to do and reports.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vellumark::app {

// The messages an export or a restore takes, the first that is set of: these ids (live
// ones only), the matches of a search, a folder key (of one account with `Account`),
// every folder of an account. Nothing set: the whole archive.
struct MessageSelection {
  std::vector<std::string> Messages;
  std::string Query;
  std::string Folder;
  std::string Account;
};

// Messages a selection may take at most (a search or a selection beyond it is cut).
inline constexpr int64_t kMaxSelected = 1'000'000;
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

// The flags an archived message is appended with: from its mbox Status and X-Status
// fields when it has them (R seen, A answered, F flagged, T draft; D is left out so a
// restore never marks mail for expunging), else \Seen.
std::string RestoreFlags(std::string_view raw);

// The message with every bare LF made CRLF, as IMAP servers want a message sent.
std::string WithCRLF(std::string_view raw);

// The target mailbox for an archived folder's name: "INBOX" stays INBOX, a name of a
// hierarchy ("A/B", or "INBOX.A.B" of a server with that namespace) is rebuilt under
// `prefix` with `separator` (0: a flat server, the parts joined by "_"); a separator
// inside a part becomes "_". No folder: "Restored".
std::string TargetMailbox(std::string_view folder_name, std::string_view prefix, char separator);

}  // namespace vellumark::app
