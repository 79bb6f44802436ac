// The export's folder tree: names that stay inside it and apart from each other, and the
// removal of what it made and nothing else.
#include "desktop/internal/app/export_files.h"

#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/testing.h"
#include "base/uuid.h"

namespace vellumark::app {
namespace {

namespace fs = std::filesystem;

class ExportTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vl-export-tree-" + base::NewUUID());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Every entry below `dir_`: relative path -> file content, or "/" for a folder.
  std::map<std::string, std::string> Listing() {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir_)) {
      std::string rel = fs::relative(e.path(), dir_).string();
      if (e.is_directory()) {
        out[rel] = "/";
      } else {
        std::ifstream in(e.path(), std::ios::binary);
        out[rel] = std::string(std::istreambuf_iterator<char>(in), {});
      }
    }
    return out;
  }

  fs::path dir_;
};

// Folder names as the archive may hold them: each lands inside the tree under its own
// name, the same key finds the same folder, and names that would meet are numbered.
TEST_F(ExportTreeTest, NamesStayInsideAndApart) {
  fs::create_directories(dir_ / "mail");
  VL_ASSERT_OK_AND_ASSIGN(auto tree, ExportTree::Create(dir_.string(), "mail"));
  EXPECT_EQ(tree->Root().Path(), (dir_ / "mail (1)").string());

  struct Case {
    const char* key;
    const char* want;  // the folder's name on disk
  } cases[] = {
      {"Work", "Work"},
      {"work", "work (1)"},   // case-folding file systems would merge it with Work
      {"Work ", "Work (2)"},  // the blank is trimmed: it would be Work again
      {"..", "folder"},
      {"../..", "folder (1)"},  // one part of a name: "/" was split off before
      {".hidden", "_hidden"},
      {"a\\b", "a_b"},
      {"x\u202Egpj.exe", "xgpj.exe"},  // the right-to-left override is left out
  };
  ExportTree::Dir& root = tree->Root();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    VL_ASSERT_OK_AND_ASSIGN(ExportTree::Dir * d, tree->Child(root, c.key, c.key));
    EXPECT_EQ(d->Path(), (fs::path(root.Path()) / c.want).string());
    struct stat st {};
    ASSERT_EQ(::lstat(d->Path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    VL_ASSERT_OK_AND_ASSIGN(ExportTree::Dir * again, tree->Child(root, c.key, c.key));
    EXPECT_EQ(again, d);
  }

  // A file never takes a folder's name, nor a folder a file's; the number goes before
  // the extension of a file.
  VL_ASSERT_OK_AND_ASSIGN(ExportTree::Dir * work, tree->Child(root, "Work", "Work"));
  VL_ASSERT_OK_AND_ASSIGN(ExportTree::Dir * bundle, tree->Child(*work, "2024.mbox", "2024.mbox"));
  VL_ASSERT_OK_AND_ASSIGN(base::OutFile f1, tree->NewFile(*work, "2024.mbox"));
  VL_ASSERT_OK_AND_ASSIGN(base::OutFile f2, tree->NewFile(*work, "2024.MBOX"));
  VL_ASSERT_OK_AND_ASSIGN(base::OutFile f3, tree->NewFile(root, "../Work.mbox"));
  EXPECT_EQ(bundle->Path(), (fs::path(work->Path()) / "2024.mbox").string());
  EXPECT_EQ(f1.path(), (fs::path(work->Path()) / "2024 (1).mbox").string());
  EXPECT_EQ(f2.path(), (fs::path(work->Path()) / "2024 (2).MBOX").string());
  EXPECT_EQ(f3.path(), (fs::path(root.Path()) / "Work.mbox").string());
  for (auto* f : {&f1, &f2, &f3}) {
    struct stat st {};
    ASSERT_EQ(::stat(f->path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    VL_EXPECT_OK(f->Commit());
  }
  tree->Keep();
}

// A failed export takes away what it made, committed files too, and leaves what was there
// before and what someone else put into its folders meanwhile.
TEST_F(ExportTreeTest, DiscardRemovesOnlyWhatItMade) {
  std::ofstream(dir_ / "keep.txt") << "mine";
  fs::create_directories(dir_ / "mail" / "INBOX");
  std::ofstream(dir_ / "mail" / "INBOX" / "old.eml") << "old";
  const auto before = Listing();

  {
    VL_ASSERT_OK_AND_ASSIGN(auto tree, ExportTree::Create(dir_.string(), "mail"));
    VL_ASSERT_OK_AND_ASSIGN(ExportTree::Dir * inbox, tree->Child(tree->Root(), "INBOX", "INBOX"));
    VL_ASSERT_OK_AND_ASSIGN(ExportTree::Dir * a, tree->Child(tree->Root(), "A", "A"));
    VL_ASSERT_OK_AND_ASSIGN(ExportTree::Dir * b, tree->Child(*a, "B", "B"));
    VL_ASSERT_OK_AND_ASSIGN(base::OutFile done, tree->NewFile(*inbox, "0001.eml"));
    VL_ASSERT_OK(done.Write(std::string_view("written")));
    VL_ASSERT_OK(done.Commit());
    VL_ASSERT_OK_AND_ASSIGN(base::OutFile open, tree->NewFile(*b, "0002.eml"));
    VL_ASSERT_OK(open.Write(std::string_view("half")));
    // Another program's file in a folder of the export, and one at a name the export is
    // about to take.
    std::ofstream(fs::path(a->Path()) / "theirs.txt") << "theirs";
    fs::create_directories(fs::path(tree->Root().Path()) / "C");
    VL_ASSERT_OK_AND_ASSIGN(ExportTree::Dir * c, tree->Child(tree->Root(), "C", "C"));
    EXPECT_EQ(c->Path(), (fs::path(tree->Root().Path()) / "C (1)").string());
    // `open` goes first (declared last), then the tree.
  }

  auto want = before;
  want["mail (1)"] = "/";
  want["mail (1)/A"] = "/";
  want["mail (1)/A/theirs.txt"] = "theirs";
  want["mail (1)/C"] = "/";
  EXPECT_EQ(Listing(), want);
}

}  // namespace
}  // namespace vellumark::app
