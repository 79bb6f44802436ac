// Importing mbox files into the archive, and exporting folders back to mbox.
#include <fstream>
#include <set>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "desktop/internal/app/app_testing.h"
#include "desktop/internal/mailio/mbox.h"

namespace vellumark::app {
namespace {

using namespace apptest;

class ImportTest : public ArchiveFixture {
 protected:
  std::string WriteFile(const std::string& name, const std::string& content) {
    std::string p = (dir_ / name).string();
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  std::string PositionDir() {
    auto p = dir_ / "positions";
    std::filesystem::create_directories(p);
    return p.string();
  }
  std::vector<statedb::MessageView> Messages(const std::string& account) {
    auto m = db_->ListMessages(Ctx(), "", 1000, 0);
    EXPECT_TRUE(m.has_value());
    std::vector<statedb::MessageView> out;
    for (auto& v : m ? *m : std::vector<statedb::MessageView>{}) {
      if (v.AccountUUID == account) out.push_back(std::move(v));
    }
    return out;
  }
};

// An mbox entry: separator, the message with Takeout's label header, the empty line.
std::string Entry(const std::string& labels, const std::string& raw) {
  std::string e = "From 1@xxx Mon Jan 01 00:00:00 +0000 2024\n";
  if (!labels.empty()) e += "X-GM-THRID: 77\nX-Gmail-Labels: " + labels + "\n";
  return e + raw + "\n";
}

std::string LF(int n, const std::string& id) {
  std::string m = Mail(n, id);
  std::string out;
  for (char c : m) {
    if (c != '\r') out.push_back(c);
  }
  return out;
}

// A Takeout file: labels become folders, a message with three labels is archived once
// (under its first place label), a copy of it is a duplicate, and a second import of
// the same file adds no record at all.
TEST_F(ImportTest, TakeoutLabelsAndASecondImport) {
  std::string file = Entry("Inbox,Work,\"Family, close\"", LF(1, "one@x")) +
                     Entry("Opened,Sent,Starred", LF(2, "two@x")) + Entry("", LF(3, "")) +
                     Entry("Important,Work", LF(1, "one@x")) +
                     Entry("Unread,Category Updates", LF(4, "four@x"));
  std::string path = WriteFile("takeout.mbox", file);
  ImportOptions opt;
  std::vector<ImportProgress> seen;
  opt.Progress = [&](const ImportProgress& p) { seen.push_back(p); };
  VL_ASSERT_OK_AND_ASSIGN(ImportReport r, app_->ImportMbox(Ctx(), path, opt));
  EXPECT_EQ(r.Messages, 5);
  EXPECT_EQ(r.Imported, 4);
  EXPECT_EQ(r.Duplicates, 1);
  EXPECT_EQ(r.Unreadable, 0);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().Bytes, static_cast<int64_t>(file.size()));

  VL_ASSERT_OK_AND_ASSIGN(auto accounts, db_->ListAccounts(Ctx()));
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0].DisplayName, "Imported: takeout.mbox");
  EXPECT_EQ(accounts[0].UUID, r.AccountUUID);
  // Nothing for the periodic archiving run to connect to.
  EXPECT_FALSE(db_->AccountCredential(Ctx(), r.AccountUUID));

  std::map<std::string, std::string> folder_of;  // subject -> folder name
  VL_ASSERT_OK_AND_ASSIGN(auto folders, db_->ListMailFolders(Ctx(), r.AccountUUID));
  std::map<std::string, std::string> names;
  for (const auto& f : folders) names[f.UUID] = f.Name;
  for (const auto& m : Messages(r.AccountUUID)) folder_of[m.Subject] = names[m.FolderUUID];
  EXPECT_EQ(folder_of, (std::map<std::string, std::string>{{"message 1", "INBOX"},
                                                           {"message 2", "Sent"},
                                                           {"message 3", "takeout"},
                                                           {"message 4", "Archived"}}));
  // The keys stay apart from any other account's mailbox of the same name.
  for (const auto& f : folders) EXPECT_TRUE(f.UUID.starts_with(r.AccountUUID + "/")) << f.UUID;
  // Message 1 is archived once and is in each of its three place labels, the label of
  // its copy included; state labels are flags, not folders.
  VL_ASSERT_OK_AND_ASSIGN(auto counts, db_->MessageCountsByFolder(Ctx()));
  std::map<std::string, int64_t> per_folder;
  for (const auto& [key, n] : counts.ByAccount[r.AccountUUID]) per_folder[names[key]] = n;
  EXPECT_EQ(per_folder, (std::map<std::string, int64_t>{{"INBOX", 1},
                                                        {"Work", 1},
                                                        {"Family, close", 1},
                                                        {"Sent", 1},
                                                        {"takeout", 1},
                                                        {"Archived", 1}}));
  VL_ASSERT_OK_AND_ASSIGN(auto in_work,
                          db_->ListMessages(Ctx(), r.AccountUUID + "/Work", 10, 0, r.AccountUUID));
  ASSERT_EQ(in_work.size(), 1u);
  EXPECT_EQ(in_work[0].Subject, "message 1");
  std::map<std::string, std::optional<std::string>> flags;  // subject -> kept flags
  for (const auto& m : Messages(r.AccountUUID)) {
    VL_ASSERT_OK_AND_ASSIGN(flags[m.Subject], db_->MessageFlags(Ctx(), m.UUID));
  }
  using Flags = std::optional<std::string>;
  EXPECT_EQ(flags, (std::map<std::string, Flags>{{"message 1", "\\Seen"},
                                                 {"message 2", "\\Seen \\Flagged"},
                                                 {"message 3", std::nullopt},
                                                 {"message 4", ""}}));

  size_t records = Records().size();
  VL_ASSERT_OK_AND_ASSIGN(ImportReport again, app_->ImportMbox(Ctx(), path, {}));
  EXPECT_EQ(again.AccountUUID, r.AccountUUID);
  EXPECT_EQ(again.Imported, 0);
  EXPECT_EQ(again.Duplicates, 5);
  EXPECT_EQ(Records().size(), records);
}

// An import stopped part-way goes on from its kept position; each message is recorded
// once. A position kept for another account, or one that no longer lands on a message,
// is not used.
TEST_F(ImportTest, ResumesWhereItStopped) {
  batch_limit_ = 3;
  OpenDevice();
  std::string file;
  for (int i = 1; i <= 10; ++i) file += Entry("", LF(i, base::Sprintf("m%d@x", i)));
  std::string path = WriteFile("old.mbox", file);
  ImportOptions opt;
  opt.PositionDir = PositionDir();
  base::Context ctx = Ctx().WithCancel();
  opt.Progress = [&](const ImportProgress& p) {
    if (p.Imported >= 3) ctx.Cancel();
  };
  auto first = app_->ImportMbox(ctx, path, opt);
  ASSERT_FALSE(first);
  EXPECT_TRUE(base::Is(first.error(), base::ErrCanceled)) << first.error().Text();
  EXPECT_EQ(CountOp("msg_added"), 3);

  OpenDevice();  // as after a restart
  opt.Progress = nullptr;
  VL_ASSERT_OK_AND_ASSIGN(ImportReport r, app_->ImportMbox(Ctx(), path, opt));
  EXPECT_GT(r.ResumedAt, 0);
  EXPECT_EQ(r.Messages, 7);
  EXPECT_EQ(r.Imported, 7);
  EXPECT_EQ(CountOp("msg_added"), 10);
  EXPECT_EQ(Messages(r.AccountUUID).size(), 10u);

  // Finished: a rerun reads nothing.
  VL_ASSERT_OK_AND_ASSIGN(ImportReport done, app_->ImportMbox(Ctx(), path, opt));
  EXPECT_EQ(done.Messages, 0);

  // The file replaced by a shorter one: the kept position is past its end, so the run
  // starts over and finds everything archived.
  WriteFile("old.mbox", Entry("", LF(1, "m1@x")) + Entry("", LF(2, "m2@x")));
  VL_ASSERT_OK_AND_ASSIGN(ImportReport over, app_->ImportMbox(Ctx(), path, opt));
  EXPECT_EQ(over.ResumedAt, 0);
  EXPECT_EQ(over.Duplicates, 2);
  EXPECT_EQ(CountOp("msg_added"), 10);
}

// Merged into an account archived over IMAP: what the mailbox already gave is a
// duplicate by the same identity rules (mbox bookkeeping headers and line ends aside).
TEST_F(ImportTest, MergesIntoAnArchivedAccount) {
  auto u = NewMailUser();
  auto s = Login(u);
  ASSERT_NE(s, nullptr);
  VL_ASSERT_OK(Append(*s, "INBOX", Mail(1, "a@x")));
  VL_ASSERT_OK(Append(*s, "INBOX", Mail(2, "")));
  VL_ASSERT_OK_AND_ASSIGN(std::string acc, app_->ConnectAccount(Ctx(), Address(u), "", u.password));
  VL_ASSERT_OK_AND_ASSIGN(int64_t n, app_->SyncAccount(Ctx(), acc));
  ASSERT_EQ(n, 2);

  std::string file = "From x Mon Jan  1 00:00:00 2024\nStatus: RO\nX-Status: A\n" + LF(1, "a@x") +
                     "\nFrom x Mon Jan  1 00:00:00 2024\n" + LF(2, "") + "\n" +
                     "From x Mon Jan  1 00:00:00 2024\n" + LF(3, "c@x") + "\n" +
                     "From x Mon Jan  1 00:00:00 2024\nSubject: huge\n\n" + std::string(2000, 'z') +
                     "\n";
  std::string path = WriteFile("local.mbox", file);
  ImportOptions opt;
  opt.AccountUUID = acc;
  VL_ASSERT_OK_AND_ASSIGN(ImportReport r, app_->ImportMbox(Ctx(), path, opt));
  EXPECT_EQ(r.AccountUUID, acc);
  EXPECT_EQ(r.Duplicates, 2);
  EXPECT_EQ(r.Imported, 2);
  EXPECT_EQ(Messages(acc).size(), 4u);
  EXPECT_EQ(r.Folders, std::vector<std::string>{"local"});

  ImportOptions missing;
  missing.AccountUUID = "no-such-account";
  auto bad = app_->ImportMbox(Ctx(), path, missing);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("app: no account"), std::string::npos);
  auto absent = app_->ImportMbox(Ctx(), (dir_ / "absent.mbox").string(), {});
  EXPECT_FALSE(absent);
}

// An exported folder imported again is the same mail byte for byte, and the export
// file is the user's own: 0600, never written over.
TEST_F(ImportTest, ExportThenImportRoundTrip) {
  class Objects final : public ObjectFetcher {
   public:
    explicit Objects(cloudapi::Client* c) : c_(c) {}
    base::Result<base::Bytes> GetObject(const base::Context& ctx, std::string_view id) override {
      cloudapi::BufferWriter got;
      VL_TRY(c_->GetObject(ctx, id, got));
      return std::move(got.data);
    }
    cloudapi::Client* c_;
  } objects(client_.get());
  object_fetcher_ = &objects;
  OpenDevice();

  std::vector<std::string> raws = {
      Mail(1, "r1@x"),
      LF(2, "r2@x") + "From the start of a line\n>From quoted\n\n\n",
      "Subject: \xc8\x98 8-bit\r\nMessage-ID: <r3@x>\r\n\r\nno final line end",
  };
  // The source as an mboxrd writer quotes it.
  std::vector<std::string> quoted = raws;
  quoted[1] = LF(2, "r2@x") + ">From the start of a line\n>>From quoted\n\n\n";
  std::string file;
  for (const auto& r : quoted) file += "From x Mon Jan  1 00:00:00 2024\n" + r + "\n";
  // The last one ends without a line end: the file does too.
  file.pop_back();
  std::string src = WriteFile("src.mbox", file);
  VL_ASSERT_OK_AND_ASSIGN(ImportReport r, app_->ImportMbox(Ctx(), src, {}));
  ASSERT_EQ(r.Imported, 3);
  std::set<std::string> want(raws.begin(), raws.end());
  std::set<std::string> archived;
  for (const auto& m : Messages(r.AccountUUID)) {
    VL_ASSERT_OK_AND_ASSIGN(base::Bytes raw, app_->RawMessage(Ctx(), m.UUID));
    archived.insert(base::ToText(raw));
  }
  EXPECT_EQ(archived, want);

  std::vector<int64_t> progress;
  const std::string folder = Messages(r.AccountUUID).at(0).FolderUUID;
  VL_ASSERT_OK_AND_ASSIGN(
      ExportResult ex, app_->ExportMbox(Ctx(), folder, r.AccountUUID, dir_.string(), "out.mbox",
                                        [&](int64_t done, int64_t) { progress.push_back(done); }));
  std::string out = ex.Path;
  EXPECT_EQ(out, (dir_ / "out.mbox").string());
  EXPECT_EQ(ex.Count, 3);
  EXPECT_EQ(progress, (std::vector<int64_t>{1, 2, 3}));
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A second export goes to a new name; the first file is left as it was.
  VL_ASSERT_OK_AND_ASSIGN(ExportResult second, app_->ExportMbox(Ctx(), folder, r.AccountUUID,
                                                                dir_.string(), "out.mbox"));
  EXPECT_EQ(second.Path, (dir_ / "out (1).mbox").string());
  EXPECT_EQ(std::filesystem::file_size(second.Path), std::filesystem::file_size(out));

  std::set<std::string> exported;
  auto reader = mailio::MboxReader::Open(out);
  ASSERT_TRUE(reader);
  for (;;) {
    auto m = (*reader)->Next();
    ASSERT_TRUE(m);
    if (!*m) break;
    exported.insert(std::string((*m)->Raw.begin(), (*m)->Raw.end()));
  }
  // The message without a final line end gets one on the way out; the others are equal.
  std::set<std::string> want_back = {raws[0], raws[1], raws[2] + "\n"};
  EXPECT_EQ(exported, want_back);

  // Into a second account: the same messages, and nothing new on a second import.
  VL_ASSERT_OK_AND_ASSIGN(ImportReport back, app_->ImportMbox(Ctx(), out, {}));
  EXPECT_NE(back.AccountUUID, r.AccountUUID);
  EXPECT_EQ(back.Imported, 3);
}

}  // namespace
}  // namespace vellumark::app

namespace vellumark::app {
namespace {

// A Maildir++ tree with an .eml folder beside it: folders from the tree, a copy of a
// message in two folders archived once, and nothing new on a second import.
TEST_F(ImportTest, MaildirAndEmlTree) {
  auto put = [&](const std::string& rel, const std::string& content) {
    auto p = dir_ / "tree" / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  };
  std::filesystem::create_directories(dir_ / "tree" / "mail" / "new");
  put("mail/cur/1.a:2,S", Mail(1, "t1@x"));
  put("mail/.Work.Old/cur/2.b:2,FS", Mail(2, "t2@x"));
  std::filesystem::create_directories(dir_ / "tree" / "mail" / ".Work.Old" / "new");
  put("mail/.Work.Old/cur/3.c:2,", Mail(1, "t1@x"));  // the copy
  put("saved/2019/four.eml", Mail(4, ""));
  put("top.eml", LF(5, "t5@x"));
  put("readme.txt", "not mail");
  VL_ASSERT_OK_AND_ASSIGN(ImportReport r,
                          app_->ImportTree(Ctx(), (dir_ / "tree").string() + "/", {}));
  EXPECT_EQ(r.Messages, 5);
  EXPECT_EQ(r.Imported, 4);
  EXPECT_EQ(r.Duplicates, 1);
  VL_ASSERT_OK_AND_ASSIGN(auto accounts, db_->ListAccounts(Ctx()));
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0].DisplayName, "Imported: tree");
  VL_ASSERT_OK_AND_ASSIGN(auto folders, db_->ListMailFolders(Ctx(), r.AccountUUID));
  std::map<std::string, std::string> names;
  for (const auto& f : folders) names[f.UUID] = f.Name;
  std::map<std::string, std::string> folder_of;
  for (const auto& m : Messages(r.AccountUUID)) folder_of[m.Subject] = names[m.FolderUUID];
  EXPECT_EQ(folder_of, (std::map<std::string, std::string>{{"message 1", "mail"},
                                                           {"message 2", "mail/Work/Old"},
                                                           {"message 4", "saved/2019"},
                                                           {"message 5", "tree"}}));
  // Maildir flags are kept as the message's Status fields; .eml files get none.
  for (const auto& m : Messages(r.AccountUUID)) {
    VL_ASSERT_OK_AND_ASSIGN(base::Bytes raw, app_->RawMessage(Ctx(), m.UUID));
    std::string text = base::ToText(raw);
    if (m.Subject == "message 1") {
      EXPECT_TRUE(text.starts_with("Status: RO\r\nMessage-ID:")) << text;
    }
    if (m.Subject == "message 2") {
      EXPECT_TRUE(text.starts_with("Status: RO\r\nX-Status: F\r\nMessage-ID:")) << text;
    }
    if (m.Subject == "message 4") {
      EXPECT_FALSE(text.starts_with("Status:")) << text;
    }
  }
  // ... and as its IMAP flags; the copy puts message 1 in the second folder too.
  std::map<std::string, std::optional<std::string>> flags;
  for (const auto& m : Messages(r.AccountUUID)) {
    VL_ASSERT_OK_AND_ASSIGN(flags[m.Subject], db_->MessageFlags(Ctx(), m.UUID));
  }
  EXPECT_EQ(flags["message 1"], "\\Seen");
  EXPECT_EQ(flags["message 2"], "\\Seen \\Flagged");
  EXPECT_EQ(flags["message 4"], std::nullopt);
  VL_ASSERT_OK_AND_ASSIGN(auto old,
                          db_->ListMessages(Ctx(), r.AccountUUID + "/mail/Work/Old", 10, 0));
  std::set<std::string> in_old;
  for (const auto& m : old) in_old.insert(m.Subject);
  EXPECT_EQ(in_old, (std::set<std::string>{"message 1", "message 2"}));
  size_t records = Records().size();
  VL_ASSERT_OK_AND_ASSIGN(ImportReport again,
                          app_->ImportTree(Ctx(), (dir_ / "tree").string(), {}));
  EXPECT_EQ(again.AccountUUID, r.AccountUUID);
  EXPECT_EQ(again.Imported, 0);
  EXPECT_EQ(again.Duplicates, 5);
  EXPECT_EQ(Records().size(), records);
}

}  // namespace
}  // namespace vellumark::app
