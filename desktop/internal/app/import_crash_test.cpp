// A kill -9 of a process in the middle of an mbox import: a child process (this test
// program, running only ImportChild.Run) imports into the state database and archive
// server of the parent and is killed once records arrive, at a different depth each
// round; the parent then finishes the import. Every message ends archived exactly once.
#include <map>

#include "base/bytes.h"
#include "desktop/internal/app/app.h"
#include "desktop/internal/app/app_testing.h"
#include "desktop/internal/app/child_testing.h"
#include "desktop/internal/changelog/payloads.h"

namespace vellumark::app {
namespace {

using apptest::Ctx;
using apptest::Env;
using apptest::Mail;

// The child's side: runs only when the parent sets VL_IMPORT_CHILD.
TEST(ImportChild, Run) {
  if (Env("VL_IMPORT_CHILD").empty()) GTEST_SKIP() << "runs as the child of ImportKillNine";
  apptest::ChildDevice d(IMAPConnector());
  ImportOptions opt;
  opt.PositionDir = Env("VL_CHILD_POSITIONS");
  for (;;) (void)d.app->ImportMbox(Ctx(), Env("VL_CHILD_MBOX"), opt);  // until killed
}

class ImportKillNine : public apptest::ChildFixture {};

TEST_F(ImportKillNine, ImportKilledMidRunLosesAndDuplicatesNothing) {
  constexpr int kCount = 300;
  std::string file;
  for (int i = 0; i < kCount; ++i) {
    file += "From x Mon Jan  1 00:00:00 2024\n" +
            Mail(i, i % 10 == 0 ? "" : base::Sprintf("k%d@x", i)) + "\n";
  }
  std::string mbox = (dir_ / "big.mbox").string();
  std::ofstream(mbox, std::ios::binary) << file;
  std::string positions = (dir_ / "positions").string();
  std::filesystem::create_directories(positions);
  app_.reset();
  engine_.reset();
  stores_.reset();
  db_.reset();

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    KillChildAt("ImportChild.Run",
                {"VL_IMPORT_CHILD=1", "VL_CHILD_MBOX=" + mbox, "VL_CHILD_POSITIONS=" + positions},
                10 + static_cast<size_t>(round) * 60);
  }

  OpenDevice();
  ImportOptions opt;
  opt.PositionDir = positions;
  VL_ASSERT_OK_AND_ASSIGN(ImportReport r, app_->ImportMbox(Ctx(), mbox, opt));
  EXPECT_GT(r.ResumedAt, 0);
  std::map<std::string, int> added;
  for (const auto& [op, payload] : Records()) {
    if (op != "msg_added") continue;
    changelog::MsgAddedPayload p;
    VL_ASSERT_OK(changelog::Decode(base::AsBytes(payload), &p));
    ++added[p.MsgUUID];
  }
  EXPECT_EQ(CountOp("account_added"), 1);
  EXPECT_EQ(added.size(), static_cast<size_t>(kCount));
  for (const auto& [id, n] : added) EXPECT_EQ(n, 1) << id;
  VL_ASSERT_OK_AND_ASSIGN(int64_t saved, db_->MessageCountForAccount(Ctx(), r.AccountUUID));
  EXPECT_EQ(saved, kCount);
}

}  // namespace
}  // namespace vellumark::app
