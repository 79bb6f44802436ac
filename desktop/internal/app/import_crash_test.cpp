// A kill -9 of a process in the middle of an mbox import: a child process (this test
// program, running only ImportChild.Run) imports into the state database and archive
// server of the parent and is killed once records arrive, at a different depth each
// round; the parent then finishes the import. Every message ends archived exactly once.
#include <map>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "base/bytes.h"
#include "desktop/internal/app/app.h"
#include "desktop/internal/app/app_testing.h"
#include "desktop/internal/changelog/payloads.h"

extern char** environ;

namespace vellumark::app {
namespace {

using apptest::Ctx;
using apptest::Env;
using apptest::Mail;

// The child's side: runs only when the parent sets VL_IMPORT_CHILD.
TEST(ImportChild, Run) {
  if (Env("VL_IMPORT_CHILD").empty()) GTEST_SKIP() << "runs as the child of ImportKillNine";
  auto client = std::move(*cloudapi::Client::New(Env("VL_CHILD_SERVER")));
  client->SetSessionToken(Env("VL_CHILD_TOKEN"));
  auto db = std::move(*statedb::DB::Open(Env("VL_CHILD_DB")));
  sync::ClientBackend backend(client.get());
  sync::DBStores stores(db.get());
  sync::EngineConfig ec;
  ec.ADK = *base::HexDecode(Env("VL_CHILD_ADK"));
  ec.DevicePriv = *base::HexDecode(Env("VL_CHILD_PRIV"));
  ec.DeviceID = "dev-a";
  ec.Server = &backend;
  ec.Messages = &stores;
  ec.Chain = &stores;
  ec.State = &stores;
  ec.Devices = &stores;
  auto engine = std::move(*sync::Engine::New(ec));
  Config cfg;
  cfg.ADK = ec.ADK;
  cfg.DeviceID = "dev-a";
  cfg.Engine = engine.get();
  cfg.Store = db.get();
  cfg.BatchLimit = 7;
  cfg.Connect = IMAPConnector();
  auto a = std::move(*App::New(std::move(cfg)));
  ImportOptions opt;
  opt.PositionDir = Env("VL_CHILD_POSITIONS");
  for (;;) (void)a->ImportMbox(Ctx(), Env("VL_CHILD_MBOX"), opt);  // until killed
}

class ImportKillNine : public apptest::ArchiveFixture {};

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
    std::vector<std::string> env_store = {
        "VL_IMPORT_CHILD=1",
        "VL_CHILD_SERVER=" + srv_->BaseURL(),
        "VL_CHILD_TOKEN=" + client_->SessionToken(),
        "VL_CHILD_DB=" + (dir_ / "state.db").string(),
        "VL_CHILD_ADK=" + base::HexEncode(adk_),
        "VL_CHILD_PRIV=" + base::HexEncode(priv_),
        "VL_CHILD_MBOX=" + mbox,
        "VL_CHILD_POSITIONS=" + positions,
    };
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=ImportChild.Run";
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    size_t want = 10 + static_cast<size_t>(round) * 60;
    auto end = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (Records().size() < want && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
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
