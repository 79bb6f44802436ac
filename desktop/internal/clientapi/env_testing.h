// Test fixtures of the local API: the archive server binary of this build on a
// loopback port, and installations (state database, secret store, client, service).
// Included by the package's tests only.
#pragma once

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/testing.h"
#include "base/uuid.h"
#include "desktop/internal/clientapi/service.h"

extern char** environ;

namespace vellumark::clientapi::testenv {

using namespace std::chrono_literals;

inline bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = 90s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

inline std::string TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vl-clientapi-XXXXXX").string();
  char* d = mkdtemp(tmpl.data());
  EXPECT_NE(d, nullptr);
  return tmpl;
}

// The archive server binary of this build, on an ephemeral loopback port.
class ServerProcess {
 public:
  // `extra` are further command-line options of the server.
  explicit ServerProcess(std::vector<std::string> extra = {}) : dir_(TempDir()) {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::vector<std::string> args = {
        VL_SERVER_BIN,  "--listen", "127.0.0.1:0",       "--data", dir_,
        "--rate-burst", "100000",   "--rate-per-minute", "100000"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, VL_SERVER_BIN, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    fd_ = fds[0];
    if (rc != 0) {
      pid_ = -1;
      return;
    }
    // Read the log until the listening line names the address.
    std::string seen;
    auto end = std::chrono::steady_clock::now() + 60s;
    while (url_.empty() && std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      char buf[512];
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, static_cast<size_t>(n));
      auto at = seen.find("listening on ");
      if (at == std::string::npos) continue;
      auto start = at + strlen("listening on ");
      auto stop = seen.find_first_of(" \n", start);
      if (stop != std::string::npos) url_ = seen.substr(start, stop - start);
    }
    // Keep draining the server's log so it never blocks on a full pipe; it is kept.
    {
      std::lock_guard lock(log_->mu);
      log_->text = seen;
    }
    drain_ = std::thread([fd = fd_, log = log_] {
      char buf[4096];
      for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
        std::lock_guard lock(log->mu);
        log->text.append(buf, static_cast<size_t>(n));
      }
    });
  }
  ~ServerProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (drain_.joinable()) drain_.join();
    if (fd_ >= 0) close(fd_);
    std::filesystem::remove_all(dir_);
  }
  const std::string& URL() const { return url_; }
  // What the server has logged so far (a line per request: method, path, status).
  std::string Log() const {
    std::lock_guard lock(log_->mu);
    return log_->text;
  }

 private:
  struct Logged {
    std::mutex mu;
    std::string text;
  };
  std::shared_ptr<Logged> log_ = std::make_shared<Logged>();
  std::string dir_;
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string url_;
  std::thread drain_;
};

inline bool HaveKeyring() { return std::getenv("VL_TEST_SECRET_SERVICE") != nullptr; }

// One installation: its own state database, secret-store service name and client.
struct Device {
  enum class Secrets { Memory, Keyring };

  Device(const std::string& url, Secrets secrets, ServiceConfig base = {})
      : url_(url), base_(base) {
    dir = TempDir();
    db = std::move(*statedb::DB::Open(dir + "/state.db"));
    if (secrets == Secrets::Keyring) {
      ks = std::make_unique<keychain::OSStore>("vl-clientapi-test-" + base::NewUUID());
    } else {
      ks = std::make_unique<keychain::MemStore>();
    }
    Restart();
  }
  ~Device() {
    svc.reset();
    handler = nullptr;
    (void)db->Close();
    std::filesystem::remove_all(dir);
  }

  // A new process on the same database and secret store.
  void Restart() {
    handler = nullptr;
    svc.reset();
    client = std::move(*cloudapi::Client::New(url_));
    ServiceConfig c = base_;
    c.Client = client.get();
    c.DB = db.get();
    c.Keychain = ks.get();
    c.ServerURL = url_;
    c.Tenant.ProductName = "Vellumark";
    c.Tenant.BrandName = "vellumark-archive";
    c.Tenant.SupportURL = "https://support.example";
    c.Version = "1.2.3";
    if (c.JoinResend == ServiceConfig{}.JoinResend) c.JoinResend = 300ms;
    if (c.LinkReconnect == ServiceConfig{}.LinkReconnect) c.LinkReconnect = 300ms;
    svc = Service::New(c);
    handler = svc->Handler();
  }

  Response Raw(const std::string& path, const std::string& body,
               const std::string& method = "POST") {
    Request r;
    r.method = method;
    auto q = path.find('?');
    r.path = path.substr(0, q);
    if (q != std::string::npos) r.query = path.substr(q + 1);
    r.body = body;
    return handler(r);
  }
  // POSTs JSON and expects status `want`; returns the parsed reply.
  base::Json Post(const std::string& path, const base::Json& body = base::Json::object(),
                  int want = 200) {
    Response r = Raw(path, body.dump());
    EXPECT_EQ(r.status, want) << path << ": " << r.body;
    auto j = base::ParseJSON(r.body);
    return j ? *j : base::Json();
  }
  std::string State() { return Post("/status")["state"]; }

  std::string dir;
  std::unique_ptr<statedb::DB> db;
  std::unique_ptr<keychain::Store> ks;
  std::unique_ptr<cloudapi::Client> client;
  std::shared_ptr<Service> svc;
  Handler handler;

 private:
  std::string url_;
  ServiceConfig base_;
};

inline std::string Email() { return "user-" + base::NewUUID().substr(0, 8) + "@example.com"; }

}  // namespace vellumark::clientapi::testenv
