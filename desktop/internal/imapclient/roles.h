// What a mailbox is for (Trash, Junk, Sent, ...), from the server's SPECIAL-USE
// attributes (RFC 6154) and, where a server marks none, from its name under the personal
// namespace (RFC 2342) compared with the names mail programs give these mailboxes in
// common languages.
//
// Pure functions of their input, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vellumark::imapclient {

struct ListEntry;

enum class Role { None, Trash, Junk, Sent, Drafts, Archive, All };

// One prefix of the personal namespace ("INBOX." on many servers, "" on others) and its
// hierarchy delimiter (0 when the server has none).
struct NamespacePrefix {
  std::string Prefix;
  char Delimiter = 0;
  bool operator==(const NamespacePrefix&) const = default;
};

// The role the mailbox's attributes give it (\Trash, \Junk, \Sent, \Drafts, \Archive,
// \All), or Role::None.
Role RoleFromAttributes(const std::vector<std::string>& attributes);

// The role the mailbox's name gives it: the name with one personal prefix (or one of
// the Gmail folders "[Gmail]/" and "[Google Mail]/") removed, compared ignoring ASCII case
// with the known names of each role. A name directly under INBOX ("INBOX.Trash",
// "INBOX/Spam") counts as well, for servers that do not answer NAMESPACE. The second
// value ranks the match: a lower rank is a more common name.
std::pair<Role, int> RoleFromName(std::string_view name,
                                  const std::vector<NamespacePrefix>& personal);

// The role of a listed mailbox: its attributes when they give one, otherwise its name.
Role RoleOf(const ListEntry& mailbox, const std::vector<NamespacePrefix>& personal);

// The mailbox of a role among the listed ones: the last that carries the role's
// attribute; otherwise the one whose name ranks best (the first listed among equals).
// Containers (\Noselect, \NonExistent) are never chosen.
std::optional<std::string> MailboxWithRole(const std::vector<ListEntry>& mailboxes,
                                           const std::vector<NamespacePrefix>& personal, Role role);

}  // namespace vellumark::imapclient
