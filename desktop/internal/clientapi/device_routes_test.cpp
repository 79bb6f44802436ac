// /devices, /removeDevice and /changePassword with two real installations of one
// archive (the second joined through the first) against the real server binary and the
// desktop's secret store.
#include <ctime>

#include "base/testing.h"
#include "desktop/internal/boot/boot.h"
#include "desktop/internal/clientapi/env_testing.h"
#include "desktop/internal/devices/identity.h"
#include "desktop/internal/sync/engine.h"

namespace vellumark::clientapi {
namespace {

using namespace std::chrono_literals;
using namespace testenv;
const base::Context kCtx = base::Context::Background();

class DeviceRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveKeyring()) GTEST_SKIP() << "needs gnome-keyring (scripts/with-services)";
    server = std::make_unique<ServerProcess>();
    ASSERT_FALSE(server->URL().empty());
    email = Email();
    created_after = static_cast<int64_t>(std::time(nullptr));
    a = std::make_unique<Device>(server->URL(), Device::Secrets::Keyring);
    a->Post("/onboard", {{"Email", email}, {"Password", kPassword}});
    ASSERT_EQ(a->State(), "unlocked");
    a_id = base::ToText(*a->ks->Get(boot::kItemDeviceID));
    // B joins through A.
    b = std::make_unique<Device>(server->URL(), Device::Secrets::Keyring);
    ASSERT_EQ(b->Post("/unlock", {{"Email", email}, {"Password", kPassword}})["pending"], true);
    b_id = b->Post("/joinStatus")["deviceId"].get<std::string>();
    std::string request;
    ASSERT_TRUE(WaitUntil([&] {
      base::Json listed = a->Post("/pendingDeviceRequests");
      for (const auto& r : listed["requests"]) {
        if (r["deviceId"] == b_id) request = r["requestId"].get<std::string>();
      }
      return !request.empty();
    }));
    a->Post("/respondDeviceRequest", {{"RequestId", request}, {"Approve", true}});
    ASSERT_TRUE(WaitUntil([&] { return b->Post("/joinStatus")["status"] != "pending"; }));
    ASSERT_EQ(b->State(), "unlocked");
  }
  void TearDown() override {
    for (auto* d : {b.get(), a.get()}) {
      if (d == nullptr) continue;
      d->Post("/reset", {{"Confirm", true}});
      EXPECT_TRUE(WaitUntil([&] { return d->svc->LiveTasks() == 0; }));
    }
  }
  // Appends one record through the device's engine.
  static base::Status Append(Device& d) {
    auto eng = d.svc->engine();
    if (!eng) return base::Fail(base::Error::New("no engine"));
    (void)eng->PullAndApply(kCtx);
    auto id = *devices::NewIdentity();
    auto seq = eng->RegisterDevice(kCtx, id.ID, id.Pub);
    if (!seq) return base::Fail(seq.error());
    return base::Ok();
  }
  static std::vector<std::string> Listed(Device& d, std::string* self = nullptr) {
    std::vector<std::string> ids;
    base::Json got = d.Post("/devices");
    for (const auto& e : got["devices"]) {
      ids.push_back(e["deviceId"].get<std::string>());
      if (self && e["thisDevice"] == true) *self = e["deviceId"].get<std::string>();
    }
    return ids;
  }

  static constexpr const char* kPassword = "first password";
  std::unique_ptr<ServerProcess> server;
  std::unique_ptr<Device> a, b;
  std::string email, a_id, b_id;
  int64_t created_after = 0;
};

TEST_F(DeviceRoutes, ChangingThePasswordEndsTheOtherSessionsUntilTheNewOneIsGiven) {
  // A session that merely ended (expired, logged out elsewhere) is replaced by a new
  // login with the kept secret (the refused call fails; the calls after it go through).
  {
    VL_ASSERT_OK_AND_ASSIGN(auto other, cloudapi::Client::New(server->URL()));
    std::string old_token = b->client->SessionToken();
    other->SetSessionToken(old_token);
    VL_ASSERT_OK(other->Logout(kCtx));
    (void)Append(*b);
    EXPECT_TRUE(WaitUntil([&] {
      std::string now = b->client->SessionToken();
      return !now.empty() && now != old_token;
    }));
    VL_ASSERT_OK(Append(*b));
    EXPECT_EQ(b->State(), "unlocked");
    EXPECT_FALSE(b->Post("/status").contains("sessionEnded"));
  }

  EXPECT_EQ(
      a->Post("/changePassword", {{"OldPassword", "not it"}, {"Password", "x"}}, 403),
      (base::Json{{"error", "the current password is not correct"}, {"code", "wrong_password"}}));
  a->Post("/changePassword", {{"OldPassword", kPassword}, {"Password", ""}}, 400);
  VL_ASSERT_OK(Append(*b));  // nothing changed yet

  EXPECT_EQ(a->Post("/changePassword", {{"OldPassword", kPassword}, {"Password", "second pw"}}),
            (base::Json{{"ok", true}}));
  VL_ASSERT_OK(Append(*a));  // this device keeps a session
  auto refused = Append(*b);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().Text(), ::testing::HasSubstr("http=401"));
  // B notices while running: its kept secret no longer signs in, so it locks and says why.
  EXPECT_TRUE(WaitUntil([&] { return b->State() == "locked"; }));
  EXPECT_EQ(b->Post("/status")["sessionEnded"], "password_changed");
  b->Post("/devices", {}, 401);

  // B's kept secret no longer signs in: it asks once, refuses the old password and opens
  // with the new one; A opens silently with the secret it kept.
  b->Restart();
  EXPECT_EQ(b->State(), "locked");
  EXPECT_EQ(b->Post("/status")["sessionEnded"], "password_changed") << "still told after a restart";
  b->Post("/unlock", {{"Email", email}, {"Password", kPassword}}, 500);
  EXPECT_EQ(b->Post("/unlock", {{"Email", email}, {"Password", "second pw"}})["pending"], false);
  EXPECT_EQ(b->State(), "unlocked");
  EXPECT_FALSE(b->Post("/status").contains("sessionEnded"));
  VL_ASSERT_OK(Append(*b));
  a->Restart();
  EXPECT_EQ(a->State(), "unlocked");

  // Changed while B is not running: B's next start finds its kept secret refused and
  // says why; once opened with the new password, later starts are silent and say nothing.
  b->handler = nullptr;
  b->svc.reset();
  EXPECT_EQ(a->Post("/changePassword", {{"OldPassword", "second pw"}, {"Password", "third pw"}}),
            (base::Json{{"ok", true}}));
  b->Restart();
  EXPECT_EQ(b->State(), "locked");
  EXPECT_EQ(b->Post("/status")["sessionEnded"], "password_changed");
  EXPECT_EQ(b->Post("/unlock", {{"Email", email}, {"Password", "third pw"}})["pending"], false);
  b->Restart();
  EXPECT_EQ(b->State(), "unlocked");
  EXPECT_FALSE(b->Post("/status").contains("sessionEnded"));
}

TEST_F(DeviceRoutes, ARemovedDeviceIsRefusedAndNoDeviceRemovesItself) {
  std::string self;
  auto before = Listed(*a, &self);
  EXPECT_EQ(self, a_id);
  EXPECT_THAT(before, ::testing::UnorderedElementsAre(a_id, b_id));
  // The first device was linked when the archive was created (the server's date), on
  // its own list and on the list of the device it admitted; the second when admitted.
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  for (Device* d : {a.get(), b.get()}) {
    const base::Json listed = d->Post("/devices");
    for (const auto& e : listed["devices"]) {
      SCOPED_TRACE(e.dump());
      EXPECT_GE(e["linkedAt"].get<int64_t>(), created_after);
      EXPECT_LE(e["linkedAt"].get<int64_t>(), now);
    }
  }
  VL_ASSERT_OK_AND_ASSIGN(int64_t kept, b->db->ArchiveCreatedAt(kCtx));
  EXPECT_GE(kept, created_after) << "kept, so the list does not ask the server again";

  EXPECT_EQ(a->Post("/removeDevice", {{"DeviceId", a_id}}, 400),
            (base::Json{{"error", "this device cannot remove itself"}}));
  a->Post("/removeDevice", {{"DeviceId", "not a device"}}, 400);
  a->Post("/removeDevice", {{"DeviceId", "AAAAAAAAAAAAAAAA"}}, 404);
  EXPECT_EQ(Listed(*a).size(), 2u);

  EXPECT_EQ(a->Post("/removeDevice", {{"DeviceId", b_id}}), (base::Json{{"ok", true}}));
  EXPECT_THAT(Listed(*a), ::testing::ElementsAre(a_id));
  VL_ASSERT_OK(Append(*a));

  // B's session is over, so its next append is refused; B notices at once and locks,
  // saying it was removed; a new start cannot sign in as B, not even with the password.
  EXPECT_FALSE(Append(*b).has_value());
  EXPECT_TRUE(WaitUntil([&] { return b->State() == "locked"; }));
  EXPECT_EQ(b->Post("/status")["sessionEnded"], "device_removed");
  for (int start = 0; start < 2; ++start) {
    b->Restart();
    EXPECT_EQ(b->State(), "locked");
    EXPECT_EQ(b->Post("/status")["sessionEnded"], "device_removed") << "start " << start;
    EXPECT_EQ(b->Post("/unlock", {{"Email", email}, {"Password", kPassword}}, 403),
              (base::Json{{"error", "this device was removed from the archive"},
                          {"code", "device_revoked"}}));
  }
  VL_ASSERT_OK_AND_ASSIGN(auto wraps, a->client->GetWraps(kCtx));
  for (const auto& w : wraps) EXPECT_NE(w.FactorTag, "device:" + b_id);
}

}  // namespace
}  // namespace vellumark::clientapi
