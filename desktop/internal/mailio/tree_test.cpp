/*
 * Builds small mail trees on disk and checks what ListMailTree returns, then tests the flag
 * helpers on plain strings. Put creates files under a root made fresh for the test, and Listed
 * flattens each message to "folder|file name|flags", so one comparison covers folders, names,
 * flags and order. Sizes and the Maildir mark are not compared.
 */
#include "desktop/internal/mailio/tree.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <unistd.h>

namespace vellumark::mailio {
namespace {

namespace fs = std::filesystem;

class TreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "mailio-tree-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(root_); }
  void Put(const std::string& rel, const std::string& content = "Subject: x\n\nb\n") {
    fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  std::vector<std::string> Listed(const std::string& root) {
    auto got = ListMailTree(root);
    EXPECT_TRUE(got) << got.error().Text();
    std::vector<std::string> out;
    if (!got) return out;
    for (const auto& m : *got) {
      out.push_back(m.Folder + "|" + fs::path(m.Path).filename().string() + "|" + m.Flags);
    }
    return out;
  }
  fs::path root_;
};

TEST_F(TreeTest, MaildirPlusPlus) {
  // The files are created out of order, and 1500.c from new/ must land between the two from cur/.
  Put("cur/2000.b:2,SR");
  Put("cur/1000.a:2,");
  Put("new/1500.c");
  Put("tmp/9999.half");
  fs::create_directories(root_ / ".Work.Old" / "tmp");
  Put(".Work.Old/cur/3000.d:2,FS");
  // This also creates new/, without which .Work.Old would not count as a Maildir; the hidden file
  // itself must not be listed.
  Put(".Work.Old/new/.hidden");
  fs::create_directories(root_ / ".NotAMaildir");
  EXPECT_EQ(Listed(root_.string()),
            (std::vector<std::string>{"INBOX|1000.a:2,|", "INBOX|1500.c|", "INBOX|2000.b:2,SR|RS",
                                      "Work/Old|3000.d:2,FS|FS"}));
}

TEST_F(TreeTest, EmlFoldersWithAMaildirInside) {
  Put("top.eml");
  Put("notes.txt");
  Put("2019/Trips/b.EML");
  Put("2019/Trips/a.eml");
  Put("2019/x.eml");
  Put("box/cur/1.x:2,S");
  // Without new/, box would be an ordinary folder and its message, having no .eml ending, would be
  // passed over.
  fs::create_directories(root_ / "box" / "new");
  fs::create_symlink(root_ / "top.eml", root_ / "link.eml");
  EXPECT_EQ(Listed(root_.string()),
            (std::vector<std::string>{"|top.eml|", "2019|x.eml|", "2019/Trips|a.eml|",
                                      "2019/Trips|b.EML|", "box|1.x:2,S|S"}));
  EXPECT_FALSE(ListMailTree((root_ / "top.eml").string()));
}

TEST(MaildirFlagsTest, AsMboxStatusFields) {
  struct Case {
    const char* flags;
    const char* want;
  } cases[] = {
      {"", "Status: O\n"},
      {"S", "Status: RO\n"},
      {"FRS", "Status: RO\nX-Status: AF\n"},
      {"DP", "Status: O\nX-Status: T\n"},  // draft; P (passed) has no field
      {"T", "Status: O\nX-Status: D\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(MboxStatusFields(c.flags, "\n"), c.want) << c.flags;
  EXPECT_EQ(MboxStatusFields("S", "\r\n"), "Status: RO\r\n");

  // Small letters and the space before the colon must not hide the field.
  EXPECT_TRUE(HasStatusFields("Subject: a\r\nstatus : R\r\n\r\nbody"));
  EXPECT_TRUE(HasStatusFields("X-Status: F\n\n"));
  EXPECT_FALSE(HasStatusFields("Subject: a\n\nStatus: R\n"));  // in the body
  // The whole name has to match, not just its beginning.
  EXPECT_FALSE(HasStatusFields("X-Statuses: 1\n\n"));
}

TEST(MaildirFlagsTest, Names) {
  EXPECT_EQ(MaildirFlags("1.host:2,SFR"), "FRS");
  EXPECT_EQ(MaildirFlags("1.host:2,"), "");
  EXPECT_EQ(MaildirFlags("1.host"), "");
  // The repeated S counts once and the comma is dropped.
  EXPECT_EQ(MaildirFlags("1.host:2,SS,a"), "Sa");
}

}  // namespace
}  // namespace vellumark::mailio
