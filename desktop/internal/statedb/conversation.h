// Conversations: messages joined by the Message-IDs they answer.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/sqlite.h"

namespace vellumark::statedb {

// The subject without list tags ("[team]") and reply or forward prefixes ("Re:",
// "Fwd:", "AW:", "Re[2]:", ...), folded with runs of spaces made one. `reply` tells
// whether any prefix was taken off.
std::string BaseSubject(std::string_view subject, bool* reply);

// Each message row has a conversation id (message_conversations), so that a folder can
// be listed one row per conversation (conversation_heads: the newest live message of
// each conversation in each folder, kept up to date by triggers on the message rows).
//
// Puts the message into the conversation of every message it is linked to through a
// Message-ID (its own, or one it answers), merging those conversations into one; a
// message linked to nothing joins one with its subject, as the reading pane does.
// With `heads` false the folder lists are left for the caller to rebuild.
base::Status JoinConversation(base::sqlite::Conn& c, int64_t rowid, bool heads = true);
// The same for several messages in order, the folder lists of the conversations they
// change built once at the end.
base::Status JoinConversations(base::sqlite::Conn& c, std::span<const int64_t> rowids);

// Computes every message's conversation again, and the folder lists (after an upgrade
// or a snapshot load).
base::Status RebuildConversations(base::sqlite::Conn& c);

}  // namespace vellumark::statedb
