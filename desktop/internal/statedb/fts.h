// Maintenance of the full-text table, shared by applying and snapshot loading.
// Full-text rows are keyed by the rowid of their `messages` row.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "desktop/internal/statedb/sqlite.h"

namespace vellumark::statedb {

// Removes the message's full-text row, if any.
base::Status DeleteFullText(Conn& c, int64_t rowid);
// Adds the full-text row of a message that has none.
base::Status InsertFullText(Conn& c, int64_t rowid, std::string_view msg_uuid,
                            std::string_view subject, std::string_view sender,
                            std::string_view snippet);
// Replaces the message's full-text row with the given texts.
base::Status IndexFullText(Conn& c, int64_t rowid, std::string_view msg_uuid,
                           std::string_view subject, std::string_view sender,
                           std::string_view snippet);

}  // namespace vellumark::statedb
