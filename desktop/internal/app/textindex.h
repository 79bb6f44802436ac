// The device's text index of archived mail (textindex.cpp): what archiving cannot index
// itself (mail archived before the index existed, or by another device) is fetched,
// opened and indexed in the background, newest first, a batch at a time. Progress is
// the index itself, so a stopped pass resumes where it was.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

#include "base/context.h"
#include "base/error.h"
#include "desktop/internal/app/message.h"
#include "desktop/internal/app/read.h"
#include "desktop/internal/statedb/db.h"

namespace vellumark::app {

// The background indexing of archived mail's text (TextIndexer::IndexArchivedText).
struct TextIndexState {
  int64_t Indexed = 0;  // messages whose text is indexed (or found unreadable)
  int64_t Total = 0;    // messages of the archive, binned ones included
  bool Active = false;  // a pass is running
};

// Messages fetched and indexed per transaction by a background pass.
inline constexpr int64_t kTextIndexBatch = 32;

// What the search index reads of a message at most, and how attachments give text.
TextLimits IndexLimits();

// Thread safety: one pass at a time; TextIndexing from any thread.
class TextIndexer {
 public:
  struct Config {
    statedb::DB* Store = nullptr;  // required; not owned
  };
  // `reader` downloads and opens the messages; it must outlive this.
  TextIndexer(Config config, const MessageReader& reader) : cfg_(config), reader_(&reader) {}
  TextIndexer(const TextIndexer&) = delete;
  TextIndexer& operator=(const TextIndexer&) = delete;

  // Fetches, opens and indexes archived messages whose text this device has not
  // indexed, newest first, and then merges the index (DB::MergeTextIndex), until both
  // are done (true) or `budget` has passed (false).
  // A message that cannot be fetched is skipped until the next pass (eight in a row end
  // the pass with an error); one that cannot be opened is indexed as unreadable. Safe to
  // stop at any point.
  base::Result<bool> IndexArchivedText(const base::Context& ctx,
                                       std::chrono::steady_clock::duration budget);
  TextIndexState TextIndexing() const;

 private:
  Config cfg_;
  const MessageReader* reader_;
  mutable std::mutex textMu_;
  TextIndexState textState_;
};

}  // namespace vellumark::app
