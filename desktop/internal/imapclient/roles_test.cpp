/*
 * Tests how a mailbox gets its role, first one mailbox at a time through RoleOf, then as a choice
 * among several through MailboxWithRole. Both work on hand-built ListEntry values and namespace
 * prefixes, so no server or session takes part.
 */
#include "desktop/internal/imapclient/roles.h"

#include "base/testing.h"
#include "desktop/internal/imapclient/session.h"

namespace vellumark::imapclient {
namespace {

// The None rows set the limits of name matching: with "INBOX." removed, "INBOX.Projects.Junk"
// leaves "Projects.Junk", which is no known name, and "Spamfilter rules" only begins like one.
TEST(Roles, AttributesThenNamesUnderThePersonalPrefix) {
  const std::vector<NamespacePrefix> inboxDot = {{"INBOX.", '.'}};
  struct Case {
    ListEntry mailbox;
    std::vector<NamespacePrefix> personal;
    Role want;
  } cases[] = {
      {{"Müll", {"\\HasNoChildren", "\\Trash"}}, {}, Role::Trash},
      {{"Trash", {"\\Junk"}}, {}, Role::Junk},  // the attribute wins over the name
      {{"INBOX.Trash", {}}, inboxDot, Role::Trash},
      {{"INBOX.Junk", {}}, inboxDot, Role::Junk},
      {{"INBOX.Junk", {}}, {}, Role::Junk},  // a server without NAMESPACE
      {{"INBOX/Spam", {}}, {}, Role::Junk},
      {{"Mail/Deleted Items", {}}, {{"Mail/", '/'}}, Role::Trash},
      {{"Deleted Messages", {}}, {}, Role::Trash},
      {{"junk e-mail", {}}, {}, Role::Junk},
      {{"Bulk Mail", {}}, {}, Role::Junk},
      {{"[Gmail]/Spam", {}}, {}, Role::Junk},
      {{"[Google Mail]/Bin", {}}, {}, Role::Trash},
      {{"Coș de gunoi", {}}, {}, Role::Trash},
      {{"Coş de gunoi", {}}, {}, Role::Trash},
      {{"INBOX.Mesaje nedorite", {}}, inboxDot, Role::Junk},
      {{"Elemente trimise", {}}, {}, Role::Sent},
      {{"Projects/Trash", {}}, {}, Role::None},  // a folder of the user's own
      {{"INBOX.Projects.Junk", {}}, inboxDot, Role::None},
      {{"Spamfilter rules", {}}, {}, Role::None},
      {{"INBOX", {}}, inboxDot, Role::None},
  };
  for (const auto& c : cases) {
    // All rows share one loop, so the mailbox name is what tells a failing row apart.
    SCOPED_TRACE(c.mailbox.Name);
    EXPECT_EQ(RoleOf(c.mailbox, c.personal), c.want);
  }
}

TEST(Roles, MailboxWithRolePrefersMarkedThenCommonNames) {
  // Bin stands before Trash and Spam before Junk, so a choice by list order alone would fail the
  // checks below.
  std::vector<ListEntry> list = {{"INBOX", {}},
                                 {"INBOX.Bin", {}},
                                 {"INBOX.Trash", {}},
                                 {"INBOX.Spam", {}},
                                 {"INBOX.Junk", {}}};
  std::vector<NamespacePrefix> personal = {{"INBOX.", '.'}};
  EXPECT_EQ(MailboxWithRole(list, personal, Role::Trash), "INBOX.Trash");
  EXPECT_EQ(MailboxWithRole(list, personal, Role::Junk), "INBOX.Junk");
  EXPECT_EQ(MailboxWithRole(list, personal, Role::Sent), std::nullopt);
  // The marked mailbox is added last, after the same list has given INBOX.Trash by name, which
  // shows the attribute overriding a good name match.
  list.push_back({"Papierkorb", {"\\Trash"}});
  EXPECT_EQ(MailboxWithRole(list, personal, Role::Trash), "Papierkorb");
}

}  // namespace
}  // namespace vellumark::imapclient
