// Moving messages, the recycle bin, purge and account erasure (bin.cpp).
//
// Each operation appends its records and then pulls; a failed pull is not an error (the
// records are on the server and the next pull applies them) unless stated. Thread
// safety: no lock is taken; the engine, the database and the remover are safe from any
// thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "desktop/internal/app/progress.h"
#include "desktop/internal/statedb/db.h"
#include "desktop/internal/sync/engine.h"

namespace vellumark::app {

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

class Bin {
 public:
  struct Config {
    sync::Engine* Engine = nullptr;    // required; not owned
    statedb::DB* Store = nullptr;      // required; not owned
    ObjectRemover* Remover = nullptr;  // optional: purges then leave objects to the server
    ProgressFunc Progress;             // optional: EraseAccount's default progress
  };
  explicit Bin(Config config) : cfg_(std::move(config)) {}
  Bin(const Bin&) = delete;
  Bin& operator=(const Bin&) = delete;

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

 private:
  base::Status appendMessageOp(const base::Context& ctx, std::string_view op,
                               std::string_view message, std::string_view what);
  void report(const SyncProgress& p) {
    if (cfg_.Progress) cfg_.Progress(p);
  }

  Config cfg_;
};

}  // namespace vellumark::app
