// Test fixtures of the local API: the archive server binary of this build on a
// loopback port, and installations (state database, secret store, client, service).
// Included by the package's tests only.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/process_testing.h"
#include "base/testing.h"
#include "base/uuid.h"
#include "desktop/internal/clientapi/service.h"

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

// The archive server binary of this build, on an ephemeral loopback port; stopped with
// SIGTERM, its data folder removed.
class ServerProcess {
 public:
  // `extra` are further command-line options of the server.
  explicit ServerProcess(std::vector<std::string> extra = {}) : dir_(TempDir()) {
    std::vector<std::string> args = {
        VL_SERVER_BIN,  "--listen", "127.0.0.1:0",       "--data", dir_,
        "--rate-burst", "100000",   "--rate-per-minute", "100000"};
    args.insert(args.end(), extra.begin(), extra.end());
    child_.Start(std::move(args));
  }
  ~ServerProcess() {
    child_.Stop(SIGTERM);
    std::filesystem::remove_all(dir_);
  }
  const std::string& URL() const { return child_.URL(); }
  // What the server has logged so far (a line per request: method, path, status).
  std::string Log() const { return child_.Log(); }

 private:
  std::string dir_;
  base::testing::ChildServer child_;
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
