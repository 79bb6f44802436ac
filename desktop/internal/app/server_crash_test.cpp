// A kill -9 of the archive server in the middle of an archiving run: the real server
// binary of this build runs as a child process and is killed while a batch is in
// flight (during its uploads, and during its append), then started again on the same
// data folder and port. The failed run reports an error, nothing the server
// acknowledged is lost, and the next run ends with every message archived exactly once.
#include <cstring>
#include <map>
#include <set>

#include <signal.h>

#include "base/bytes.h"
#include "base/process_testing.h"
#include "desktop/internal/app/app.h"
#include "desktop/internal/app/app_testing.h"
#include "desktop/internal/changelog/payloads.h"

namespace vellumark::app {
namespace {

using namespace std::chrono_literals;
using apptest::Append;
using apptest::Ctx;
using apptest::Login;
using apptest::Mail;
using apptest::NewMailUser;
using Op = sync::FaultyBackend::Op;

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The server binary on loopback, on a data folder that outlives it; started again on
// the port it got the first time.
class ServerProcess {
 public:
  ServerProcess(std::string data, std::string listen)
      : data_(std::move(data)), listen_(std::move(listen)) {}
  ~ServerProcess() { Kill(SIGTERM); }

  // Starts the server and waits for its listening line; empty on failure.
  std::string Start() {
    std::string url = child_.Start({VL_SERVER_BIN, "--listen", listen_, "--data", data_,
                                    "--rate-burst", "1000000", "--rate-per-minute", "1000000"});
    if (!url.empty()) listen_ = url.substr(std::strlen("http://"));  // the port it got
    return url;
  }
  void Kill(int sig) { child_.Stop(sig); }

 private:
  std::string data_;
  std::string listen_;
  base::testing::ChildServer child_;
};

class ServerKill : public apptest::ArchiveFixture {
 protected:
  // Moves the archive to a server process of its own, replacing the in-process one.
  void SetUp() override {
    ArchiveFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::filesystem::create_directories(dir_ / "proc-server");
    proc_ = std::make_unique<ServerProcess>((dir_ / "proc-server").string(), "127.0.0.1:0");
    url_ = proc_->Start();
    ASSERT_FALSE(url_.empty()) << "server did not start";
    app_.reset();
    engine_.reset();
    stores_.reset();
    db_.reset();
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::filesystem::remove(dir_ / (std::string("state.db") + suffix));
    }
    faulty_.reset();
    backend_.reset();
    client_ = std::move(*cloudapi::Client::New(url_));
    auto r = client_->Register(Ctx(), proto::testing::RandomRegistration(
                                          "kill-" + base::NewUUID().substr(0, 8) + "@example.org"));
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    client_->SetSessionToken(r->SessionToken);
    backend_ = std::make_unique<sync::ClientBackend>(client_.get());
    faulty_ = std::make_unique<sync::FaultyBackend>(backend_.get());
    OpenDevice();
  }
  void TearDown() override {
    app_.reset();
    if (proc_) proc_->Kill(SIGTERM);
    ArchiveFixture::TearDown();
  }

  std::unique_ptr<ServerProcess> proc_;
  std::string url_;
};

TEST_F(ServerKill, ServerKilledMidBatchLosesAndDuplicatesNothing) {
  batch_limit_ = 25;
  OpenDevice();
  auto u = NewMailUser();
  auto s = Login(u);
  ASSERT_NE(s, nullptr);
  constexpr int kCount = 300;
  for (int i = 0; i < kCount; ++i) {
    VL_ASSERT_OK(Append(*s, "INBOX", Mail(i, i % 10 == 0 ? "" : base::Sprintf("sk%d@x", i))));
  }
  VL_ASSERT_OK_AND_ASSIGN(std::string acc, app_->ConnectAccount(Ctx(), Address(u), "", u.password));

  // Each round kills the server once the run has reached a call: in the middle of a
  // batch's uploads (the 3rd object of the batch), or as the batch's append is sent.
  struct Round {
    Op op;
    int past;  // calls of `op` made in this round before the kill
  };
  const Round rounds[] = {{Op::UploadObject, 28}, {Op::AppendLog, 3}, {Op::UploadObject, 53}};
  std::set<std::string> acknowledged;
  for (const auto& [op, past] : rounds) {
    SCOPED_TRACE(static_cast<int>(op));
    int base_calls = faulty_->Calls(op);
    base::Result<int64_t> run = 0;
    std::thread runner([&] { run = app_->SyncAccount(Ctx(), acc); });
    bool reached = WaitFor([&] { return faulty_->Calls(op) >= base_calls + past; }, 3min);
    proc_->Kill(SIGKILL);
    runner.join();
    ASSERT_TRUE(reached) << "the run never reached the call";
    // The run that lost its server says so.
    EXPECT_FALSE(run.has_value()) << "a run whose server died reported success";

    // What the device holds was acknowledged by the server: its messages and its chain.
    VL_ASSERT_OK_AND_ASSIGN(auto ids, db_->AccountMessageUUIDs(Ctx(), acc));
    acknowledged.insert(ids.begin(), ids.end());
    VL_ASSERT_OK_AND_ASSIGN(auto head, db_->Head(Ctx()));

    ASSERT_FALSE(proc_->Start().empty()) << "server did not restart on the same port";
    EXPECT_GE(Records().size(), head.second) << "the restarted server lost acknowledged records";
  }

  // The next run finishes the mailbox.
  VL_ASSERT_OK(app_->SyncAccount(Ctx(), acc));
  std::map<std::string, int> added;
  for (const auto& [op, payload] : Records()) {
    if (op != "msg_added") continue;
    changelog::MsgAddedPayload p;
    VL_ASSERT_OK(changelog::Decode(base::AsBytes(payload), &p));
    ++added[p.MsgUUID];
  }
  EXPECT_EQ(added.size(), static_cast<size_t>(kCount));
  EXPECT_FALSE(acknowledged.empty());
  for (const auto& id : acknowledged) EXPECT_TRUE(added.count(id)) << "lost " << id;
  for (const auto& [id, n] : added) {
    EXPECT_EQ(n, 1) << id;
    auto head = client_->HeadObject(Ctx(), id);
    ASSERT_TRUE(head.has_value()) << head.error().Text();
    EXPECT_TRUE(head->Present) << id;
  }
  VL_ASSERT_OK_AND_ASSIGN(int64_t saved, db_->MessageCountForAccount(Ctx(), acc));
  EXPECT_EQ(saved, kCount);
  VL_ASSERT_OK_AND_ASSIGN(int64_t again, app_->SyncAccount(Ctx(), acc));
  EXPECT_EQ(again, 0);
}

}  // namespace
}  // namespace vellumark::app
