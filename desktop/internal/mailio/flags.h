// IMAP flags as the archive keeps them with a message: the system flags in their usual
// spelling, keywords as written, each once, one space between, in a fixed order (system
// flags first, then keywords as met). \Recent is never kept: it belongs to a session.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vellumark::mailio {

// The kept form of a list of flags as a server sends them.
std::string JoinFlags(const std::vector<std::string>& flags);
// The flags of a kept text.
std::vector<std::string> SplitFlags(std::string_view kept);

// The flags of a Maildir message from the letters after ":2,": D \Draft, F \Flagged,
// R \Answered, S \Seen. T (trashed, waiting to be expunged) is not kept, nor are
// lower-case keyword letters (their names live in a file of the mail client's).
std::string MaildirIMAPFlags(std::string_view letters);

// The flags a Takeout message's state labels give: without "Unread" it was read (\Seen),
// "Starred" is \Flagged.
std::string TakeoutFlags(const std::vector<std::string>& labels);

// The kept flags a message may be appended with: \Deleted and \Recent never are.
std::string AppendableFlags(std::string_view kept);

// Only the system flags of kept flags: what is left to append with on a server that
// refuses keywords it does not keep.
std::string SystemFlags(std::string_view kept);

}  // namespace vellumark::mailio
