// The provider purge routes and sweep end to end: an archive created through /onboard on
// the project's archive server (in-process, loopback), a real state database, and the
// private Dovecot of scripts/with-services (the tests that need it skip without it).
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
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

base::Context Ctx() { return base::Context::Background().WithTimeout(std::chrono::minutes(2)); }

struct MailUser {
  std::string login, password;
};

MailUser NewMailUser() {
  static std::mt19937_64 rng(std::random_device{}());
  MailUser u{base::Sprintf("purge%x", rng() & 0xffffffffffULL),
             base::Sprintf("pw-%x", rng() & 0xffffffffULL)};
  std::ofstream f(Env("IMAP_DIR") + "/users", std::ios::app);
  f << u.login << ":{PLAIN}" << u.password << "\n";
  f.close();
  // Dovecot reads the file again when its modification time changes (one-second
  // resolution): move it on until the new user can log in.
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
    std::this_thread::sleep_for(100ms);
  }
  return u;
}

std::unique_ptr<imapclient::Session> Login(const MailUser& u) {
  auto s = imapclient::Connect(Ctx(), Env("IMAP_HOST"), std::atoi(Env("IMAPS_PORT").c_str()),
                               u.login, u.password);
  EXPECT_TRUE(s.has_value()) << base::testing::ErrorText(s);
  return s ? std::move(*s) : nullptr;
}

std::string Mail(std::string_view id, std::string_view date) {
  return base::Sprintf(
      "Message-ID: <%s>\r\nDate: %s\r\nFrom: a@b.example\r\nSubject: %s\r\n\r\nhello\r\n", id, date,
      id);
}

constexpr const char* kOld = "Mon, 01 Jun 2020 10:00:00 +0000";

void Append(imapclient::Session& s, const std::string& mailbox, const std::string& raw) {
  imapclient::Command cmd("APPEND");
  cmd.Mailbox(mailbox).Str(raw);
  EXPECT_TRUE(s.client().Execute(Ctx(), cmd).has_value());
}

// The Message-IDs in a mailbox.
std::set<std::string> IDs(imapclient::Session& s, const std::string& mailbox) {
  auto m = s.MessageIDMap(Ctx(), mailbox);
  EXPECT_TRUE(m.has_value()) << base::testing::ErrorText(m);
  std::set<std::string> out;
  if (m) {
    for (const auto& [id, uid] : m->IDs) out.insert(id);
  }
  return out;
}

class PurgeRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Env("IMAP_HOST").empty())
      GTEST_SKIP() << "IMAP_HOST not set (run through scripts/with-services)";
    setenv("SSL_CERT_FILE", Env("IMAP_CA").c_str(), 1);
    dir_ = std::filesystem::temp_directory_path() / ("vl-purge-" + base::NewUUID());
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
};

TEST_F(PurgeRoutes, LockedAndSettings) {
  for (std::string route : {"/purgeSettings", "/setPurgeSettings", "/purgeDryRun", "/purgeRun"}) {
    EXPECT_EQ(Post(route, base::Json::object(), 401), (base::Json{{"error", "archive is locked"}}))
        << route;
  }
  VL_EXPECT_OK(svc_->sweepProviderPurge(Ctx()));

  Onboard();
  EXPECT_EQ(Post("/purgeSettings"), (base::Json{{"enabled", false}, {"olderThanDays", 90}}));
  struct Step {
    base::Json set;
    base::Json want;
  } steps[] = {
      {{{"Enabled", true}, {"OlderThanDays", 30}}, {{"enabled", true}, {"olderThanDays", 30}}},
      // 0 (or less) keeps the stored age.
      {{{"Enabled", false}, {"OlderThanDays", 0}}, {{"enabled", false}, {"olderThanDays", 30}}},
      {{{"enabled", true}, {"olderThanDays", -4}}, {{"enabled", true}, {"olderThanDays", 30}}},
      {{{"Enabled", true}, {"OlderThanDays", 365}}, {{"enabled", true}, {"olderThanDays", 365}}},
  };
  for (const auto& st : steps) {
    EXPECT_EQ(Post("/setPurgeSettings", st.set), (base::Json{{"ok", true}})) << st.set.dump();
    EXPECT_EQ(Post("/purgeSettings"), st.want) << st.set.dump();
  }
  Response bad = Raw("/setPurgeSettings", "{\"Enabled\": \"yes\"}");
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(bad.body.find("bad request: "), std::string::npos) << bad.body;
}

// Dry run, manual run and sweep over two accounts, one of them disconnected; the
// provider's mailboxes are compared with every reply.
TEST_F(PurgeRoutes, DryRunRunAndSweep) {
  Onboard();
  auto u = NewMailUser();
  auto v = NewMailUser();
  auto su = Login(u);
  auto sv = Login(v);
  ASSERT_TRUE(su && sv);
  for (int i = 1; i <= 3; ++i) Append(*su, "INBOX", Mail(base::Sprintf("u%d@old", i), kOld));
  Append(*su, "INBOX", Mail("u-new@recent", "Tue, 15 Dec 2026 08:00:00 +0000"));
  Append(*su, "Sent", Mail("u-sent@old", kOld));
  Append(*sv, "INBOX", Mail("v1@old", kOld));
  std::string uid_u = Connect(u);
  std::string uid_v = Connect(v);
  ASSERT_FALSE(uid_u.empty());
  ASSERT_FALSE(uid_v.empty());
  EXPECT_TRUE(Post("/syncAll")["count"].is_number());
  auto counts = db_->MessageCountsByFolder(Ctx());
  VL_ASSERT_OK(counts);
  int64_t archived = 0;
  for (const auto& [folder, n] : *counts) archived += n;
  ASSERT_EQ(archived, 6);
  // v's credential is revoked: its mail counts in the dry run but is never touched.
  EXPECT_EQ(Post("/removeAccount", {{"AccountUuid", uid_v}}), (base::Json{{"ok", true}}));

  base::Json plan = Post("/purgeDryRun", {{"OlderThanDays", 0}});
  EXPECT_EQ(plan["count"], 5);
  EXPECT_EQ(plan["byMailbox"], (base::Json{{"INBOX", 4}, {"Sent", 1}}));
  int64_t freed = plan["freedBytes"].get<int64_t>();
  EXPECT_EQ(freed, plan["bytesByMailbox"]["INBOX"].get<int64_t>() +
                       plan["bytesByMailbox"]["Sent"].get<int64_t>());
  // A body that is not JSON counts as 0 days (the stored 90).
  Response lenient = Raw("/purgeDryRun", "not json");
  EXPECT_EQ(lenient.status, 200);
  EXPECT_EQ(base::ParseJSON(lenient.body).value_or(base::Json())["count"], 5);
  EXPECT_EQ(Post("/purgeDryRun", {{"OlderThanDays", 100000}}),
            (base::Json{{"count", 0},
                        {"byMailbox", base::Json::object()},
                        {"freedBytes", 0},
                        {"bytesByMailbox", base::Json::object()}}));

  // Disabled: the sweep does nothing.
  VL_ASSERT_OK(svc_->sweepProviderPurge(Ctx()));
  EXPECT_EQ(IDs(*su, "INBOX"),
            (std::set<std::string>{"u1@old", "u2@old", "u3@old", "u-new@recent"}));

  base::Json ran = Post("/purgeRun", {{"OlderThanDays", 0}});
  EXPECT_EQ(ran["moved"], 4);
  EXPECT_EQ(ran["skipped"], 0);
  EXPECT_LT(ran["freedBytes"].get<int64_t>(), freed);  // v's message stayed
  EXPECT_GT(ran["freedBytes"].get<int64_t>(), 0);
  EXPECT_EQ(IDs(*su, "INBOX"), (std::set<std::string>{"u-new@recent"}));
  EXPECT_EQ(IDs(*su, "Sent"), std::set<std::string>{});
  EXPECT_EQ(IDs(*su, "Trash"), (std::set<std::string>{"u1@old", "u2@old", "u3@old", "u-sent@old"}));
  EXPECT_EQ(IDs(*sv, "INBOX"), (std::set<std::string>{"v1@old"}));
  EXPECT_EQ(IDs(*sv, "Trash"), std::set<std::string>{});
  base::Json sync = Post("/status")["sync"];
  EXPECT_EQ(sync["active"], false);
  EXPECT_EQ(sync["total"], 4);
  EXPECT_EQ(sync["archived"], 4);

  // Nothing in the archive changed: the same plan.
  EXPECT_EQ(Post("/purgeDryRun", base::Json::object())["count"], 5);
  // Right after: nothing left to move, and the reply says so.
  base::Json again = Post("/purgeRun", base::Json::object());
  EXPECT_EQ(again["moved"], 0);
  EXPECT_EQ(again["freedBytes"], 0);
  EXPECT_EQ(again["skipped"], 4);

  // Enabled: the sweep moves what has become old since.
  Append(*su, "INBOX", Mail("u4@old", kOld));
  Post("/syncAll");
  EXPECT_EQ(Post("/setPurgeSettings", {{"Enabled", true}, {"OlderThanDays", 0}}),
            (base::Json{{"ok", true}}));
  VL_ASSERT_OK(svc_->sweepProviderPurge(Ctx()));
  EXPECT_EQ(IDs(*su, "INBOX"), (std::set<std::string>{"u-new@recent"}));
  EXPECT_TRUE(IDs(*su, "Trash").count("u4@old"));
  EXPECT_EQ(Post("/status")["sync"]["active"], false);
}

}  // namespace
}  // namespace vellumark::clientapi
