// A kill -9 of the archiving process in the middle of a run: a child process (this test
// program, running only ArchiveChild.Run) archives a mailbox into the state database and
// the archive server of the parent and is killed once records arrive; the parent then
// finishes the run on the same database. Every message ends archived exactly once.
#include <map>

#include "base/bytes.h"
#include "desktop/internal/app/app.h"
#include "desktop/internal/app/app_testing.h"
#include "desktop/internal/app/child_testing.h"
#include "desktop/internal/changelog/payloads.h"

namespace vellumark::app {
namespace {

using apptest::Append;
using apptest::Ctx;
using apptest::Env;
using apptest::Login;
using apptest::Mail;
using apptest::NewMailUser;

// The child's side: runs only when the parent sets VL_ARCHIVE_CHILD.
TEST(ArchiveChild, Run) {
  if (Env("VL_ARCHIVE_CHILD").empty()) GTEST_SKIP() << "runs as the child of KillNine";
  setenv("SSL_CERT_FILE", Env("IMAP_CA").c_str(), 1);
  apptest::ChildDevice d([](const base::Context& ctx, const std::string&, int,
                            std::string_view user, std::string_view password) {
    return IMAPConnector()(ctx, Env("IMAP_HOST"), std::atoi(Env("IMAPS_PORT").c_str()), user,
                           password);
  });
  for (;;) (void)d.app->SyncAccount(Ctx(), Env("VL_CHILD_ACCOUNT"));  // until killed
}

class KillNine : public apptest::ChildFixture {};

TEST_F(KillNine, ArchivingProcessKilledMidRunLosesAndDuplicatesNothing) {
  auto u = NewMailUser();
  auto s = Login(u);
  ASSERT_NE(s, nullptr);
  constexpr int kCount = 300;
  for (int i = 0; i < kCount; ++i) {
    VL_ASSERT_OK(Append(*s, "INBOX", Mail(i, i % 10 == 0 ? "" : base::Sprintf("k%d@x", i))));
  }
  VL_ASSERT_OK_AND_ASSIGN(std::string acc, app_->ConnectAccount(Ctx(), Address(u), "", u.password));
  app_.reset();
  engine_.reset();
  stores_.reset();
  db_.reset();

  // Kill it at a different depth each round, once records have started to arrive.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    KillChildAt("ArchiveChild.Run", {"VL_ARCHIVE_CHILD=1", "VL_CHILD_ACCOUNT=" + acc},
                10 + static_cast<size_t>(round) * 60);
  }

  OpenDevice();
  VL_ASSERT_OK(app_->SyncAccount(Ctx(), acc));
  std::map<std::string, int> added;
  for (const auto& [op, payload] : Records()) {
    if (op != "msg_added") continue;
    changelog::MsgAddedPayload p;
    VL_ASSERT_OK(changelog::Decode(base::AsBytes(payload), &p));
    ++added[p.MsgUUID];
  }
  EXPECT_EQ(added.size(), static_cast<size_t>(kCount));
  for (const auto& [id, n] : added) {
    EXPECT_EQ(n, 1) << id;
    auto head = client_->HeadObject(Ctx(), id);
    ASSERT_TRUE(head.has_value()) << head.error().Text();
    EXPECT_TRUE(head->Present) << id;
  }
  VL_ASSERT_OK_AND_ASSIGN(int64_t saved, db_->MessageCountForAccount(Ctx(), acc));
  EXPECT_EQ(saved, kCount);
}

}  // namespace
}  // namespace vellumark::app
