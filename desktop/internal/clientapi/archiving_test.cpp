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
#include "desktop/internal/clientapi/live_testing.h"
#include "desktop/internal/clientapi/service.h"
#include "desktop/internal/imapclient/session.h"
#include "desktop/internal/keychain/keychain.h"
#include "server/server.h"

namespace vellumark::clientapi {
namespace {

using namespace std::chrono_literals;

using app::apptest::Env;
using app::apptest::NewMailUser;

// Adds nothing to the shared live fixture; it gives these tests a suite name of their own.
class ArchivingRoutes : public livetest::LiveRoutes {};

TEST_F(ArchivingRoutes, LockedArchiveRefusesEveryRoute) {
  for (std::string route : {"/accounts", "/connectAccount", "/updateAccountPassword",
                            "/removeAccount", "/syncAccount", "/syncAll"}) {
    EXPECT_EQ(Post(route, base::Json::object(), 401), (base::Json{{"error", "archive is locked"}}))
        << route;
  }
  // A scheduled run of a locked session does nothing and fails nothing.
  VL_EXPECT_OK(svc_->ScheduledSync(base::Context::Background()));
  EXPECT_EQ(Post("/status")["sync"]["active"], false);
  // Nothing of a locked archive's index is told.
  EXPECT_EQ(Post("/status")["textIndex"],
            (base::Json{{"active", false}, {"indexed", 0}, {"total", 0}}));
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

  const int64_t before_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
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
  EXPECT_EQ(st["sync"]["accountUuid"], id);  // the banner names the account
  // The automatic run's end is the sidebar's last sync time.
  auto ran = [&] {
    base::Json sync = Post("/status")["sync"];
    return sync.contains("lastRunAt") && sync["lastRunAt"].get<int64_t>() >= before_ms;
  };
  while (!ran() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(100ms);
  }
  st = Post("/status");
  ASSERT_TRUE(ran()) << st.dump();
  EXPECT_EQ(st["sync"]["active"], false);
  // Archiving indexed each message's text itself: the background pass that followed the
  // run found nothing left and says so.
  EXPECT_EQ(st["textIndex"], (base::Json{{"active", false}, {"indexed", 3}, {"total", 3}}));

  EXPECT_EQ(Post("/syncAll"), (base::Json{{"count", 0}, {"missing", 0}}));
  EXPECT_EQ(Post("/syncAccount", {{"AccountUuid", id}}),
            (base::Json{{"count", 0}, {"missing", 0}}));
  EXPECT_EQ(Post("/status")["sync"]["active"], false);
  // Everything archived: the completeness report is empty.
  EXPECT_EQ(Post("/status")["sync"]["gaps"], base::Json::array());

  // What a run that left messages out keeps: /status lists the mailbox with its reasons.
  std::vector<statedb::Completeness> gap = {{id, "INBOX", 7, 5, 3, 1, 1, 0, 1700000000}};
  VL_ASSERT_OK(db_->ReplaceCompleteness(base::Context::Background(), id, gap,
                                        std::vector<std::string>{"INBOX"}));
  EXPECT_EQ(Post("/status")["sync"]["gaps"],
            base::Json::parse(base::Sprintf(
                R"([{"accountUuid":"%s","mailbox":"INBOX","onServer":5,"missing":3,"refused":1,)"
                R"("tooLarge":1,"notFetched":0,"unknown":1,"checkedAt":1700000000}])",
                id)));
  // The next run checks again and finds the mailbox complete.
  EXPECT_EQ(Post("/syncAccount", {{"AccountUuid", id}}),
            (base::Json{{"count", 0}, {"missing", 0}}));
  EXPECT_EQ(Post("/status")["sync"]["gaps"], base::Json::array());
  EXPECT_EQ(
      Post("/updateAccountPassword", {{"AccountUuid", id}, {"Password", "nope"}}, 400)["code"],
      "imap_auth_rejected");
  EXPECT_EQ(Post("/updateAccountPassword", {{"AccountUuid", id}, {"Password", u.password}}),
            (base::Json{{"ok", true}}));

  EXPECT_EQ(Post("/removeAccount", {{"AccountUuid", id}}), (base::Json{{"ok", true}}));
  EXPECT_EQ(Post("/accounts")[0]["connected"], false);
  EXPECT_EQ(Post("/syncAll"), (base::Json{{"count", 0}, {"missing", 0}}));
  base::Json failed = Post("/syncAccount", {{"AccountUuid", id}}, 500);
  EXPECT_EQ(failed["error"], "app: load credential: statedb: not found");
}

}  // namespace
}  // namespace vellumark::clientapi
