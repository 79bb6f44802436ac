// Which mailboxes provider purge leaves alone, as archiving and purge runs learn them
// from the server's listing, and by the name alone before either ran.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/internal/app/provider_purge.h"

namespace vellumark::app {
namespace {

using imapclient::ListEntry;

TEST(MailboxRolesTest, TheLatestListingDecidesAndNamesDecideTheRest) {
  MailboxRoles roles;
  const std::vector<imapclient::NamespacePrefix> personal{{"", '/'}};
  roles.Note("acct-a",
             {{"INBOX", {}},
              {"Old stuff", {"\\Trash"}},
              {"Unwanted", {"\\Junk"}},
              {"Trash", {"\\Archive"}},
              {"Spam", {}}},
             personal);

  struct Case {
    const char* account;
    const char* mailbox;
    bool left_out;
  } cases[] = {
      {"acct-a", "Old stuff", true},  // the server's \Trash, whatever its name
      {"acct-a", "Unwanted", true},   // \Junk
      {"acct-a", "Trash", false},     // an attribute outranks the name
      {"acct-a", "Spam", true},       // listed without attributes: its name
      {"acct-a", "INBOX", false},     {"acct-a", "Junk", true},  // not in the listing: its name
      {"acct-a", "Projects", false},                             // likewise
      {"acct-b", "Old stuff", false},  // another account's listing says nothing here
      {"acct-b", "Trash", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.account) + " " + c.mailbox);
    EXPECT_EQ(roles.LeftOut(c.account, c.mailbox), c.left_out);
  }

  // A new listing of the account replaces the old one whole.
  roles.Note("acct-a", {{"Old stuff", {}}, {"Trash", {}}}, personal);
  EXPECT_FALSE(roles.LeftOut("acct-a", "Old stuff"));
  EXPECT_TRUE(roles.LeftOut("acct-a", "Trash"));
  EXPECT_FALSE(roles.LeftOut("acct-a", "Unwanted"));
}

}  // namespace
}  // namespace vellumark::app
