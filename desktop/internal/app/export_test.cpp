// Exporting a selection, a search or an account: as one mbox file, or as a folder tree of
// .eml files that an import reads back into the same folders.
#include <fstream>
#include <map>
#include <set>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "desktop/internal/app/app_testing.h"
#include "desktop/internal/mailio/mbox.h"

namespace vellumark::app {
namespace {

using namespace apptest;

std::string Msg(const std::string& id, const std::string& subject, const std::string& date) {
  return "Message-ID: <" + id + ">\nFrom: A <a@example.com>\nDate: " + date +
         "\nSubject: " + subject + "\n\nBody of " + id + "\n";
}

class ExportTest : public ArchiveFixture {
 protected:
  void SetUp() override {
    ArchiveFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Takeout's label field stays in the archived message.
    raws_ = {
        "X-Gmail-Labels: Inbox\n" + Msg("e1@x", "budget plans", "Mon, 01 Jun 2020 10:00:00 +0000"),
        "X-Gmail-Labels: Work/2024\n" +
            Msg("e2@x", "holiday photos", "Tue, 02 Jun 2020 10:00:00 +0000"),
        "X-Gmail-Labels: Work/2024\n" +
            Msg("e3@x", "budget review/final", "Wed, 03 Jun 2020 10:00:00 +0000")};
    std::string file;
    for (const auto& raw : raws_) file += "From a@x Mon Jan 01 00:00:00 +0000 2024\n" + raw + "\n";
    std::string path = (dir_ / "src.mbox").string();
    std::ofstream(path, std::ios::binary) << file;
    auto r = app_->ImportMbox(Ctx(), path, {});
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    account_ = r->AccountUUID;
    out_ = dir_ / "out";
    std::filesystem::create_directories(out_);
  }

  // The archived id of a message by its Message-ID.
  std::string Id(const std::string& message_id) {
    auto all = db_->ListMessages(Ctx(), "", 100, 0);
    EXPECT_TRUE(all.has_value());
    for (const auto& m : all ? *all : std::vector<statedb::MessageView>{}) {
      auto raw = app_->RawMessage(Ctx(), m.UUID);
      if (raw && base::AsText(*raw).find("<" + message_id + ">") != std::string_view::npos) {
        return m.UUID;
      }
    }
    return "";
  }

  std::vector<std::string> ReadMbox(const std::string& path) {
    std::vector<std::string> out;
    auto reader = mailio::MboxReader::Open(path);
    EXPECT_TRUE(reader.has_value());
    if (!reader) return out;
    for (;;) {
      auto m = (*reader)->Next();
      EXPECT_TRUE(m.has_value());
      if (!m || !*m) break;
      out.emplace_back((*m)->Raw.begin(), (*m)->Raw.end());
    }
    return out;
  }

  std::vector<std::string> raws_;
  std::string account_;
  std::filesystem::path out_;
};

// A selection, a search and a folder are one mbox file each (an account is a folder of
// them: AccountAndArchiveAsMboxPerFolder).
TEST_F(ExportTest, SelectionAndSearchAsMbox) {
  struct Case {
    const char* name;
    MessageSelection sel;
    std::vector<size_t> want;  // indexes into raws_, oldest first
  };
  std::vector<Case> cases = {
      // Ids given newest first, one twice, one unknown: each once, oldest first.
      {"selection",
       {.Messages = {Id("e3@x"), Id("e1@x"), Id("e3@x"), "00000000-0000-4000-8000-000000000000"}},
       {0, 2}},
      {"search", {.Query = "budget"}, {0, 2}},
      {"folder", {.Folder = account_ + "/Work/2024", .Account = account_}, {1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VL_ASSERT_OK_AND_ASSIGN(
        ExportResult r,
        app_->ExportSelection(Ctx(), c.sel, out_.string(), std::string(c.name) + ".mbox", false));
    EXPECT_EQ(r.Count, static_cast<int64_t>(c.want.size()));
    std::vector<std::string> want;
    for (size_t i : c.want) want.push_back(raws_[i]);
    EXPECT_EQ(ReadMbox(r.Path), want);
  }
}

// The tree holds each message's bytes under its folder's path, never overwrites (a second
// export gets a new folder), and imports back into the same folders.
TEST_F(ExportTest, EmlTreeRoundTrip) {
  MessageSelection sel{.Account = account_};
  VL_ASSERT_OK_AND_ASSIGN(ExportResult r,
                          app_->ExportSelection(Ctx(), sel, out_.string(), "mail", true));
  EXPECT_EQ(r.Path, (out_ / "mail").string());
  EXPECT_EQ(r.Count, 3);
  std::map<std::string, std::string> files;  // relative path -> content
  for (const auto& e : std::filesystem::recursive_directory_iterator(r.Path)) {
    if (!e.is_regular_file()) continue;
    struct stat st {};
    ASSERT_EQ(stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << e.path();
    std::ifstream in(e.path(), std::ios::binary);
    files[std::filesystem::relative(e.path(), r.Path).string()] =
        std::string(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_EQ(files, (std::map<std::string, std::string>{
                       {"INBOX/0001 budget plans.eml", raws_[0]},
                       {"Work/2024/0002 holiday photos.eml", raws_[1]},
                       {"Work/2024/0003 budget review_final.eml", raws_[2]},
                   }));
  VL_ASSERT_OK_AND_ASSIGN(ExportResult second,
                          app_->ExportSelection(Ctx(), sel, out_.string(), "mail", true));
  EXPECT_EQ(second.Path, (out_ / "mail (1)").string());

  VL_ASSERT_OK_AND_ASSIGN(ImportReport back, app_->ImportTree(Ctx(), r.Path, {}));
  EXPECT_NE(back.AccountUUID, account_);
  EXPECT_EQ(back.Imported, 3);
  VL_ASSERT_OK_AND_ASSIGN(auto folders, db_->ListMailFolders(Ctx(), back.AccountUUID));
  std::set<std::string> names;
  for (const auto& f : folders) names.insert(f.Name);
  EXPECT_EQ(names, (std::set<std::string>{"INBOX", "Work/2024"}));

  // The whole archive: a folder per account above the folders.
  VL_ASSERT_OK_AND_ASSIGN(ExportResult all,
                          app_->ExportSelection(Ctx(), {}, out_.string(), "everything", true));
  EXPECT_EQ(all.Count, 6);
  std::set<std::string> tops, inbox;
  for (const auto& e : std::filesystem::directory_iterator(all.Path)) {
    tops.insert(e.path().filename().string());
    for (const auto& f : std::filesystem::directory_iterator(e.path() / "INBOX")) {
      inbox.insert(f.path().filename().string());
    }
  }
  EXPECT_EQ(tops, (std::set<std::string>{"Imported: src.mbox", "Imported: mail"}));
  EXPECT_EQ(inbox.size(), 2u);
}

// Everything below `dir`: relative path -> file content, or "/" for a folder.
std::map<std::string, std::string> Listing(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    std::string rel = std::filesystem::relative(e.path(), dir).string();
    if (e.is_directory()) {
      out[rel] = "/";
    } else {
      std::ifstream in(e.path(), std::ios::binary);
      out[rel] = std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return out;
}

// An account as mbox is a folder with one mbox file per archive folder, nested folders as
// folders; the whole archive puts a folder per account above them.
TEST_F(ExportTest, AccountAndArchiveAsMboxPerFolder) {
  std::vector<int64_t> progress;
  VL_ASSERT_OK_AND_ASSIGN(ExportResult r,
                          app_->ExportSelection(Ctx(), {.Account = account_}, out_.string(), "acct",
                                                false, [&](int64_t done, int64_t total) {
                                                  EXPECT_EQ(total, 3);
                                                  progress.push_back(done);
                                                }));
  EXPECT_EQ(r.Path, (out_ / "acct").string());
  EXPECT_EQ(r.Count, 3);
  EXPECT_EQ(progress, (std::vector<int64_t>{1, 2, 3}));
  std::map<std::string, std::string> kinds;
  for (const auto& [rel, content] : Listing(r.Path)) {
    struct stat st {};
    ASSERT_EQ(::lstat((out_ / "acct" / rel).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, content == "/" ? 0700u : 0600u) << rel;
    kinds[rel] = content == "/" ? "folder" : "file";
  }
  EXPECT_EQ(kinds, (std::map<std::string, std::string>{
                       {"INBOX.mbox", "file"}, {"Work", "folder"}, {"Work/2024.mbox", "file"}}));
  EXPECT_EQ(ReadMbox((out_ / "acct" / "INBOX.mbox").string()), (std::vector{raws_[0]}));
  // Oldest first within a folder.
  EXPECT_EQ(ReadMbox((out_ / "acct" / "Work" / "2024.mbox").string()),
            (std::vector{raws_[1], raws_[2]}));

  // A second account whose folder names meet on disk, or try to leave the folder.
  std::string file;
  int n = 0;
  for (const char* label : {"Work/2024", "work/2024", "Work/2024.mbox/deep", "../up", ".hidden"}) {
    file +=
        "From a@x Mon Jan 01 00:00:00 +0000 2024\nX-Gmail-Labels: " + std::string(label) + "\n" +
        Msg("o" + std::to_string(++n) + "@x", "other", "Thu, 04 Jun 2020 10:00:00 +0000") + "\n";
  }
  std::string path = (dir_ / "other.mbox").string();
  std::ofstream(path, std::ios::binary) << file;
  VL_ASSERT_OK_AND_ASSIGN(ImportReport other, app_->ImportMbox(Ctx(), path, {}));
  ASSERT_EQ(other.Imported, 5);
  VL_ASSERT_OK_AND_ASSIGN(ExportResult all,
                          app_->ExportSelection(Ctx(), {}, out_.string(), "acct", false));
  EXPECT_EQ(all.Path, (out_ / "acct (1)").string());
  EXPECT_EQ(all.Count, 8);
  std::map<std::string, size_t> files;  // relative path -> messages
  for (const auto& [rel, content] : Listing(all.Path)) {
    if (content != "/")
      files[rel] = ReadMbox((std::filesystem::path(all.Path) / rel).string()).size();
  }
  EXPECT_EQ(files, (std::map<std::string, size_t>{
                       {"Imported: src.mbox/INBOX.mbox", 1},
                       {"Imported: src.mbox/Work/2024.mbox", 2},
                       {"Imported: other.mbox/Work/2024.mbox", 1},
                       {"Imported: other.mbox/work (1)/2024.mbox", 1},
                       {"Imported: other.mbox/Work/2024.mbox (1)/deep.mbox", 1},
                       {"Imported: other.mbox/up.mbox", 1},
                       {"Imported: other.mbox/_hidden.mbox", 1},
                   }));
}

// An export that fails (a message cannot be downloaded) or is cancelled removes what it
// wrote, and nothing that was there before or that another program put into its folders.
TEST_F(ExportTest, FailedExportRemovesWhatItWrote) {
  std::ofstream(out_ / "keep.txt") << "mine";
  std::filesystem::create_directories(out_ / "mail" / "INBOX");
  std::ofstream(out_ / "mail" / "INBOX" / "0001 budget plans.eml") << "old";
  std::ofstream(out_ / "mail.mbox") << "old mbox";
  const auto before = Listing(out_);
  const std::string third = Id("e3@x");  // the last one, oldest first
  ASSERT_FALSE(third.empty());

  struct Case {
    const char* name;
    MessageSelection sel;
    bool eml;
    const char* file;  // the name asked for
  } cases[] = {
      {"mbox per folder", {.Account = account_}, false, "mail"},
      {".eml tree", {.Account = account_}, true, "mail"},
      {"one mbox file", {.Query = "budget"}, false, "mail.mbox"},
  };
  for (bool cancel : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (cancel ? ", cancelled" : ", failing download"));
      base::Context ctx = Ctx().WithCancel();
      if (!cancel) fetcher_.failing.insert(third);
      bool tree = std::string_view(c.file) == "mail";
      int64_t seen = 0;
      auto r = app_->ExportSelection(ctx, c.sel, out_.string(), c.file, c.eml,
                                     [&](int64_t done, int64_t) {
                                       seen = done;
                                       if (done == 1 && tree) {
                                         std::ofstream(out_ / "mail (1)" / "planted.txt") << "x";
                                       }
                                       if (cancel) ctx.Cancel();
                                     });
      fetcher_.failing.clear();
      ASSERT_FALSE(r.has_value());
      if (cancel) {
        EXPECT_THAT(r, base::testing::FailedWith(base::ErrCanceled));
      } else {
        EXPECT_NE(r.error().Text().find("connection reset"), std::string::npos) << r.error().Text();
      }
      EXPECT_EQ(seen, cancel || !c.sel.Query.empty() ? 1 : 2);
      auto want = before;
      if (tree) {
        want["mail (1)"] = "/";
        want["mail (1)/planted.txt"] = "x";
      }
      EXPECT_EQ(Listing(out_), want);
      std::filesystem::remove_all(out_ / "mail (1)");
    }
  }
}

}  // namespace
}  // namespace vellumark::app
