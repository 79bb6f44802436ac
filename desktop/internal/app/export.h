// Mail out of the archive into files: the messages a selection takes, and exporting them
// as an mbox file or as a folder tree of .eml files (export.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "desktop/internal/app/read.h"
#include "desktop/internal/statedb/db.h"

namespace vellumark::mailio {
class MboxWriter;
}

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

// Whether an mbox export of `sel` is a folder tree with one file per folder: an account
// or the whole archive is; a folder, a search or a list of messages is one file.
inline bool PerFolderFiles(const MessageSelection& sel) {
  return sel.Messages.empty() && sel.Query.empty() && sel.Folder.empty();
}

// Messages a selection may take at most (a search or a selection beyond it is cut).
inline constexpr int64_t kMaxSelected = 1'000'000;

struct ExportResult {
  std::string Path;   // the file written
  int64_t Count = 0;  // messages in it
};

// Thread safety: no state of its own; the reader and the database are safe from any
// thread.
class Exporter {
 public:
  struct Config {
    statedb::DB* Store = nullptr;  // required; not owned
  };
  // `reader` downloads and opens the messages; it must outlive this.
  Exporter(Config config, const MessageReader& reader) : cfg_(config), reader_(&reader) {}
  Exporter(const Exporter&) = delete;
  Exporter& operator=(const Exporter&) = delete;

  // Writes the live messages of a folder (its key) of an account to a new mbox file
  // (mboxrd, 0600) in `dir`, named `name` or, when taken, the next free numbered name;
  // one message in memory at a time, oldest first. Without a folder: every folder of the
  // account ("" for every account), as a folder of mbox files (see ExportSelection).
  // A file left by a failed export is removed.
  base::Result<ExportResult> ExportMbox(
      const base::Context& ctx, std::string_view folder, std::string_view account,
      const std::string& dir, std::string_view name,
      const std::function<void(int64_t done, int64_t total)>& progress = {});
  // The live messages of a selection, oldest first.
  base::Result<std::vector<statedb::MessageView>> SelectMessages(const base::Context& ctx,
                                                                 const MessageSelection& sel);
  // Writes a selection to a new mbox file (as ExportMbox), or with `eml_tree` to a new
  // folder `name` in `dir` holding one .eml file per message under its folder's path.
  // An mbox export of an account or of the whole archive (PerFolderFiles) is a new
  // folder `name` too: one "<folder>.mbox" per archive folder, nested folders as
  // folders ("Work/2024" is Work/2024.mbox), below a folder per account for the whole
  // archive. A failed or cancelled export removes what it wrote; the path of the file or
  // folder is in the result.
  base::Result<ExportResult> ExportSelection(
      const base::Context& ctx, const MessageSelection& sel, const std::string& dir,
      std::string_view name, bool eml_tree,
      const std::function<void(int64_t done, int64_t total)>& progress = {});

 private:
  base::Status addToMbox(const base::Context& ctx, mailio::MboxWriter& writer,
                         const statedb::MessageView& m);
  // The folder trees: .eml files, or an mbox file per folder.
  base::Result<ExportResult> exportTree(const base::Context& ctx,
                                        const std::vector<statedb::MessageView>& all,
                                        bool whole_archive, const std::string& dir,
                                        std::string_view name, bool eml_tree,
                                        const std::function<void(int64_t, int64_t)>& progress);

  Config cfg_;
  const MessageReader* reader_;
};

}  // namespace vellumark::app
