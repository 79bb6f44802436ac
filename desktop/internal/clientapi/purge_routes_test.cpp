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
#include "desktop/internal/clientapi/live_testing.h"
#include "desktop/internal/clientapi/service.h"
#include "desktop/internal/imapclient/session.h"
#include "desktop/internal/keychain/keychain.h"
#include "server/server.h"

namespace vellumark::clientapi {
namespace {

using namespace std::chrono_literals;

using app::apptest::Ctx;
using app::apptest::Env;
using app::apptest::Login;
using app::apptest::MailUser;
using app::apptest::NewMailUser;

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

class PurgeRoutes : public livetest::LiveRoutes {};

TEST_F(PurgeRoutes, LockedAndSettings) {
  for (std::string route : {"/purgeSettings", "/setPurgeSettings", "/purgeDryRun", "/purgeRun"}) {
    EXPECT_EQ(Post(route, base::Json::object(), 401), (base::Json{{"error", "archive is locked"}}))
        << route;
  }
  VL_EXPECT_OK(svc_->SweepProviderPurge(Ctx()));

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
  for (const auto& [folder, n] : counts->Total) archived += n;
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
  VL_ASSERT_OK(svc_->SweepProviderPurge(Ctx()));
  EXPECT_EQ(IDs(*su, "INBOX"),
            (std::set<std::string>{"u1@old", "u2@old", "u3@old", "u-new@recent"}));

  base::Json ran = Post("/purgeRun", {{"OlderThanDays", 0}, {"Confirm", true}});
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
  base::Json again = Post("/purgeRun", {{"Confirm", true}});
  EXPECT_EQ(again["moved"], 0);
  EXPECT_EQ(again["freedBytes"], 0);
  EXPECT_EQ(again["skipped"], 4);

  // Enabled: the sweep moves what has become old since.
  Append(*su, "INBOX", Mail("u4@old", kOld));
  Post("/syncAll");
  EXPECT_EQ(Post("/setPurgeSettings", {{"Enabled", true}, {"OlderThanDays", 0}}),
            (base::Json{{"ok", true}}));
  VL_ASSERT_OK(svc_->SweepProviderPurge(Ctx()));
  EXPECT_EQ(IDs(*su, "INBOX"), (std::set<std::string>{"u-new@recent"}));
  EXPECT_TRUE(IDs(*su, "Trash").count("u4@old"));
  EXPECT_EQ(Post("/status")["sync"]["active"], false);
}

}  // namespace
}  // namespace vellumark::clientapi
