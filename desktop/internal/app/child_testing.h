// The kill -9 tests of a whole process: the test program runs itself again as a child
// that archives or imports on the parent's device (its server, session, state database
// and keys passed in the environment) until the parent kills it.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "desktop/internal/app/app.h"
#include "desktop/internal/app/app_testing.h"

extern char** environ;

namespace vellumark::app::apptest {

// The child's device: what the parent's ArchiveFixture device is, opened again from the
// variables KillChildAt set.
struct ChildDevice {
  explicit ChildDevice(Connector connect) {
    client = std::move(*cloudapi::Client::New(Env("VL_CHILD_SERVER")));
    client->SetSessionToken(Env("VL_CHILD_TOKEN"));
    db = std::move(*statedb::DB::Open(Env("VL_CHILD_DB")));
    backend = std::make_unique<sync::ClientBackend>(client.get());
    stores = std::make_unique<sync::DBStores>(db.get());
    sync::EngineConfig ec;
    ec.ADK = *base::HexDecode(Env("VL_CHILD_ADK"));
    ec.DevicePriv = *base::HexDecode(Env("VL_CHILD_PRIV"));
    ec.DeviceID = "dev-a";
    ec.Server = backend.get();
    ec.Messages = stores.get();
    ec.Chain = stores.get();
    ec.State = stores.get();
    ec.Devices = stores.get();
    engine = std::move(*sync::Engine::New(ec));
    Config cfg;
    cfg.ADK = ec.ADK;
    cfg.DeviceID = "dev-a";
    cfg.Engine = engine.get();
    cfg.Store = db.get();
    cfg.BatchLimit = 7;
    cfg.Connect = std::move(connect);
    app = std::move(*App::New(std::move(cfg)));
  }
  std::unique_ptr<cloudapi::Client> client;
  std::unique_ptr<statedb::DB> db;
  std::unique_ptr<sync::ClientBackend> backend;
  std::unique_ptr<sync::DBStores> stores;
  std::unique_ptr<sync::Engine> engine;
  std::unique_ptr<App> app;
};

// A fixture whose device can be handed to a child process and killed there.
class ChildFixture : public ArchiveFixture {
 protected:
  // Runs the test `child_test` of this program with the device in its environment and
  // `extra` beside it, and kills it with SIGKILL once the log holds `records` records
  // (or after three minutes). Close the device first: the child opens it.
  void KillChildAt(const std::string& child_test, const std::vector<std::string>& extra,
                   size_t records) {
    std::vector<std::string> env_store = {
        "VL_CHILD_SERVER=" + srv_->BaseURL(),          "VL_CHILD_TOKEN=" + client_->SessionToken(),
        "VL_CHILD_DB=" + (dir_ / "state.db").string(), "VL_CHILD_ADK=" + base::HexEncode(adk_),
        "VL_CHILD_PRIV=" + base::HexEncode(priv_),
    };
    env_store.insert(env_store.end(), extra.begin(), extra.end());
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=" + child_test;
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    auto end = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (Records().size() < records && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
  }
};

}  // namespace vellumark::app::apptest
