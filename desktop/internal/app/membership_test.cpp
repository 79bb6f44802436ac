// A message copied into another mailbox of its account, archived from the private
// Dovecot: one message in two folders, recorded once whatever reruns or devices meet the
// copy again; and the flags the server keeps for each message.
#include <fstream>
#include <iterator>

#include "desktop/internal/app/app.h"
#include "desktop/internal/app/app_testing.h"

namespace vellumark::app {
namespace {

using apptest::Append;
using apptest::Create;
using apptest::Ctx;
using apptest::Delete;
using apptest::Login;
using apptest::Mail;
using apptest::NewMailUser;

class CopiesTest : public apptest::ArchiveFixture {
 protected:
  // Subject -> folders (own first) of the account's messages.
  std::map<std::string, std::vector<std::string>> Places(const std::string& account) {
    std::map<std::string, std::vector<std::string>> out;
    auto all = db_->ListMessages(Ctx(), "", 1000, 0, account);
    EXPECT_TRUE(all.has_value());
    for (const auto& m : all ? *all : std::vector<statedb::MessageView>{}) {
      if (m.AccountUUID != account) continue;
      auto& places = out[m.Subject];
      places.push_back(m.FolderUUID);
      auto further = db_->FurtherFolders(Ctx(), m.UUID);
      EXPECT_TRUE(further.has_value());
      if (further) places.insert(places.end(), further->begin(), further->end());
    }
    return out;
  }
};

TEST_F(CopiesTest, CopyInAnotherMailboxIsOneMessageInTwoFolders) {
  auto u = NewMailUser();
  auto s = Login(u);
  ASSERT_NE(s, nullptr);
  VL_ASSERT_OK(Create(*s, "Projects"));
  imapclient::Command flagged("APPEND");
  flagged.Mailbox("INBOX").Raw("(\\Flagged \\Seen)").Str(Mail(1, "one@copies.test"));
  VL_ASSERT_OK(s->client().Execute(Ctx(), flagged));
  VL_ASSERT_OK(Append(*s, "INBOX", Mail(2, "two@copies.test")));
  imapclient::Command select("SELECT");
  select.Mailbox("INBOX");
  VL_ASSERT_OK(s->client().Execute(Ctx(), select));
  imapclient::Command copy("COPY");
  copy.Raw("1").Mailbox("Projects");
  VL_ASSERT_OK(s->client().Execute(Ctx(), copy));

  VL_ASSERT_OK_AND_ASSIGN(std::string acc, app_->ConnectAccount(Ctx(), Address(u), "", u.password));
  VL_ASSERT_OK_AND_ASSIGN(int64_t n, app_->SyncAccount(Ctx(), acc));
  EXPECT_EQ(n, 2);
  EXPECT_EQ(CountOp("msg_added"), 2);
  EXPECT_EQ(CountOp("msg_folder_added"), 1);
  using Places = std::map<std::string, std::vector<std::string>>;
  EXPECT_EQ(this->Places(acc),
            (Places{{"message 1", {"INBOX", "Projects"}}, {"message 2", {"INBOX"}}}));
  VL_ASSERT_OK_AND_ASSIGN(auto projects, db_->ListMessages(Ctx(), "Projects", 10, 0, acc));
  ASSERT_EQ(projects.size(), 1u);
  EXPECT_EQ(projects[0].Subject, "message 1");
  VL_ASSERT_OK_AND_ASSIGN(auto counts, db_->MessageCountsByFolder(Ctx()));
  EXPECT_EQ(counts.ByAccount[acc]["Projects"], 1);
  EXPECT_EQ(counts.ByAccount[acc]["INBOX"], 2);
  // Flags as the server keeps them; an unread message is known to have none.
  VL_ASSERT_OK_AND_ASSIGN(auto f1, db_->MessageFlags(Ctx(), projects[0].UUID));
  EXPECT_EQ(f1, std::optional<std::string>("\\Seen \\Flagged"));
  VL_ASSERT_OK_AND_ASSIGN(auto inbox, db_->ListMessages(Ctx(), "INBOX", 10, 0, acc));
  for (const auto& m : inbox) {
    if (m.Subject != "message 2") continue;
    VL_ASSERT_OK_AND_ASSIGN(auto f2, db_->MessageFlags(Ctx(), m.UUID));
    EXPECT_EQ(f2, std::optional<std::string>(""));
  }

  // An export of the second folder holds the copy.
  MessageSelection sel;
  sel.Folder = "Projects";
  sel.Account = acc;
  VL_ASSERT_OK_AND_ASSIGN(ExportResult exported,
                          app_->ExportSelection(Ctx(), sel, dir_.string(), "projects", false));
  EXPECT_EQ(exported.Count, 1);
  std::ifstream in(exported.Path, std::ios::binary);
  std::string mbox((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(mbox.find("Subject: message 1"), std::string::npos);

  // A rerun meets nothing new.
  size_t records = Records().size();
  VL_ASSERT_OK_AND_ASSIGN(int64_t again, app_->SyncAccount(Ctx(), acc));
  EXPECT_EQ(again, 0);
  EXPECT_EQ(Records().size(), records);

  // A device with nothing but the log meets the copy again in a renumbered mailbox: it
  // knows the message is there and records nothing but the mailbox's new cursor.
  VL_ASSERT_OK(Delete(*s, "Projects"));
  VL_ASSERT_OK(Create(*s, "Projects"));
  VL_ASSERT_OK(Append(*s, "Projects", Mail(1, "one@copies.test")));
  VL_ASSERT_OK(db_->Reset(Ctx()));
  OpenDevice();
  VL_ASSERT_OK(engine_->PullAndApply(Ctx()));
  VL_ASSERT_OK_AND_ASSIGN(int64_t other, app_->SyncAccount(Ctx(), acc));
  EXPECT_EQ(other, 0);
  EXPECT_EQ(CountOp("msg_folder_added"), 1);
  EXPECT_EQ(CountOp("msg_added"), 2);
  EXPECT_EQ(this->Places(acc),
            (Places{{"message 1", {"INBOX", "Projects"}}, {"message 2", {"INBOX"}}}));

  // Moved by the user: one place, the one asked for.
  VL_ASSERT_OK(app_->MoveMessage(Ctx(), projects[0].UUID, "INBOX"));
  VL_ASSERT_OK(engine_->PullAndApply(Ctx()));
  EXPECT_EQ(this->Places(acc), (Places{{"message 1", {"INBOX"}}, {"message 2", {"INBOX"}}}));
}

}  // namespace
}  // namespace vellumark::app
