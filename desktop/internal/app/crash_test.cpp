// A kill -9 of the archiving process in the middle of a run: a child process (this test
// program, running only ArchiveChild.Run) archives a mailbox into the state database and
// the archive server of the parent and is killed once records arrive; the parent then
// finishes the run on the same database. Every message ends archived exactly once.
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
  cfg.Connect = [](const base::Context& ctx, const std::string&, int, std::string_view user,
                   std::string_view password) {
    return IMAPConnector()(ctx, Env("IMAP_HOST"), std::atoi(Env("IMAPS_PORT").c_str()), user,
                           password);
  };
  auto a = std::move(*App::New(std::move(cfg)));
  for (;;) (void)a->SyncAccount(Ctx(), Env("VL_CHILD_ACCOUNT"));  // until killed
}

class KillNine : public apptest::ArchiveFixture {};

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

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::string> env_store = {
        "VL_ARCHIVE_CHILD=1",
        "VL_CHILD_SERVER=" + srv_->BaseURL(),
        "VL_CHILD_TOKEN=" + client_->SessionToken(),
        "VL_CHILD_DB=" + (dir_ / "state.db").string(),
        "VL_CHILD_ADK=" + base::HexEncode(adk_),
        "VL_CHILD_PRIV=" + base::HexEncode(priv_),
        "VL_CHILD_ACCOUNT=" + acc,
    };
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=ArchiveChild.Run";
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    // Kill it at a different depth each round, once records have started to arrive.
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
