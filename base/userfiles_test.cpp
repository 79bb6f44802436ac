/*
 * Checks the name cleaning on its own and the file functions against real folders on disk. Each
 * fixture test gets a new folder under /tmp and points XDG_RUNTIME_DIR at it, so the private
 * folder becomes "vellumark" inside it and the user's real one is not touched. The tests then
 * plant files, links, loose modes or old timestamps there, call the public functions, and look at
 * the names, contents and permission bits that result.
 */
#include "base/userfiles.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "base/testing.h"

namespace vellumark::base {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as written. A file that cannot be opened reads as "".
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A fresh folder per test, used as the runtime folder or as a save location.
class UserFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vl-userfiles-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    // Copied at once, because the setenv below may invalidate the pointer getenv returned.
    if (old != nullptr) oldRuntime_ = old;
    ::setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
  }
  // The variable belongs to the whole process, so it is put back before the next test runs.
  void TearDown() override {
    if (oldRuntime_.empty()) {
      ::unsetenv("XDG_RUNTIME_DIR");
    } else {
      ::setenv("XDG_RUNTIME_DIR", oldRuntime_.c_str(), 1);
    }
    fs::remove_all(root_);
  }
  fs::path root_;
  std::string oldRuntime_;
};

TEST(UserFileNames, SafeAndNumbered) {
  struct Case {
    std::string in, safe;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"../../etc/passwd", "passwd"},
      {"C:\\Users\\x\\a.doc", "a.doc"},
      {"dir/", "file"},
      {"..", "file"},
      {".", "file"},
      {"", "file"},
      {"  spaced name.txt  ", "spaced name.txt"},
      {"bad\nname\x01.eml", "badname.eml"},
      // Bidirectional controls and other invisible format characters go, so the name
      // reads as what it is and ends in its real extension.
      {"invoice\u202Efdp.exe", "invoicefdp.exe"},
      {"\u2067report\u2069.pdf\u200B.desktop", "report.pdf.desktop"},
      {"a\u200Eb\u200Fc\u061Cd\u2066e\u2068f\u202Ag\u202Bh\u202Ci\u202Dj", "abcdefghij"},
      {"zero\u200Dwidth\u200C\u2060\uFEFF\u00AD.txt", "zerowidth.txt"},
      {"line\u2028sep\u2029.txt", "linesep.txt"},
      {"tag\U000E0041\U000E007F.txt", "tag.txt"},
      {"c1\u0085\u009B.txt", "c1.txt"},
      {"bad\xff\xfe"
       "bytes.txt",
       "bad\uFFFD\uFFFDbytes.txt"},
      {"\u202E/evil", "evil"},
      {"\u202E\u200B", "file"},
      // Visible non-Latin names stay as they are.
      {"fișier ăîșț.pdf", "fișier ăîșț.pdf"},
      {"تقرير.pdf", "تقرير.pdf"},
  };
  // The input is printed on a mismatch, since the loop would otherwise not show which row failed.
  for (const auto& c : cases) EXPECT_EQ(SafeFileName(c.in), c.safe) << c.in;
  // What is shown keeps its folders and blanks but loses the same characters.
  EXPECT_EQ(CleanName(" a/\u202Eb\t "), " a/b ");
  // The input has 304 bytes; 200 minus the 4 of ".eml" leaves 196 letters, so the result has
  // exactly 200.
  EXPECT_EQ(SafeFileName(std::string(300, 'a') + ".eml").size(), 200u);
  EXPECT_TRUE(SafeFileName(std::string(300, 'a') + ".eml").ends_with(".eml"));

  EXPECT_EQ(NumberedFileName("a.eml", 1), "a (1).eml");
  // Only the last dot starts the extension, so the number lands between ".tar" and ".gz".
  EXPECT_EQ(NumberedFileName("archive.tar.gz", 2), "archive.tar (2).gz");
  EXPECT_EQ(NumberedFileName("notes", 3), "notes (3)");
  EXPECT_EQ(NumberedFileName(".profile", 1), ".profile (1)");
}

TEST_F(UserFilesTest, SaveNeverOverwrites) {
  const fs::path dir = root_ / "Downloads";
  fs::create_directory(dir);
  { std::ofstream(dir / "mail.eml") << "the user's own file"; }

  // "mail.eml" is taken by the file above, so the first save gets (1) and the second, finding both
  // taken, gets (2).
  VL_ASSERT_OK_AND_ASSIGN(std::string first, SaveUnique(dir, "mail.eml", AsBytes("one")));
  VL_ASSERT_OK_AND_ASSIGN(std::string second, SaveUnique(dir, "mail.eml", AsBytes("two")));
  EXPECT_EQ(first, (dir / "mail (1).eml").string());
  EXPECT_EQ(second, (dir / "mail (2).eml").string());
  EXPECT_EQ(readAll(dir / "mail.eml"), "the user's own file");
  EXPECT_EQ(readAll(first), "one");

  struct stat st {};
  ASSERT_EQ(::stat(first.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(UserFilesTest, PlantedLinkIsNotFollowed) {
  const fs::path dir = root_ / "Downloads";
  fs::create_directory(dir);
  const fs::path victim = root_ / "victim";
  { std::ofstream(victim) << "precious"; }
  // The link occupies the name to be saved; a create that followed it would write into `victim`.
  fs::create_symlink(victim, dir / "sheet.pdf");

  VL_ASSERT_OK_AND_ASSIGN(std::string path, SaveUnique(dir, "sheet.pdf", AsBytes("secret")));
  EXPECT_EQ(path, (dir / "sheet (1).pdf").string());
  EXPECT_EQ(readAll(victim), "precious");
}

TEST_F(UserFilesTest, PrivateFolderIsPrivateAndNamesStayInside) {
  // The cut after the last slash leaves "x.txt", so the ".." parts never reach the file system.
  VL_ASSERT_OK_AND_ASSIGN(std::string path, WritePrivateTemp("vl-att-../../x.txt", AsBytes("hi")));
  VL_ASSERT_OK_AND_ASSIGN(std::string dir, PrivateTempDir());
  EXPECT_EQ(fs::path(path).parent_path(), fs::path(dir));
  EXPECT_EQ(fs::path(path).filename(), "x.txt");
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second file of the same name does not replace the first.
  VL_ASSERT_OK_AND_ASSIGN(std::string again, WritePrivateTemp("x.txt", AsBytes("again")));
  // "x.txt" is already taken by the first write, so this one lands under a numbered name.
  EXPECT_NE(again, path);
  EXPECT_EQ(readAll(path), "hi");
}

TEST_F(UserFilesTest, PrivateFolderRefusesALinkInItsPlace) {
  const fs::path elsewhere = root_ / "elsewhere";
  fs::create_directory(elsewhere);
  // The link sits exactly where PrivateTempDir expects its folder. mkdir reports EEXIST, and the
  // open with O_NOFOLLOW then fails.
  fs::create_directory_symlink(elsewhere, root_ / "vellumark");
  auto r = WritePrivateTemp("a.txt", AsBytes("x"));
  EXPECT_FALSE(r.has_value());
  // The refusal must come before any file is created, so the link's target stays empty.
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(UserFilesTest, PrivateFolderLosesLooserPermissions) {
  fs::create_directory(root_ / "vellumark");
  // Mode 0777 has group and other bits set, which makes ensurePrivateDir tighten the existing
  // folder instead of refusing it.
  fs::permissions(root_ / "vellumark", fs::perms::all);
  VL_ASSERT_OK_AND_ASSIGN(std::string dir, PrivateTempDir());
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(UserFilesTest, CleanUpRemovesOnlyOldFiles) {
  VL_ASSERT_OK_AND_ASSIGN(std::string old, WritePrivateTemp("old.eml", AsBytes("o")));
  VL_ASSERT_OK_AND_ASSIGN(std::string fresh, WritePrivateTemp("fresh.eml", AsBytes("f")));
  // The default limit is 24 hours, so 25 puts this file past it while the other was written just
  // now.
  fs::last_write_time(old, fs::file_time_type::clock::now() - std::chrono::hours(25));
  EXPECT_EQ(CleanPrivateTemp(), 1);
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(fresh));
}

TEST_F(UserFilesTest, DiscardedFileLeavesNothing) {
  std::string path;
  {
    VL_ASSERT_OK_AND_ASSIGN(OutFile f, CreateUnique(root_, "partial.zip"));
    VL_ASSERT_OK(f.Write(std::string_view("half")));
    // The path is copied out because `f` is gone by the time it is checked.
    path = f.path();
  }
  // The scope ended without Commit, so the destructor's Discard has unlinked the file.
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace vellumark::base
