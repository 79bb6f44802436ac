// Restoring archived mail to IMAP mailboxes, against every test IMAP server the project's
// scripts start (scripts/with-services): Dovecot, and Cyrus, Courier and Mailutils where
// they run. What differs between them is what these tests are about: the namespace
// ("INBOX." on Cyrus and Courier) and separator of the folder tree made on the target,
// and Mailutils' bookkeeping headers, which change the size it reports of a message, so a
// rerun must compare contents to append nothing twice.
#include <atomic>
#include <fstream>
#include <map>
#include <set>

#include <fcntl.h>
#include <unistd.h>

#include "desktop/internal/app/app.h"
#include "desktop/internal/app/app_testing.h"
#include "desktop/internal/app/identity.h"
#include "desktop/internal/app/mailbox_testing.h"

namespace vellumark::app {
namespace {

using apptest::Ctx;
using apptest::Env;
using apptest::Mail;

TEST(RestoreRules, FlagsFromStatusFields) {
  struct Case {
    const char* header;
    const char* flags;
  } cases[] = {
      {"", "\\Seen"},  // nothing known: archived mail reads as read
      {"Status: RO\n", "\\Seen"},
      {"Status: O\n", ""},  // old but unread
      {"Status: RO\nX-Status: AF\n", "\\Seen \\Answered \\Flagged"},
      {"X-Status: DT\n", "\\Draft"},  // D never marks the restored copy for expunging
      {"status:   R\r\n", "\\Seen"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    std::string raw = std::string(c.header) + "Subject: x\n\nStatus: O\nbody\n";
    EXPECT_EQ(RestoreFlags(raw), c.flags);
  }
  // A field in the body is no field.
  EXPECT_EQ(RestoreFlags("Subject: x\n\nX-Status: F\n"), "\\Seen");
}

TEST(RestoreRules, TargetMailboxes) {
  struct Case {
    const char* folder;
    const char* prefix;
    char sep;
    const char* want;
  } cases[] = {
      {"INBOX", "INBOX.", '.', "INBOX"},
      {"inbox", "", '/', "INBOX"},
      {"Sent", "", '/', "Sent"},
      {"Sent", "INBOX.", '.', "INBOX.Sent"},
      {"Work/2024", "INBOX.", '.', "INBOX.Work.2024"},
      {"Work/2024", "", '/', "Work/2024"},
      {"INBOX.Work.2024", "", '/', "Work/2024"},  // from a server with the INBOX. namespace
      {"v1.2", "INBOX.", '.', "INBOX.v1_2"},      // the target's separator inside a name
      {"A/B", "", 0, "A_B"},                      // a flat server
      {"", "INBOX.", '.', "INBOX.Restored"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    EXPECT_EQ(TargetMailbox(c.folder, c.prefix, c.sep), c.want);
  }
}

TEST(RestoreRules, LineEndsForTheWire) {
  EXPECT_EQ(WithCRLF("a\nb\r\nc\n"), "a\r\nb\r\nc\r\n");
  EXPECT_EQ(WithCRLF("\n\nx"), "\r\n\r\nx");
  EXPECT_EQ(WithCRLF("no end"), "no end");
}

// One test user of the server under test, held for the test alone.
struct User {
  std::string login, password, address;
};

// A message of a target mailbox as the server serves it.
struct Held {
  std::string identity;  // Message-ID, or the digest identity without one
  std::set<std::string> flags;
  std::string internal_date;
};

// A Mailbox that refuses some APPENDs and CREATEs as a server would (tagged NO).
class RefusingMailbox final : public apptest::ForwardingMailbox {
 public:
  explicit RefusingMailbox(std::unique_ptr<Mailbox> inner) : ForwardingMailbox(std::move(inner)) {}
  base::Result<uint32_t> Append(const base::Context& c, std::string_view m, std::string_view f,
                                int64_t d, std::string_view raw) override {
    if (raw.find("refuse me") != std::string_view::npos) return base::Fail(No("APPEND"));
    return inner().Append(c, m, f, d, raw);
  }
  // One refused message refuses the whole command, as a server does.
  base::Result<bool> AppendMany(const base::Context& c, std::string_view m,
                                std::span<const imapclient::AppendMessage> msgs) override {
    ++many_;
    for (const auto& x : msgs) {
      if (x.Raw.find("refuse me") != std::string_view::npos) return base::Fail(No("APPEND"));
    }
    return inner().AppendMany(c, m, msgs);
  }
  base::Status CreateMailbox(const base::Context& c, std::string_view m) override {
    if (m.find("Broken") != std::string_view::npos) return base::Fail(No("CREATE"));
    return inner().CreateMailbox(c, m);
  }

 private:
  static base::Error No(const std::string& command) {
    imapclient::Response r;
    r.kind = imapclient::ResponseKind::Tagged;
    r.status = "NO";
    r.text = "not here";
    return imapclient::Classify(imapclient::MakeServerError(command, r));
  }

 public:
  static inline std::atomic<int> many_{0};
};

class RestoreTest : public apptest::ArchiveFixture,
                    public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    std::string name = GetParam();
    if (name != "DOVECOT") {
      port_var_ = "IMAP_" + name + "_PORT";
      if (Env(port_var_.c_str()).empty() || Env("IMAP_OTHER_CLAIMS").empty()) {
        GTEST_SKIP() << port_var_ << " not set (run through scripts/with-services as root)";
      }
      imap_port_var_ = port_var_.c_str();
    }
    ArchiveFixture::SetUp();
  }

  User NewUser() {
    std::string name = GetParam();
    if (name == "DOVECOT") {
      auto u = apptest::NewMailUser();
      return {u.login, u.password, Address(u)};
    }
    int count = std::atoi(Env(("IMAP_" + name + "_USERS").c_str()).c_str());
    for (int n = 1; n <= count; ++n) {
      std::string claim = base::Sprintf("%s/%s-%d", Env("IMAP_OTHER_CLAIMS"), name, n);
      int fd = open(claim.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
      if (fd < 0) continue;
      close(fd);
      std::string login = base::Sprintf(Env(("IMAP_" + name + "_USER").c_str()).c_str(), n);
      std::string password = base::Sprintf(Env(("IMAP_" + name + "_PASSWORD").c_str()).c_str(), n);
      return {login, password, login};
    }
    ADD_FAILURE() << "every test user of " << name << " is taken";
    return {};
  }

  std::unique_ptr<imapclient::Session> Login(const User& u) {
    auto s = imapclient::Connect(Ctx(), Env("IMAP_HOST"), std::atoi(Env(imap_port_var_).c_str()),
                                 u.login, u.password);
    EXPECT_TRUE(s.has_value()) << base::testing::ErrorText(s);
    return s ? std::move(*s) : nullptr;
  }

  // The personal namespace's prefix and separator of the server under test.
  std::pair<std::string, char> Namespace(const User& u) {
    auto s = Login(u);
    if (!s) return {};
    auto ns = s->PersonalNamespaces(Ctx());
    auto sep = s->HierarchySeparator(Ctx());
    EXPECT_TRUE(ns.has_value() && sep.has_value());
    (void)s->Logout(Ctx());
    return {ns && !ns->empty() ? ns->front().Prefix : "", sep ? *sep : '/'};
  }

  // Every message of the mailbox, as the server serves it now.
  std::vector<Held> Holds(const User& u, const std::string& mailbox) {
    std::vector<Held> out;
    auto s = Login(u);
    if (!s) return out;
    auto n = s->MessageCount(Ctx(), mailbox);
    EXPECT_TRUE(n.has_value()) << mailbox << ": " << base::testing::ErrorText(n);
    if (!n || *n == 0) return out;
    imapclient::Command ex("EXAMINE");
    ex.Mailbox(mailbox);
    EXPECT_TRUE(s->client().Execute(Ctx(), ex).has_value());
    imapclient::Command f("FETCH");
    f.Raw("1:* (FLAGS INTERNALDATE BODY.PEEK[])");
    auto r = s->client().Execute(Ctx(), f, [&](imapclient::Response& r) -> base::Status {
      if (r.name != "FETCH") return base::Ok();
      Held h;
      if (const auto* fl = imapclient::FetchItem(r, "FLAGS")) {
        for (const auto& v : fl->list) {
          if (!v.IsAtom("\\Recent")) h.flags.emplace(v.Str());
        }
      }
      // " 1-Jun-2020" and "01-Jun-2020" are the same day.
      if (const auto* d = imapclient::FetchItem(r, "INTERNALDATE")) h.internal_date = d->Str();
      if (!h.internal_date.empty() && h.internal_date[0] == ' ') h.internal_date[0] = '0';
      if (const auto* b = imapclient::FetchItem(r, "BODY[]")) {
        imapclient::FetchedMessage m;
        base::Bytes raw = base::ToBytes(b->Str());
        (void)imapclient::ParseHeaders(raw, m);
        h.identity = m.MessageID.empty() ? DigestIdentity(DigestMessage(raw)) : m.MessageID;
      }
      out.push_back(std::move(h));
      return base::Ok();
    });
    EXPECT_TRUE(r.has_value()) << base::testing::ErrorText(r);
    (void)s->Logout(Ctx());
    return out;
  }

  std::set<std::string> Identities(const std::vector<Held>& held) {
    std::set<std::string> out;
    for (const auto& h : held) out.insert(h.identity);
    return out;
  }

  // Imports an mbox file (LF line ends, as files have) and returns its account.
  std::string ImportFile(const std::string& content) {
    std::string path = (dir_ / "restore.mbox").string();
    std::ofstream(path, std::ios::binary) << content;
    auto r = app_->ImportMbox(Ctx(), path, {});
    EXPECT_TRUE(r.has_value()) << base::testing::ErrorText(r);
    return r ? r->AccountUUID : "";
  }

  std::string IdOf(const std::string& account, const std::string& message_id) {
    auto all = db_->ListMessages(Ctx(), "", 1000, 0);
    EXPECT_TRUE(all.has_value());
    for (const auto& m : all ? *all : std::vector<statedb::MessageView>{}) {
      if (m.AccountUUID != account) continue;
      auto raw = app_->RawMessage(Ctx(), m.UUID);
      if (raw && base::AsText(*raw).find("<" + message_id + ">") != std::string_view::npos) {
        return m.UUID;
      }
    }
    ADD_FAILURE() << message_id << " not archived";
    return "";
  }

  std::string port_var_;
};

// An mbox entry with Takeout's labels (which become the folders).
std::string Entry(const std::string& label, std::string raw, const std::string& extra = "") {
  std::erase(raw, '\r');
  return "From x@y Mon Jan 01 00:00:00 +0000 2024\nX-Gmail-Labels: " + label + "\n" + extra + raw +
         "\n";
}

// The folder tree rebuilt under the target's namespace, flags and internal dates kept,
// and a rerun (which compares what each mailbox holds) appends nothing.
TEST_P(RestoreTest, FolderTreeFlagsDatesAndARerun) {
  std::string file =
      Entry("Inbox", Mail(1, "r1@restore.test", "Mon, 01 Jun 2020 10:00:00 +0000")) +
      Entry("Work/2024", Mail(2, "r2@restore.test", "Tue, 02 Jun 2020 10:00:00 +0000")) +
      Entry("Work/2024", Mail(3, "", "Wed, 03 Jun 2020 10:00:00 +0000")) +
      Entry("Inbox", Mail(4, "r4@restore.test", "Thu, 04 Jun 2020 10:00:00 +0000"),
            "Status: RO\nX-Status: AF\n");
  std::string source = ImportFile(file);
  ASSERT_FALSE(source.empty());

  User u = NewUser();
  VL_ASSERT_OK_AND_ASSIGN(std::string target,
                          app_->ConnectAccount(Ctx(), u.address, "", u.password));
  auto [prefix, sep] = Namespace(u);
  const std::string work = prefix + "Work" + std::string(1, sep) + "2024";

  MessageSelection sel;
  sel.Account = source;
  RestoreOptions opt;
  opt.TargetAccount = target;
  std::vector<RestoreProgress> seen;
  opt.Progress = [&](const RestoreProgress& p) { seen.push_back(p); };
  VL_ASSERT_OK_AND_ASSIGN(RestoreReport rep, app_->RestoreToIMAP(Ctx(), sel, opt));
  EXPECT_EQ(rep.Messages, 4);
  EXPECT_EQ(rep.Appended, 4);
  EXPECT_EQ(rep.Present, 0);
  EXPECT_EQ(rep.Failed, 0) << (rep.Reasons.empty() ? "" : rep.Reasons[0].Reason);
  EXPECT_EQ(rep.Mailboxes, (std::vector<std::string>{"INBOX", work}));
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen.back().Done, 4);
  EXPECT_EQ(seen.back().Appended, 4);
  EXPECT_EQ(seen.back().Bytes, seen.back().TotalBytes);

  auto inbox = Holds(u, "INBOX");
  ASSERT_EQ(inbox.size(), 2u);
  std::map<std::string, Held> by_id;
  for (const auto& h : inbox) by_id[h.identity] = h;
  EXPECT_EQ(by_id["r1@restore.test"].flags, (std::set<std::string>{"\\Seen"}));
  EXPECT_EQ(by_id["r4@restore.test"].flags,
            (std::set<std::string>{"\\Seen", "\\Answered", "\\Flagged"}));
  EXPECT_EQ(by_id["r1@restore.test"].internal_date, "01-Jun-2020 10:00:00 +0000");
  auto in_work = Holds(u, work);
  EXPECT_EQ(in_work.size(), 2u);
  EXPECT_TRUE(Identities(in_work).contains("r2@restore.test"));

  // Again: everything is there already, by Message-ID and size or by content.
  VL_ASSERT_OK_AND_ASSIGN(RestoreReport again, app_->RestoreToIMAP(Ctx(), sel, opt));
  EXPECT_EQ(again.Appended, 0);
  EXPECT_EQ(again.Present, 4);
  EXPECT_EQ(Holds(u, "INBOX").size(), 2u);
  EXPECT_EQ(Holds(u, work).size(), 2u);

  // A selection into a chosen mailbox; a later, larger selection adds only the new one.
  MessageSelection two;
  two.Messages = {IdOf(source, "r2@restore.test")};
  opt.Mailbox = prefix + "Chosen";
  VL_ASSERT_OK_AND_ASSIGN(RestoreReport one, app_->RestoreToIMAP(Ctx(), two, opt));
  EXPECT_EQ(one.Appended, 1);
  EXPECT_EQ(one.Mailboxes, (std::vector<std::string>{opt.Mailbox}));
  two.Messages.push_back(IdOf(source, "r4@restore.test"));
  VL_ASSERT_OK_AND_ASSIGN(RestoreReport more, app_->RestoreToIMAP(Ctx(), two, opt));
  EXPECT_EQ(more.Appended, 1);
  EXPECT_EQ(more.Present, 1);
  EXPECT_EQ(Identities(Holds(u, opt.Mailbox)),
            (std::set<std::string>{"r2@restore.test", "r4@restore.test"}));
}

// The flags a message was archived with are what it is restored with: from the source
// server's FETCH (an unread message stays unread), from a Maildir file's name and from
// Takeout's state labels; never \Deleted. A message in two folders goes back into both.
TEST_P(RestoreTest, KeptFlagsAndFurtherFolders) {
  // The archived account is on the private Dovecot (which keeps keywords) whatever the
  // target is; a target that refuses keywords gets the system flags.
  const char* target_port = imap_port_var_;
  imap_port_var_ = "IMAPS_PORT";
  auto mail_user = apptest::NewMailUser();
  User src{mail_user.login, mail_user.password, Address(mail_user)};
  {
    auto s = Login(src);
    ASSERT_NE(s, nullptr);
    for (auto [flags, raw] :
         {std::pair<const char*, std::string>{"(\\Flagged)", Mail(1, "k1@restore.test")},
          {"(\\Seen \\Answered \\Deleted $Forwarded)", Mail(2, "k2@restore.test")}}) {
      imapclient::Command cmd("APPEND");
      cmd.Mailbox("INBOX").Raw(flags).Str(raw);
      VL_ASSERT_OK(s->client().Execute(Ctx(), cmd));
    }
    (void)s->Logout(Ctx());
  }
  VL_ASSERT_OK_AND_ASSIGN(std::string archived,
                          app_->ConnectAccount(Ctx(), src.address, "", src.password));
  VL_ASSERT_OK_AND_ASSIGN(int64_t n, app_->SyncAccount(Ctx(), archived));
  ASSERT_EQ(n, 2);
  imap_port_var_ = target_port;

  const auto maildir = dir_ / "md";
  for (const char* sub : {"cur", "new", "tmp"}) std::filesystem::create_directories(maildir / sub);
  std::ofstream(maildir / "cur" / "1.x:2,", std::ios::binary) << Mail(3, "k3@restore.test");
  std::ofstream(maildir / "cur" / "2.x:2,FR", std::ios::binary) << Mail(4, "k4@restore.test");
  std::ofstream(maildir / "cur" / "3.x:2,ST", std::ios::binary) << Mail(5, "k5@restore.test");
  VL_ASSERT_OK_AND_ASSIGN(ImportReport tree, app_->ImportTree(Ctx(), maildir.string(), {}));
  ASSERT_EQ(tree.Imported, 3);
  std::string labelled = ImportFile(Entry("Inbox,Projects,Unread", Mail(6, "k6@restore.test")));
  ASSERT_FALSE(labelled.empty());

  User dst = NewUser();
  VL_ASSERT_OK_AND_ASSIGN(std::string target,
                          app_->ConnectAccount(Ctx(), dst.address, "", dst.password));
  const std::string prefix = Namespace(dst).first;
  RestoreOptions opt;
  opt.TargetAccount = target;
  for (const std::string& account : {archived, tree.AccountUUID, labelled}) {
    MessageSelection sel;
    sel.Account = account;
    VL_ASSERT_OK_AND_ASSIGN(RestoreReport rep, app_->RestoreToIMAP(Ctx(), sel, opt));
    EXPECT_EQ(rep.Failed, 0) << (rep.Reasons.empty() ? "" : rep.Reasons[0].Reason);
  }
  using Flags = std::set<std::string>;
  Flags forwarded = {"\\Seen", "\\Answered", "$Forwarded"};
  if (std::string(GetParam()) == "MAILUTILS") forwarded.erase("$Forwarded");
  std::map<std::string, Flags> inbox;
  for (const auto& h : Holds(dst, "INBOX")) inbox[h.identity] = h.flags;
  EXPECT_EQ(inbox, (std::map<std::string, Flags>{{"k1@restore.test", {"\\Flagged"}},
                                                 {"k2@restore.test", forwarded},
                                                 {"k3@restore.test", {}},
                                                 {"k4@restore.test", {"\\Flagged", "\\Answered"}},
                                                 {"k5@restore.test", {"\\Seen"}},
                                                 {"k6@restore.test", {}}}));
  auto projects = Holds(dst, prefix + "Projects");
  ASSERT_EQ(projects.size(), 1u);
  EXPECT_EQ(projects[0].identity, "k6@restore.test");
  EXPECT_TRUE(projects[0].flags.empty());

  // Again: both of its places hold it already.
  MessageSelection sel;
  sel.Account = labelled;
  VL_ASSERT_OK_AND_ASSIGN(RestoreReport again, app_->RestoreToIMAP(Ctx(), sel, opt));
  EXPECT_EQ(again.Messages, 2);
  EXPECT_EQ(again.Appended, 0);
  EXPECT_EQ(again.Present, 2);
}

INSTANTIATE_TEST_SUITE_P(Servers, RestoreTest,
                         ::testing::Values("DOVECOT", "CYRUS", "COURIER", "MAILUTILS"),
                         [](const auto& info) { return std::string(info.param); });

class RestoreFaultsTest : public apptest::ArchiveFixture {};

// A message the server refuses, and a folder it will not make, are skipped and reported;
// the rest is restored, and a rerun appends nothing new.
TEST_F(RestoreFaultsTest, RefusedMessageAndFolderAreSkipped) {
  std::string file = Entry("Inbox", Mail(1, "f1@restore.test")) +
                     Entry("Inbox", Mail(2, "f2@restore.test"), "X-Note: refuse me\n") +
                     Entry("Broken", Mail(3, "f3@restore.test")) +
                     Entry("Fine", Mail(4, "f4@restore.test"));
  std::string path = (dir_ / "faults.mbox").string();
  std::ofstream(path, std::ios::binary) << file;
  VL_ASSERT_OK_AND_ASSIGN(ImportReport imported, app_->ImportMbox(Ctx(), path, {}));
  auto mu = apptest::NewMailUser();
  VL_ASSERT_OK_AND_ASSIGN(std::string target,
                          app_->ConnectAccount(Ctx(), Address(mu), "", mu.password));
  wrap_mailbox_ = [](std::unique_ptr<Mailbox> mb) -> std::unique_ptr<Mailbox> {
    return std::make_unique<RefusingMailbox>(std::move(mb));
  };
  MessageSelection sel;
  sel.Account = imported.AccountUUID;
  RestoreOptions opt;
  opt.TargetAccount = target;
  VL_ASSERT_OK_AND_ASSIGN(RestoreReport rep, app_->RestoreToIMAP(Ctx(), sel, opt));
  EXPECT_EQ(rep.Appended, 2);
  EXPECT_EQ(rep.Failed, 2);
  ASSERT_EQ(rep.Reasons.size(), 2u);
  std::set<std::string> where;
  for (const auto& r : rep.Reasons) {
    where.insert(r.Mailbox);
    EXPECT_NE(r.Reason.find("not here"), std::string::npos) << r.Reason;
    EXPECT_FALSE(r.MessageUUID.empty());
  }
  EXPECT_EQ(where, (std::set<std::string>{"INBOX", "Broken"}));
  EXPECT_GT(RefusingMailbox::many_.load(), 0);  // INBOX's two went as one command first

  VL_ASSERT_OK_AND_ASSIGN(RestoreReport again, app_->RestoreToIMAP(Ctx(), sel, opt));
  EXPECT_EQ(again.Appended, 0);
  EXPECT_EQ(again.Present, 2);
  EXPECT_EQ(again.Failed, 2);

  // A target that is not a connected account is refused before anything is read.
  opt.TargetAccount = imported.AccountUUID;
  EXPECT_FALSE(app_->RestoreToIMAP(Ctx(), sel, opt).has_value());
}

}  // namespace
}  // namespace vellumark::app
