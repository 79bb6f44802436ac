// Normalisation of a message's sender text to the address and domain that retention
// rules match against.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace vellumark::senderaddr {

// Finds the one e-mail address in a From text and returns (address, domain), both
// lower-cased; ("", "") when the text holds no usable address.
//
// The text, trimmed, is parsed as exactly one RFC 5322 mailbox: a display name (atoms,
// periods or quoted strings) followed by an address in angle brackets, or a bare
// address; comments and folding white space are allowed where the grammar allows
// them, quoted local parts and domain literals are accepted. A group, a list of
// several addresses or trailing text is not one mailbox. When parsing fails, a text
// with exactly one "@" and none of space, "<", ">" and '"' is taken as it is. The
// address must have text on both sides of its last "@". Safe on any thread.
std::pair<std::string, std::string> Parse(std::string_view text);

// The address part of `text` when it parses as exactly one RFC 5322 mailbox
// (quoted local parts unquoted); false otherwise.
bool ParseMailbox(std::string_view text, std::string* address);

// How a sender is shown: the display name as the From text writes it (surrounding
// quotes and their backslash escapes removed, or the comment of "addr (Name)"), and the
// address as written. Name is "" when the text gives none; Address is "" when the text
// holds no address (then Name is the whole text, trimmed). The same rule is used for
// every view of a sender.
struct Shown {
  std::string Name;
  std::string Address;
  bool operator==(const Shown&) const = default;
};
Shown Display(std::string_view text);

}  // namespace vellumark::senderaddr
