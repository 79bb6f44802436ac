#include "desktop/internal/mailio/flags.h"

#include <gtest/gtest.h>

namespace vellumark::mailio {
namespace {

TEST(FlagsTest, KeptForm) {
  struct Case {
    std::vector<std::string> in;
    std::string want;
  };
  const Case cases[] = {
      {{}, ""},
      {{"\\Flagged", "\\Seen"}, "\\Seen \\Flagged"},
      {{"\\seen", "\\SEEN", "\\Recent"}, "\\Seen"},
      {{"$Forwarded", "\\Answered", "$Forwarded", "NonJunk"}, "\\Answered $Forwarded NonJunk"},
      {{"\\Deleted", "\\Draft"}, "\\Draft \\Deleted"},
      {{"", "a b", "(x"}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JoinFlags(c.in), c.want);
    EXPECT_EQ(JoinFlags(SplitFlags(c.want)), c.want);
  }
}

TEST(FlagsTest, FromMaildirTakeoutAndForAppending) {
  EXPECT_EQ(MaildirIMAPFlags(""), "");
  EXPECT_EQ(MaildirIMAPFlags("DFRST"), "\\Seen \\Answered \\Flagged \\Draft");
  EXPECT_EQ(MaildirIMAPFlags("Tab"), "");  // trashed and keyword letters are not kept

  EXPECT_EQ(TakeoutFlags({}), "\\Seen");
  EXPECT_EQ(TakeoutFlags({"Inbox", "Unread"}), "");
  EXPECT_EQ(TakeoutFlags({"Starred", "Opened", "Work"}), "\\Seen \\Flagged");
  EXPECT_EQ(TakeoutFlags({"Unread", "Starred"}), "\\Flagged");

  EXPECT_EQ(AppendableFlags("\\Seen \\Deleted $Label1"), "\\Seen $Label1");
  EXPECT_EQ(AppendableFlags("\\Recent"), "");
  EXPECT_EQ(SystemFlags("\\Seen $Label1 NonJunk \\Flagged"), "\\Seen \\Flagged");
}

}  // namespace
}  // namespace vellumark::mailio
