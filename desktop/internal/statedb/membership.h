// A message's further folders: besides the one folder of its `messages` row, a message
// can be in others (a copy of it in another mailbox of its account, a further label).
// Applying keeps `message_folders` in step with moves, deletions and restores.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "base/sqlite.h"
#include "desktop/internal/changelog/decoded.h"

namespace vellumark::statedb {

// msg_folder_added: the message is also in the folder. Nothing for a message the database
// does not hold, or for the folder it is in already.
base::Status ApplyFolderAdded(base::sqlite::Conn& c, const changelog::Decoded& rec);

// The message leaves every further folder (a move, a purge).
base::Status ForgetFolders(base::sqlite::Conn& c, std::string_view msg_uuid);

// A restored message stays out of the further folders deleted meanwhile.
base::Status ForgetDeletedFolders(base::sqlite::Conn& c, std::string_view msg_uuid);

// Before a mail folder's own messages go to the bin: a message that is also in a live
// folder moves to the first of them (by key) instead, and every membership of the
// deleted folder ends.
base::Status LeaveDeletedFolder(base::sqlite::Conn& c, std::string_view folder, uint64_t seq);

}  // namespace vellumark::statedb
