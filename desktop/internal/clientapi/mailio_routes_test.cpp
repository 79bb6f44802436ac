// The import and export routes end to end, on an archive made through /onboard.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include <sys/stat.h>

#include "base/testing.h"
#include "desktop/internal/clientapi/live_testing.h"

namespace vellumark::clientapi {
namespace {

namespace fs = std::filesystem;

// Points HOME at a folder inside the test's own directory, so that exports land in its "Downloads"
// and the paths can be compared exactly.
class MailIORoutes : public livetest::LiveRoutes {
 protected:
  void SetUp() override {
    LiveRoutes::SetUp();
    // A skip raised in the base SetUp only returns from that function, so it has to be tested here
    // before HOME is changed.
    if (IsSkipped()) return;
    // The value is copied into a string because the pointer from getenv may no longer be valid
    // after setenv.
    if (const char* h = std::getenv("HOME")) home_ = h;
    fs::create_directories(dir_ / "home" / "Downloads");
    setenv("HOME", (dir_ / "home").c_str(), 1);
  }
  void TearDown() override {
    // After a skipped SetUp home_ is empty and HOME was not touched, so there is nothing to put
    // back.
    if (home_) setenv("HOME", home_->c_str(), 1);
    LiveRoutes::TearDown();
  }
  std::optional<std::string> home_;
};

TEST_F(MailIORoutes, ImportTwiceThenExport) {
  // The locked archive answers before the path is looked at: "/x.mbox" gives 401, not a complaint
  // about the file.
  EXPECT_EQ(Post("/importMail", {{"Path", "/x.mbox"}}, 401),
            (base::Json{{"error", "archive is locked"}}));
  Onboard();
  std::string mbox = (dir_ / "old mail.mbox").string();
  // The stream is a temporary, destroyed at the end of the statement, so the file is flushed and
  // closed before it is imported.
  std::ofstream(mbox, std::ios::binary)
      << "From a Mon Jan  1 00:00:00 2024\nMessage-ID: <i1@x>\nSubject: one\nFrom: a@b.c\n\nhi\n\n"
         "From a Mon Jan  1 00:00:00 2024\nMessage-ID: <i2@x>\nSubject: two\nFrom: a@b.c\n\nho\n";

  base::Json first = Post("/importMail", {{"Path", mbox}});
  EXPECT_EQ(first["imported"], 2);
  EXPECT_EQ(first["duplicates"], 0);
  EXPECT_EQ(first["unreadable"], 0);
  std::string account = first["accountUuid"];
  base::Json accounts = Post("/accounts");
  ASSERT_EQ(accounts.size(), 1u);
  // No account was given, so the import made one and named it after the file.
  EXPECT_EQ(accounts[0]["displayName"], "Imported: old mail.mbox") << accounts.dump();
  base::Json status = Post("/status");
  EXPECT_EQ(status["sync"]["active"], false);
  EXPECT_EQ(status["sync"]["archived"], 2) << status["sync"].dump();

  // Naming the first import's account sends the same file there again, where both messages are
  // recognised: 0 new, 2 duplicates.
  base::Json second = Post("/importMail", {{"Path", mbox}, {"AccountUuid", account}});
  EXPECT_EQ(second["imported"], 0);
  EXPECT_EQ(second["duplicates"], 2);

  // Replies are compared by their beginning, so the request without a path pins only the common
  // prefix and not the wording after it.
  struct Bad {
    base::Json body;
    const char* starts;
  } bad[] = {
      {{{"Path", "relative.mbox"}}, "bad request: Path must be an absolute path"},
      {{{"Path", (dir_ / "absent").string()}}, "bad request: Path does not exist"},
      {{{"Path", "/dev/null"}}, "bad request: Path is neither a file nor a folder"},
      {base::Json::object(), "bad request: "},
  };
  for (const auto& b : bad) {
    base::Json r = Post("/importMail", b.body, 400);
    EXPECT_TRUE(r["error"].get<std::string>().starts_with(b.starts)) << r.dump();
  }

  // A folder is read as a tree of message files.
  fs::create_directories(dir_ / "eml" / "Trips");
  std::ofstream(dir_ / "eml" / "Trips" / "a.eml", std::ios::binary)
      << "Message-ID: <e1@x>\nSubject: trip\nFrom: a@b.c\n\nsea\n";
  base::Json tree = Post("/importMail", {{"Path", (dir_ / "eml").string()}});
  EXPECT_EQ(tree["imported"], 1);
  EXPECT_EQ(tree["folders"].size(), 1u);

  // An account is a folder of mbox files, one per folder; a folder is one file.
  base::Json out = Post("/exportMail", {{"AccountUuid", account}, {"Name", "../mine"}});
  // Two, not three: the "trip" message was imported without an account and is not part of this
  // one.
  EXPECT_EQ(out["count"], 2);
  std::string path = out["path"];
  EXPECT_EQ(path, (dir_ / "home" / "Downloads" / "mine").string());
  EXPECT_TRUE(fs::is_directory(path));
  // The suffix is cut because an account exports as a folder. "mine" is then already taken, which
  // gives "mine (1)".
  base::Json again = Post("/exportMail", {{"AccountUuid", account}, {"Name", "mine.mbox"}});
  EXPECT_EQ(again["path"], (dir_ / "home" / "Downloads" / "mine (1)").string());
  // The name falls back to the display name "Imported: old mail.mbox", again without its suffix.
  base::Json unnamed = Post("/exportMail", {{"AccountUuid", account}});
  EXPECT_EQ(unnamed["path"], (dir_ / "home" / "Downloads" / "Imported: old mail").string());
  std::string folder = first["folders"][0];
  base::Json one =
      Post("/exportMail", {{"AccountUuid", account}, {"FolderUuid", folder}, {"Name", "one"}});
  std::string file = one["path"];
  EXPECT_EQ(file, (dir_ / "home" / "Downloads" / "one.mbox").string());
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask leaves only the permission bits, and 0600 means that the owner alone can read and
  // write the exported mail.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A search as a folder of .eml files.
  base::Json found = Post("/exportMail", {{"Query", "trip"}, {"Format", "eml"}});
  EXPECT_EQ(found["count"], 1);
  EXPECT_EQ(found["path"], (dir_ / "home" / "Downloads" / "search").string());
  EXPECT_TRUE(fs::is_directory(found["path"].get<std::string>()));
  // The last transfer stays readable after it has finished, with active turned off.
  base::Json transfer = Post("/status")["transfer"];
  EXPECT_EQ(transfer["active"], false);
  EXPECT_EQ(transfer["kind"], "export");
  EXPECT_EQ(transfer["messages"], 1);

  // An imported account has no server to restore to.
  base::Json restore =
      Post("/restoreToIMAP", {{"TargetAccountUuid", account}, {"AccountUuid", account}}, 400);
  EXPECT_THAT(restore["error"].get<std::string>(),
              ::testing::HasSubstr("is not a connected mail account"));

  // To a connected account: the two imported messages into a chosen mailbox, once.
  std::string target = Connect(app::apptest::NewMailUser());
  ASSERT_FALSE(target.empty());
  base::Json body = {{"TargetAccountUuid", target}, {"AccountUuid", account}, {"Mailbox", "Old"}};
  base::Json done = Post("/restoreToIMAP", body);
  EXPECT_EQ(done["appended"], 2) << done.dump();
  EXPECT_EQ(done["failed"], 0);
  EXPECT_EQ(done["mailboxes"], base::Json::array({"Old"}));
  // Repeating the same request adds nothing, as both messages are found in "Old" already.
  base::Json rerun = Post("/restoreToIMAP", body);
  EXPECT_EQ(rerun["appended"], 0);
  EXPECT_EQ(rerun["present"], 2);
  transfer = Post("/status")["transfer"];
  EXPECT_EQ(transfer["kind"], "restore");
  // The total covers the messages of the rerun, although none of them was appended.
  EXPECT_EQ(transfer["totalMessages"], 2);
}

}  // namespace
}  // namespace vellumark::clientapi
