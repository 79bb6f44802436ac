// Records that every device can read: header fields of any size archived within the
// record limit, and a new mailbox announced exactly once whatever the moment of an
// interruption (run through scripts/with-services).
#include <map>

#include "desktop/internal/app/app_testing.h"
#include "desktop/internal/app/bounds.h"
#include "desktop/internal/changelog/payloads.h"

namespace vellumark::app {
namespace {

using apptest::Append;
using apptest::Create;
using apptest::Ctx;
using apptest::Login;
using apptest::Mail;
using apptest::NewMailUser;

class LimitsTest : public apptest::ArchiveFixture {};

// A header field of `n` characters, folded into lines a mail server takes.
std::string Folded(std::string_view name, size_t n, char c) {
  std::string v(name);
  v += ":";
  for (size_t done = 0; done < n; done += 900)
    v += " " + std::string(std::min<size_t>(899, n - done), c) + "\r\n";
  return v;
}

TEST(BoundText, CutsOnACharacterBoundaryAndMarksTheCut) {
  const struct {
    std::string in;
    size_t max;
    std::string want;
  } kCases[] = {
      {"short", 10, "short"},
      {"exactly10!", 10, "exactly10!"},
      {"0123456789abc", 10, "0123456\u2026"},
      // "é" is two bytes: a cut inside it moves before it.
      {"aaaaaa\u00e9\u00e9\u00e9", 10, "aaaaaa\u2026"},
      {"\u20ac\u20ac\u20ac\u20ac", 8, "\u20ac\u2026"},
  };
  for (const auto& c : kCases) {
    std::string got = BoundText(c.in, c.max);
    EXPECT_EQ(got, c.want) << c.in;
    EXPECT_LE(got.size(), c.max);
  }
}

// Subjects and senders of one megabyte and more: the messages are archived whole, their
// records carry the fields cut with a marker, and another device verifies every record.
TEST_F(LimitsTest, OversizedHeaderFieldsStayWithinTheRecordLimit) {
  auto u = NewMailUser();
  auto s = Login(u);
  ASSERT_NE(s, nullptr);
  std::string subject = "Message-ID: <subject@example.com>\r\nFrom: a@example.com\r\n" +
                        Folded("Subject", 1048350, 's') + "\r\nbody\r\n";
  std::string from = "Message-ID: <from@example.com>\r\n" + Folded("From", 1300000, 'f') +
                     "Subject: big sender\r\n\r\nbody\r\n";
  std::string id = "Message-ID: <" + std::string(100000, 'i') +
                   "@example.com>\r\n"
                   "From: a@example.com\r\nSubject: long id\r\n\r\nbody\r\n";
  VL_ASSERT_OK(Append(*s, "INBOX", subject));
  VL_ASSERT_OK(Append(*s, "INBOX", from));
  VL_ASSERT_OK(Append(*s, "INBOX", id));
  VL_ASSERT_OK(Append(*s, "INBOX", Mail(1, "plain@example.com")));

  VL_ASSERT_OK_AND_ASSIGN(std::string acc, app_->ConnectAccount(Ctx(), Address(u), "", u.password));
  VL_ASSERT_OK_AND_ASSIGN(int64_t n, app_->SyncAccount(Ctx(), acc));
  EXPECT_EQ(n, 4);
  std::map<std::string, changelog::MsgAddedPayload> added;
  for (const auto& [op, payload] : Records()) {
    if (op != "msg_added") continue;
    changelog::MsgAddedPayload p;
    VL_ASSERT_OK(changelog::Decode(base::AsBytes(payload), &p));
    added[p.RFC822MessageID.substr(0, 4)] = p;
  }
  ASSERT_EQ(added.size(), 4u);
  const auto& big_subject = added["subj"];
  EXPECT_LE(big_subject.Subject.size(), kMaxSubjectBytes);
  EXPECT_TRUE(big_subject.Subject.ends_with(kTruncatedMarker));
  EXPECT_LE(added["from"].Sender.size(), kMaxSenderBytes);
  EXPECT_TRUE(added["from"].Sender.ends_with(kTruncatedMarker));
  EXPECT_EQ(added["iiii"].RFC822MessageID.size(), 100000u + 12);  // kept whole: an identity
  EXPECT_EQ(added["plai"].Subject, "message 1");

  // A second device applies the whole log.
  auto db2 = statedb::DB::Open((dir_ / "second.db").string());
  ASSERT_TRUE(db2.has_value());
  VL_ASSERT_OK((*db2)->SeedRootDevice(Ctx(), "dev-a", pub_, ""));
  sync::DBStores stores2(db2->get());
  sync::EngineConfig ec;
  ec.ADK = adk_;
  ec.DevicePriv = priv_;
  ec.DeviceID = "dev-a";
  ec.Server = backend_.get();
  ec.Messages = &stores2;
  ec.Chain = &stores2;
  ec.State = &stores2;
  ec.Devices = &stores2;
  VL_ASSERT_OK_AND_ASSIGN(auto e2, sync::Engine::New(std::move(ec)));
  VL_ASSERT_OK(e2->PullAndApply(Ctx()));
  VL_ASSERT_OK_AND_ASSIGN(int64_t shown, (*db2)->MessageCountForAccount(Ctx(), acc));
  EXPECT_EQ(shown, 4);
}

// An interruption at each append of a first run (the process dies; here the append
// fails), then a full run: every new mailbox has exactly one folder_created.
TEST_F(LimitsTest, NewMailboxIsAnnouncedOnceWhateverTheInterruption) {
  auto u = NewMailUser();
  auto s = Login(u);
  ASSERT_NE(s, nullptr);
  VL_ASSERT_OK(Create(*s, "Empty"));
  VL_ASSERT_OK(Append(*s, "INBOX", Mail(1, "one@example.com")));
  VL_ASSERT_OK_AND_ASSIGN(std::string acc, app_->ConnectAccount(Ctx(), Address(u), "", u.password));
  int appends_before = faulty_->Calls(sync::FaultyBackend::Op::AppendLog);
  for (int fail_at = 1; fail_at <= 4; ++fail_at) {
    SCOPED_TRACE(fail_at);
    faulty_->InjectFaults(
        [&, fail_at](sync::FaultyBackend::Op op, int call) -> std::optional<base::Error> {
          if (op == sync::FaultyBackend::Op::AppendLog && call == appends_before + fail_at) {
            return base::Error::New("injected: connection lost");
          }
          return std::nullopt;
        });
    (void)app_->SyncAccount(Ctx(), acc);
    faulty_->InjectFaults(nullptr);
    appends_before = faulty_->Calls(sync::FaultyBackend::Op::AppendLog);
    OpenDevice();
  }
  VL_ASSERT_OK_AND_ASSIGN(int64_t archived, app_->SyncAccount(Ctx(), acc));
  EXPECT_GE(archived, 0);
  std::map<std::string, int> created;
  for (const auto& [op, payload] : Records()) {
    if (op != "folder_created") continue;
    changelog::FolderCreatedPayload f;
    VL_ASSERT_OK(changelog::Decode(base::AsBytes(payload), &f));
    ++created[f.FolderUUID];
  }
  EXPECT_TRUE(created.contains("Empty"));
  EXPECT_TRUE(created.contains("INBOX"));
  for (const auto& [name, times] : created) EXPECT_EQ(times, 1) << name;
  EXPECT_EQ(CountOp("msg_added"), 1);
}

}  // namespace
}  // namespace vellumark::app
