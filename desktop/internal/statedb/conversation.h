// Conversations: messages joined by the Message-IDs they answer.
#pragma once

#include <string>
#include <string_view>

namespace vellumark::statedb {

// The subject without list tags ("[team]") and reply or forward prefixes ("Re:",
// "Fwd:", "AW:", "Re[2]:", ...), folded with runs of spaces made one. `reply` tells
// whether any prefix was taken off.
std::string BaseSubject(std::string_view subject, bool* reply);

}  // namespace vellumark::statedb
