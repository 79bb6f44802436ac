// The local API over a real archive: an archive server in-process on loopback, a real
// state database, an in-memory secret store, and every mail account sent to the private
// Dovecot of scripts/with-services (tests skip without it).
#pragma once

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/uuid.h"
#include "desktop/internal/app/app_testing.h"
#include "desktop/internal/clientapi/service.h"
#include "desktop/internal/keychain/keychain.h"
#include "server/server.h"

namespace vellumark::clientapi::livetest {

using app::apptest::Env;
using app::apptest::MailUser;

class LiveRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Env("IMAP_HOST").empty())
      GTEST_SKIP() << "IMAP_HOST not set (run through scripts/with-services)";
    setenv("SSL_CERT_FILE", Env("IMAP_CA").c_str(), 1);
    dir_ = std::filesystem::temp_directory_path() / ("vl-routes-" + base::NewUUID());
    std::filesystem::create_directories(dir_);
    server::Options o;
    o.Listen = "127.0.0.1:0";
    o.DataDir = (dir_ / "server").string();
    o.LogRequests = false;
    o.RateBurst = 100000;
    o.RatePerMinute = 100000;
    auto srv = server::Server::Start(o);
    ASSERT_TRUE(srv.has_value()) << srv.error().Text();
    srv_ = std::move(*srv);
    client_ = std::move(*cloudapi::Client::New(srv_->BaseURL()));
    db_ = std::move(*statedb::DB::Open((dir_ / "state.db").string()));
    ks_ = std::make_unique<keychain::MemStore>();
    ServiceConfig c;
    c.Client = client_.get();
    c.DB = db_.get();
    c.Keychain = ks_.get();
    c.ServerURL = srv_->BaseURL();
    // Every mail server is the private Dovecot, whatever host an account names.
    c.IMAPConnect = [this](
                        const base::Context& ctx, const std::string&, int, std::string_view user,
                        std::string_view password) -> base::Result<std::unique_ptr<app::Mailbox>> {
      int n = ++imap_connects_;
      if (imap_fault_) {
        if (auto err = imap_fault_(n)) return base::Fail(*err);
      }
      return app::IMAPConnector()(ctx, Env("IMAP_HOST"), std::atoi(Env("IMAPS_PORT").c_str()), user,
                                  password);
    };
    c.RetryDelays = retry_delays_;
    c.IMAPDetect = [](const base::Context&, std::string_view,
                      std::string_view) -> base::Result<std::pair<std::string, int>> {
      return std::pair<std::string, int>{"imap.example.test", 993};
    };
    svc_ = Service::New(c);
    handler_ = svc_->Handler();
  }

  void TearDown() override {
    handler_ = nullptr;
    svc_.reset();
    db_.reset();
    if (srv_) srv_->Stop();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  Response Raw(const std::string& path, const std::string& body) {
    Request r;
    r.method = "POST";
    r.path = path;
    r.body = body;
    return handler_(r);
  }
  base::Json Post(const std::string& path, const base::Json& body = base::Json::object(),
                  int want = 200) {
    Response r = Raw(path, body.dump());
    EXPECT_EQ(r.status, want) << path << ": " << r.body;
    auto j = base::ParseJSON(r.body);
    return j ? *j : base::Json();
  }
  void Onboard() {
    Post("/onboard", {{"Email", "owner-" + base::NewUUID().substr(0, 8) + "@example.org"},
                      {"Password", "correct horse battery"}});
  }
  // Connects the mail user's account through the route; its id, or "" on failure.
  std::string Connect(const MailUser& u) {
    base::Json r =
        Post("/connectAccount", {{"Email", u.login + "@example.test"}, {"Password", u.password}});
    return r.contains("uuid") ? r["uuid"].get<std::string>() : "";
  }

  std::filesystem::path dir_;
  std::unique_ptr<server::Server> srv_;
  std::unique_ptr<cloudapi::Client> client_;
  std::unique_ptr<statedb::DB> db_;
  std::unique_ptr<keychain::Store> ks_;
  std::shared_ptr<Service> svc_;
  Handler handler_;
  // Fault injection, set before SetUp (in a fixture's constructor) where the service
  // must see it from the start: the waits before a failed run is tried again, and a
  // failure for the n-th mail connection (counted from 1).
  std::vector<std::chrono::milliseconds> retry_delays_;
  std::function<std::optional<base::Error>(int)> imap_fault_;
  std::atomic<int> imap_connects_{0};
};

}  // namespace vellumark::clientapi::livetest
