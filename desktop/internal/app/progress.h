// Progress of long work over an account: archiving, erasing and provider purge report
// it the same way.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace vellumark::app {

// Progress of long archive work: the account, the mailbox that just finished a batch,
// messages newly archived so far in this run of the account, and the sum of the
// message counts of the account's mailboxes at the start of the run.
struct SyncProgress {
  std::string AccountUUID;
  std::string Folder;
  int64_t Archived = 0;
  int64_t Total = 0;
  // Which step of a work with several ("" for archiving): an erasure is "recording"
  // (its records, counted against the total), then "deleting" (the archived objects,
  // counted again from zero), then "removing" (the account itself, no count).
  std::string Phase;
  bool operator==(const SyncProgress&) const = default;
};

using ProgressFunc = std::function<void(const SyncProgress&)>;

}  // namespace vellumark::app
