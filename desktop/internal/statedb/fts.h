// Maintenance of the full-text table, shared by applying and snapshot loading.
// Full-text rows are keyed by the rowid of their `messages` row.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "base/sqlite.h"

namespace vellumark::statedb {

// The rowid for a new message row: above every message row and every rowid the
// device's text index used, so a new message never meets a purged one's entries.
inline constexpr std::string_view kNextMessageRowid =
    "(SELECT max(COALESCE((SELECT max(rowid) FROM messages), 0), COALESCE((SELECT "
    "max(msg_rowid) FROM message_text_docs), 0)) + 1)";

// Indexes the text noted for a message before its row existed (textindex.cpp).
base::Status MovePendingText(base::sqlite::Conn& c, int64_t rowid, std::string_view msg_uuid);
// The device's text index forgets a purged message: its doc row stays as the mark of
// a rowid that is taken.
base::Status ForgetText(base::sqlite::Conn& c, int64_t rowid, std::string_view msg_uuid);

// Removes the message's full-text row, if any.
base::Status DeleteFullText(base::sqlite::Conn& c, int64_t rowid);
// Adds the full-text row of a message that has none.
base::Status InsertFullText(base::sqlite::Conn& c, int64_t rowid, std::string_view msg_uuid,
                            std::string_view subject, std::string_view sender,
                            std::string_view snippet);
// Replaces the message's full-text row with the given texts.
base::Status IndexFullText(base::sqlite::Conn& c, int64_t rowid, std::string_view msg_uuid,
                           std::string_view subject, std::string_view sender,
                           std::string_view snippet);

}  // namespace vellumark::statedb
