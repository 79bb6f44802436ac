// Removing a device and changing the password with a session, through the project's own
// client against both stores: what a removed device can still do (nothing with its
// session, its login or its signature) and what a password change ends.
#include "base/testing.h"
#include "desktop/internal/cloudapi/client.h"
#include "server/server_testing.h"

namespace vellumark::server {
namespace {

using namespace servertest;

class DevicesTest : public ServerTest {
 protected:
  static constexpr const char* kUser = "owner@example.com";
  // A device of the archive signed in with the shared secret under its own id.
  std::unique_ptr<Client> Device(const std::string& id, const std::string& secret) {
    auto c = NewClient(srv_->BaseURL());
    c->SetDeviceID(id);
    auto r = c->Login(ctx_, kUser, secret);
    EXPECT_TRUE(r.has_value()) << id << ": " << ErrorText(r);
    return c;
  }
  static proto::RecordEnvelope SignedBy(const std::string& device) {
    auto r = Record();
    r.CreatedDeviceID = device;
    return r;
  }
  uint64_t Head(Client* c) {
    auto p = c->PullLog(ctx_, 0);
    EXPECT_TRUE(p.has_value()) << ErrorText(p);
    return p ? p->HighWater : 0;
  }
  static bool HasWrap(const std::vector<proto::WrappedADK>& wraps, const std::string& tag) {
    for (const auto& w : wraps) {
      if (w.FactorTag == tag) return true;
    }
    return false;
  }
  static proto::ChangeCredentialsRequest Change(const std::string& old_secret) {
    proto::ChangeCredentialsRequest r;
    r.OldAuthSecret = old_secret;
    r.Salt = B64("new-salt-0123456789abcdef01234567");
    r.KDF = {1, 3, 262144, 4, 32};
    r.AuthSecret = B64("new-secret-0123456");
    r.Wraps = {{"password", B64("new-pw")}};
    r.DeviceID = "laptop";
    return r;
  }
  const std::string old_secret_ = B64("secret-0123456789");
};

TEST_P(DevicesTest, ARemovedDeviceCanNeitherSignInNorUnlockNorAppend) {
  ASSERT_NO_FATAL_FAILURE(StartDefault());
  Registered(kUser);
  auto laptop = Device("laptop", old_secret_);
  auto lost = Device("lost-phone", old_secret_);
  VL_ASSERT_OK(lost->PutWrap(ctx_, "device:lost-phone", B64("phone-kek-wrap")));
  VL_ASSERT_OK(lost->AppendLog(ctx_, {SignedBy("lost-phone")}, 0));

  // Nobody removes a device without a session, and no session removes its own device.
  EXPECT_EQ(ErrorCode(NewClient(srv_->BaseURL())->RemoveDevice(ctx_, "lost-phone").error()),
            "unauthorized");
  EXPECT_FALSE(laptop->RemoveDevice(ctx_, "laptop").has_value());
  EXPECT_FALSE(laptop->RemoveDevice(ctx_, "no spaces").has_value());
  VL_ASSERT_OK(laptop->GetWraps(ctx_));

  VL_ASSERT_OK(laptop->RemoveDevice(ctx_, "lost-phone"));
  VL_ASSERT_OK(laptop->RemoveDevice(ctx_, "lost-phone"));  // again: nothing more to do

  // Its session is over and its login is refused; the others' are not.
  EXPECT_EQ(ErrorCode(lost->GetWraps(ctx_).error()), "unauthorized");
  auto again = NewClient(srv_->BaseURL());
  again->SetDeviceID("lost-phone");
  auto login = again->Login(ctx_, kUser, old_secret_);
  ASSERT_FALSE(login.has_value());
  EXPECT_EQ(ErrorCode(login.error()), "device_revoked");
  VL_ASSERT_OK_AND_ASSIGN(auto wraps, laptop->GetWraps(ctx_));
  EXPECT_FALSE(HasWrap(wraps, "device:lost-phone"));
  EXPECT_TRUE(HasWrap(wraps, "password"));
  // Nor does its wrap come back through another session.
  EXPECT_EQ(ErrorCode(laptop->PutWrap(ctx_, "device:lost-phone", B64("again")).error()),
            "device_revoked");

  // A session that put a device's wrap (a joining device, before it named itself at a
  // login) is that device's: removing the device ends it.
  auto joiner = NewClient(srv_->BaseURL());
  VL_ASSERT_OK(joiner->Login(ctx_, kUser, old_secret_));
  VL_ASSERT_OK(joiner->PutWrap(ctx_, "device:tablet", B64("tablet-kek-wrap")));
  VL_ASSERT_OK(laptop->RemoveDevice(ctx_, "tablet"));
  EXPECT_EQ(ErrorCode(joiner->GetWraps(ctx_).error()), "unauthorized");

  // Whatever session carries them, records it signed are refused, one in a batch too.
  uint64_t head = Head(laptop.get());
  for (auto batch : {std::vector{SignedBy("lost-phone")},
                     std::vector{SignedBy("laptop"), SignedBy("lost-phone")}}) {
    auto st = laptop->AppendLog(ctx_, batch, head);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(ErrorCode(st.error()), "device_revoked");
  }
  EXPECT_EQ(Head(laptop.get()), head);
  VL_ASSERT_OK(laptop->AppendLog(ctx_, {SignedBy("laptop")}, head));
  // Nor does a snapshot it signed replace the archive's.
  proto::SnapshotRequest meta;
  meta.SupersedesThroughSeq = 1;
  meta.LastLogHash = B64(std::string(32, 'h'));
  meta.BodyHash = B64(std::string(32, 'b'));
  meta.SnapshotUUID = "11111111-2222-4333-8444-555555555555";
  meta.CreatedDeviceID = "lost-phone";
  meta.DeviceSignature = B64(std::string(64, 's'));
  auto snap = laptop->PutSnapshot(ctx_, meta, base::AsBytes(std::string_view("sealed")));
  ASSERT_FALSE(snap.has_value());
  EXPECT_EQ(ErrorCode(snap.error()), "device_revoked");
}

TEST_P(DevicesTest, APasswordChangeProvesTheOldOneAndEndsEverySession) {
  ASSERT_NO_FATAL_FAILURE(StartDefault());
  Registered(kUser);
  auto laptop = Device("laptop", old_secret_);
  auto desktop = Device("desktop", old_secret_);
  auto lost = Device("lost-phone", old_secret_);
  VL_ASSERT_OK(laptop->RemoveDevice(ctx_, "lost-phone"));

  struct Case {
    const char* name;
    proto::ChangeCredentialsRequest req;
    const char* code;
  };
  std::vector<Case> refused;
  refused.push_back({"wrong old secret", Change(B64("guess-0123456789ab")), "wrong_password"});
  refused.push_back({"no old secret", Change(""), "wrong_password"});
  auto two = Change(old_secret_);
  two.Wraps.push_back({"phrase", B64("ph2")});
  refused.push_back({"two wraps", two, "invalid_request"});
  auto phrase = Change(old_secret_);
  phrase.Wraps = {{"phrase", B64("ph2")}};
  refused.push_back({"phrase wrap", phrase, "invalid_request"});
  auto short_salt = Change(old_secret_);
  short_salt.Salt = B64("short");
  refused.push_back({"short salt", short_salt, "invalid_request"});
  for (const auto& k : refused) {
    auto st = laptop->ChangeCredentials(ctx_, k.req);
    ASSERT_FALSE(st.has_value()) << k.name;
    EXPECT_EQ(ErrorCode(st.error()), k.code) << k.name;
  }
  // Nothing changed.
  VL_ASSERT_OK(desktop->GetWraps(ctx_));
  VL_ASSERT_OK(NewClient(srv_->BaseURL())->Login(ctx_, kUser, old_secret_));

  VL_ASSERT_OK(laptop->ChangeCredentials(ctx_, Change(old_secret_)));
  VL_ASSERT_OK_AND_ASSIGN(auto wraps, laptop->GetWraps(ctx_));  // the new session
  for (const auto& w : wraps) {
    if (w.FactorTag == "password") {
      EXPECT_EQ(w.Blob, B64("new-pw"));
    }
  }
  EXPECT_EQ(ErrorCode(desktop->GetWraps(ctx_).error()), "unauthorized");
  EXPECT_EQ(ErrorCode(NewClient(srv_->BaseURL())->Login(ctx_, kUser, old_secret_).error()),
            "unauthorized");
  VL_ASSERT_OK_AND_ASSIGN(auto salt, NewClient(srv_->BaseURL())->FetchSalt(ctx_, kUser));
  EXPECT_EQ(salt.Salt, B64("new-salt-0123456789abcdef01234567"));
  Device("desktop", B64("new-secret-0123456"));
  // A removed device stays removed under the new password, and the new session is bound
  // to the device that changed it.
  auto back = NewClient(srv_->BaseURL());
  back->SetDeviceID("lost-phone");
  EXPECT_EQ(ErrorCode(back->Login(ctx_, kUser, B64("new-secret-0123456")).error()),
            "device_revoked");
  EXPECT_FALSE(laptop->RemoveDevice(ctx_, "laptop").has_value());
}

INSTANTIATE_TEST_SUITE_P(server, DevicesTest,
                         ::testing::Values(StoreKind::kSQLite, StoreKind::kPostgres), StoreName);

}  // namespace
}  // namespace vellumark::server
