// Archiving and provider purge against every test IMAP server the project's scripts start
// (scripts/with-services): Dovecot, Cyrus IMAP, Courier IMAP and GNU Mailutils imap4d. A
// server whose variables are missing is skipped.
//
// What each server does differently is what these tests are about: Courier's SELECT has
// no UIDNEXT, Mailutils answers a "n:*" search with nothing and gives an empty mailbox a
// new UIDVALIDITY at every SELECT (and adds bookkeeping headers to what it serves), Cyrus
// and Courier keep Trash and Junk under "INBOX." without special-use attributes, and
// none but Dovecot says AUTHENTICATIONFAILED for a wrong password.
#include <map>
#include <set>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "desktop/internal/app/app.h"
#include "desktop/internal/app/app_testing.h"
#include "desktop/internal/app/identity.h"
#include "desktop/internal/sync/message_uuid.h"

namespace vellumark::app {
namespace {

using apptest::Append;
using apptest::Create;
using apptest::Ctx;
using apptest::Env;
using apptest::Mail;
using base::testing::FailedWith;

constexpr const char* kOld = "Mon, 01 Jun 2020 10:00:00 +0000";

struct ServerCase {
  const char* name;  // also the middle of its variables: IMAP_<name>_PORT
};
void PrintTo(const ServerCase& c, std::ostream* os) { *os << c.name; }

// One test user of the server under test, held for the test alone.
struct User {
  std::string login, password, address;
};

class ServersTest : public apptest::ArchiveFixture,
                    public ::testing::WithParamInterface<ServerCase> {
 protected:
  void SetUp() override {
    std::string name = GetParam().name;
    if (name != "DOVECOT") {
      port_var_ = "IMAP_" + name + "_PORT";
      if (Env(port_var_.c_str()).empty() || Env("IMAP_OTHER_CLAIMS").empty()) {
        GTEST_SKIP() << port_var_ << " not set (run through scripts/with-services as root)";
      }
      imap_port_var_ = port_var_.c_str();
    }
    ArchiveFixture::SetUp();
  }

  bool Dovecot() const { return std::string(GetParam().name) == "DOVECOT"; }

  // A fresh user: on Dovecot a new one, elsewhere one of the server's numbered users,
  // claimed through a file so that test programs running at once never share one.
  User NewUser() {
    if (Dovecot()) {
      auto u = apptest::NewMailUser();
      return {u.login, u.password, Address(u)};
    }
    std::string name = GetParam().name;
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

  // The personal namespace's prefix ("INBOX." on Cyrus and Courier).
  std::string Prefix(imapclient::Session& s) {
    auto ns = s.PersonalNamespaces(Ctx());
    EXPECT_TRUE(ns.has_value());
    return ns && !ns->empty() ? ns->front().Prefix : "";
  }

  // A mailbox a purge test needs, made where the server lacks it.
  void Ensure(imapclient::Session& s, const std::string& mailbox) {
    auto listed = s.ListMailboxes(Ctx());
    ASSERT_TRUE(listed.has_value());
    for (const auto& n : *listed) {
      if (n == mailbox) return;
    }
    VL_ASSERT_OK(Create(s, mailbox));
  }

  // Every message of the mailbox as the server serves it now, by UID.
  std::map<uint32_t, imapclient::FetchedMessage> Served(const User& u, const std::string& mailbox,
                                                        uint32_t* validity) {
    auto s = Login(u);
    std::map<uint32_t, imapclient::FetchedMessage> out;
    if (!s) return out;
    auto fr = s->FetchSince(Ctx(), mailbox, 0, 0, 1000);
    EXPECT_TRUE(fr.has_value()) << base::testing::ErrorText(fr);
    if (!fr) return out;
    *validity = fr->UIDValidity;
    for (auto& m : fr->Messages) out.emplace(m.UID, std::move(m));
    (void)s->Logout(Ctx());
    return out;
  }

  // The archived bytes of the message the archive knows by this identity.
  std::optional<base::Bytes> Archived(const std::string& account, const std::string& identity) {
    auto id = sync::DeriveMessageUUID(account, identity);
    if (!id) return std::nullopt;
    cloudapi::BufferWriter got;
    if (!client_->GetObject(Ctx(), *id, got)) return std::nullopt;
    auto opened = crypto::Open(crypto::kKindMsg, *id, got.data, adk_);
    if (!opened) return std::nullopt;
    return *opened;
  }

  std::string port_var_;
};

// Every message of every mailbox archived once, byte for byte as the server serves it;
// mail that arrives later is found at the next run (Mailutils' "n:*" search answers
// nothing); a run with nothing new appends no record (Mailutils renumbers its empty
// mailboxes at every SELECT).
TEST_P(ServersTest, ArchivesEveryMessageOnceAndExactly) {
  User u = NewUser();
  auto s = Login(u);
  ASSERT_TRUE(s);
  std::string p = Prefix(*s);
  const std::string projects = p + "Projects", empty = p + "Empty";
  VL_ASSERT_OK(Create(*s, projects));
  VL_ASSERT_OK(Create(*s, empty));
  std::vector<std::pair<std::string, std::string>> put = {
      {"INBOX", Mail(1, "one@servers.test")},
      {"INBOX", Mail(2, "")},
      {"INBOX", Mail(3, "three@servers.test", "")},
      {"INBOX", Mail(4, "four@servers.test")},
      {projects, Mail(5, "five@servers.test")},
      {projects, Mail(1, "one@servers.test")},  // the same message again
  };
  for (const auto& [mb, raw] : put) VL_ASSERT_OK(Append(*s, mb, raw));

  VL_ASSERT_OK_AND_ASSIGN(std::string acc, app_->ConnectAccount(Ctx(), u.address, "", u.password));
  VL_ASSERT_OK_AND_ASSIGN(int64_t n, app_->SyncAccount(Ctx(), acc));
  EXPECT_EQ(n, 5);
  EXPECT_EQ(CountOp("msg_added"), 5);

  // The copy in Projects of a message of INBOX is the archived one of INBOX: what a
  // server serves of it may differ by its own bookkeeping headers (Mailutils).
  std::set<std::string> seen;
  auto check = [&](const std::string& mb, size_t want) {
    SCOPED_TRACE(mb);
    uint32_t validity = 0;
    auto served = Served(u, mb, &validity);
    EXPECT_EQ(served.size(), want);
    for (const auto& [uid, m] : served) {
      // A message without a Message-ID is known by the digest of its content.
      std::string identity =
          m.MessageID.empty() ? DigestIdentity(DigestMessage(m.Raw)) : m.MessageID;
      if (!seen.insert(identity).second) continue;
      auto archived = Archived(acc, identity);
      ASSERT_TRUE(archived.has_value()) << "uid " << uid << " not archived";
      EXPECT_TRUE(*archived == m.Raw) << "uid " << uid << " differs";
    }
  };
  check("INBOX", 4);
  check(projects, 2);

  // Later mail, above the cursor.
  VL_ASSERT_OK(Append(*s, "INBOX", Mail(6, "six@servers.test")));
  VL_ASSERT_OK(Append(*s, "INBOX", Mail(7, "seven@servers.test")));
  VL_ASSERT_OK_AND_ASSIGN(int64_t later, app_->SyncAccount(Ctx(), acc));
  EXPECT_EQ(later, 2);
  for (const char* id : {"six@servers.test", "seven@servers.test"}) {
    EXPECT_TRUE(Archived(acc, id).has_value()) << id;
  }

  size_t before = Records().size();
  // Mailutils' UIDVALIDITY of an empty mailbox is the clock's second: let it change.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  VL_ASSERT_OK_AND_ASSIGN(int64_t again, app_->SyncAccount(Ctx(), acc));
  EXPECT_EQ(again, 0);
  EXPECT_EQ(Records().size(), before);
  VL_ASSERT_OK_AND_ASSIGN(int64_t third, app_->SyncAccount(Ctx(), acc));
  EXPECT_EQ(third, 0);
  EXPECT_EQ(Records().size(), before);
}

TEST_P(ServersTest, WrongPasswordIsRejectedCredentials) {
  User u = NewUser();
  auto r = app_->ConnectAccount(Ctx(), u.address, "", u.password + "-wrong");
  EXPECT_THAT(r, FailedWith(ErrCredentialsRejected));
  EXPECT_EQ(CountOp("account_added"), 0);
}

// Old mail moves from INBOX to the Trash (found by role: INBOX.Trash on Cyrus and
// Courier); junk mail never moves; what the dry run counts is what the run moves.
TEST_P(ServersTest, PurgeUsesTheTrashAndLeavesJunkAlone) {
  User u = NewUser();
  auto s = Login(u);
  ASSERT_TRUE(s);
  std::string p = Prefix(*s);
  const std::string trash = p + "Trash", junk = p + "Junk";
  Ensure(*s, trash);
  Ensure(*s, junk);
  for (int i = 1; i <= 3; ++i) {
    VL_ASSERT_OK(Append(*s, "INBOX", Mail(i, base::Sprintf("old-%d@servers.test", i), kOld)));
  }
  VL_ASSERT_OK(Append(*s, "INBOX", Mail(10, "new@servers.test")));
  VL_ASSERT_OK(Append(*s, junk, Mail(20, "spam@servers.test", kOld)));

  VL_ASSERT_OK_AND_ASSIGN(std::string acc, app_->ConnectAccount(Ctx(), u.address, "", u.password));
  VL_ASSERT_OK(app_->SyncAccount(Ctx(), acc));
  VL_ASSERT_OK(app_->BackfillProviderUIDs(Ctx(), acc));
  auto cutoff = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) -
                std::chrono::days(90);

  // The dry run's count: the candidates a run would not leave out.
  VL_ASSERT_OK_AND_ASSIGN(auto rows,
                          db_->PurgeCandidates(Ctx(), cutoff.time_since_epoch().count()));
  int64_t planned = 0;
  for (const auto& r : rows) {
    if (r.AccountUUID == acc && !app_->LeftOutOfPurge(acc, r.Mailbox)) ++planned;
  }
  EXPECT_EQ(planned, 3);

  ProviderPurgeResult res;
  VL_ASSERT_OK(app_->RunProviderPurge(Ctx(), acc, cutoff, {}, &res));
  EXPECT_EQ(res.Moved, planned);
  EXPECT_EQ(res.MovedByMailbox, (std::map<std::string, int64_t>{{"INBOX", 3}}));

  uint32_t validity = 0;
  std::set<std::string> inbox, in_trash, in_junk;
  for (const auto& [uid, m] : Served(u, "INBOX", &validity)) inbox.insert(m.MessageID);
  for (const auto& [uid, m] : Served(u, trash, &validity)) in_trash.insert(m.MessageID);
  for (const auto& [uid, m] : Served(u, junk, &validity)) in_junk.insert(m.MessageID);
  EXPECT_EQ(inbox, std::set<std::string>{"new@servers.test"});
  EXPECT_EQ(in_trash, (std::set<std::string>{"old-1@servers.test", "old-2@servers.test",
                                             "old-3@servers.test"}));
  EXPECT_EQ(in_junk, std::set<std::string>{"spam@servers.test"});
}

INSTANTIATE_TEST_SUITE_P(Servers, ServersTest,
                         ::testing::Values(ServerCase{"DOVECOT"}, ServerCase{"CYRUS"},
                                           ServerCase{"COURIER"}, ServerCase{"MAILUTILS"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vellumark::app
