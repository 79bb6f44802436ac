// Exporting a selection, a search or an account: as one mbox file, or as a folder tree of
// .eml files that an import reads back into the same folders.
#include <fstream>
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
      {"account", {.Account = account_}, {0, 1, 2}},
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

}  // namespace
}  // namespace vellumark::app
