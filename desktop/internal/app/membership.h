// Messages in more than one folder: a copy of an archived message met in another mailbox
// of its account, or a further label of an imported message, is recorded once as a
// msg_folder_added record instead of being archived again.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "desktop/internal/statedb/db.h"
#include "desktop/internal/sync/engine.h"

namespace vellumark::app {

// The folder records one batch adds, each (message, folder) once.
class FolderAdds {
 public:
  bool Has(std::string_view msg, std::string_view folder) const;
  void Add(std::string msg, std::string folder);
  bool Empty() const { return adds_.empty(); }
  // msg_folder_added records, in the order they were added.
  std::vector<sync::RecordInput> Records() const;

 private:
  std::vector<std::pair<std::string, std::string>> adds_;
};

// Notes that message `msg`, archived already, is in `folder` too, unless the state
// database has it there (as its own folder or a further one) or has no row for it yet
// (then it is being archived right now, from this very folder).
base::Status NoteCopy(const base::Context& ctx, statedb::DB& store, const std::string& msg,
                      const std::string& folder, FolderAdds* adds);

// Appends the records (pulling once and trying again when another device appended
// meanwhile). Nothing to do for none.
base::Status AppendFolderAdds(const base::Context& ctx, sync::Engine& engine,
                              const FolderAdds& adds);

}  // namespace vellumark::app
