// The account and archiving routes end to end: an archive created through /onboard on
// the project's archive server (in-process, loopback), a real state database, and the
// private Dovecot of scripts/with-services (the tests skip without it).
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>

#include "base/format.h"
#include "base/testing.h"
#include "base/uuid.h"
#include "desktop/internal/clientapi/service.h"
#include "desktop/internal/imapclient/session.h"
#include "desktop/internal/keychain/keychain.h"
#include "server/server.h"

namespace vellumark::clientapi {
namespace {

using namespace std::chrono_literals;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

struct MailUser {
  std::string login, password;
};

MailUser NewMailUser() {
  static std::mt19937_64 rng(std::random_device{}());
  MailUser u{base::Sprintf("route%x", rng() & 0xffffffffffULL),
             base::Sprintf("pw-%x", rng() & 0xffffffffULL)};
  std::ofstream f(Env("IMAP_DIR") + "/users", std::ios::app);
  f << u.login << ":{PLAIN}" << u.password << "\n";
  f.close();
  // Dovecot reads the file again when its modification time changes, which has a
  // resolution of one second: move it on until the new user can log in.
  std::string path = Env("IMAP_DIR") + "/users";
  for (int attempt = 1; attempt <= 50; ++attempt) {
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) {
      timespec times[2] = {{0, UTIME_OMIT},
                           {std::max<time_t>(time(nullptr), st.st_mtime) + attempt, 0}};
      utimensat(AT_FDCWD, path.c_str(), times, 0);
    }
    auto s = imapclient::Connect(base::Context::Background(), Env("IMAP_HOST"),
                                 std::atoi(Env("IMAPS_PORT").c_str()), u.login, u.password);
    if (s) {
      (*s)->Close();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return u;
}

class ArchivingRoutes : public ::testing::Test {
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
    c.IMAPConnect = [](const base::Context& ctx, const std::string&, int, std::string_view user,
                       std::string_view password) {
      return app::IMAPConnector()(ctx, Env("IMAP_HOST"), std::atoi(Env("IMAPS_PORT").c_str()), user,
                                  password);
    };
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

  std::filesystem::path dir_;
  std::unique_ptr<server::Server> srv_;
  std::unique_ptr<cloudapi::Client> client_;
  std::unique_ptr<statedb::DB> db_;
  std::unique_ptr<keychain::Store> ks_;
  std::shared_ptr<Service> svc_;
  Handler handler_;
};

TEST_F(ArchivingRoutes, LockedArchiveRefusesEveryRoute) {
  for (std::string route : {"/accounts", "/connectAccount", "/updateAccountPassword",
                            "/removeAccount", "/syncAccount", "/syncAll"}) {
    EXPECT_EQ(Post(route, base::Json::object(), 401), (base::Json{{"error", "archive is locked"}}))
        << route;
  }
  // A scheduled run of a locked session does nothing and fails nothing.
  VL_EXPECT_OK(svc_->scheduledSync(base::Context::Background()));
  EXPECT_EQ(Post("/status")["sync"]["active"], false);
}

TEST_F(ArchivingRoutes, ConnectArchiveAndRemove) {
  Onboard();
  auto u = NewMailUser();
  {
    auto s = imapclient::Connect(base::Context::Background(), Env("IMAP_HOST"),
                                 std::atoi(Env("IMAPS_PORT").c_str()), u.login, u.password);
    ASSERT_TRUE(s.has_value());
    for (int i = 0; i < 3; ++i) {
      imapclient::Command cmd("APPEND");
      cmd.Mailbox("INBOX").Str(base::Sprintf(
          "Message-ID: <r%d@x>\r\nSubject: route %d\r\nFrom: a@b.c\r\n\r\nhello\r\n", i, i));
      VL_ASSERT_OK((*s)->client().Execute(base::Context::Background(), cmd));
    }
  }
  std::string address = u.login + "@example.test";

  base::Json bad = Post("/connectAccount", {{"Email", address}, {"Password", "nope"}}, 400);
  EXPECT_EQ(bad["code"], "imap_auth_rejected");
  EXPECT_TRUE(bad["error"].get<std::string>().starts_with(
      "app: the mail server rejected these credentials"));
  EXPECT_EQ(Post("/accounts"), base::Json::array());
  EXPECT_EQ(Post("/connectAccount", {{"Email", 5}}, 400)["error"].get<std::string>().substr(0, 13),
            "bad request: ");

  std::string id =
      Post("/connectAccount",
           {{"Email", address}, {"DisplayName", "Work"}, {"Password", u.password}})["uuid"];
  base::Json accounts = Post("/accounts");
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0], (base::Json{{"uuid", id},
                                     {"displayName", "Work"},
                                     {"email", address},
                                     {"provider", "imap.example.test"},
                                     {"host", "imap.example.test"},
                                     {"port", 993},
                                     {"requiresAppPassword", false},
                                     {"connected", true}}));

  // The connection triggered the archiving runner: the mail arrives without /syncAll.
  auto end = std::chrono::steady_clock::now() + 90s;
  // The records are applied (saved) a moment before the run reports its progress.
  auto done = [&] {
    base::Json sync = Post("/status")["sync"];
    return sync["saved"] == 3 && sync["archived"] == 3;
  };
  while (!done() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(100ms);
  }
  base::Json st = Post("/status");
  EXPECT_EQ(st["sync"]["saved"], 3);
  EXPECT_EQ(st["sync"]["archived"], 3);
  EXPECT_EQ(st["sync"]["folder"], "INBOX");
  EXPECT_EQ(st["sync"]["accountUuid"], nullptr);  // not part of the reply

  EXPECT_EQ(Post("/syncAll"), (base::Json{{"count", 0}}));
  EXPECT_EQ(Post("/syncAccount", {{"AccountUuid", id}}), (base::Json{{"count", 0}}));
  EXPECT_EQ(Post("/status")["sync"]["active"], false);
  EXPECT_EQ(
      Post("/updateAccountPassword", {{"AccountUuid", id}, {"Password", "nope"}}, 400)["code"],
      "imap_auth_rejected");
  EXPECT_EQ(Post("/updateAccountPassword", {{"AccountUuid", id}, {"Password", u.password}}),
            (base::Json{{"ok", true}}));

  EXPECT_EQ(Post("/removeAccount", {{"AccountUuid", id}}), (base::Json{{"ok", true}}));
  EXPECT_EQ(Post("/accounts")[0]["connected"], false);
  EXPECT_EQ(Post("/syncAll"), (base::Json{{"count", 0}}));
  base::Json failed = Post("/syncAccount", {{"AccountUuid", id}}, 500);
  EXPECT_EQ(failed["error"], "app: load credential: statedb: not found");
}

}  // namespace
}  // namespace vellumark::clientapi
