// A quick restart reuses the session of the last unlock instead of logging in again (the
// server limits logins per user); a session the server no longer accepts is replaced by
// a login (run through scripts/with-services).
#include "base/testing.h"
#include "desktop/internal/boot/boot.h"
#include "desktop/internal/clientapi/live_testing.h"

namespace vellumark::clientapi {
namespace {

class Restart : public livetest::LiveRoutes {
 protected:
  void TearDown() override {
    restarted_.clear();
    LiveRoutes::TearDown();
  }
  // A new process over the same database and secret store: its own client and service.
  std::string RestartedState(std::unique_ptr<cloudapi::Client>* client) {
    svc_->Shutdown();
    *client = std::move(*cloudapi::Client::New(srv_->BaseURL()));
    ServiceConfig c;
    c.Client = client->get();
    c.DB = db_.get();
    c.Keychain = ks_.get();
    c.ServerURL = srv_->BaseURL();
    c.IMAPConnect = [](const base::Context&, const std::string&, int, std::string_view,
                       std::string_view) -> base::Result<std::unique_ptr<app::Mailbox>> {
      return base::Fail(base::Error::New("no mail in this test"));
    };
    auto svc = Service::New(c);
    Request r;
    r.method = "POST";
    r.path = "/status";
    r.body = "{}";
    auto reply = base::ParseJSON(svc->Handler()(r).body);
    svc->Shutdown();
    restarted_.push_back(svc);
    return reply ? (*reply)["state"].get<std::string>() : "";
  }
  std::vector<std::shared_ptr<Service>> restarted_;
};

TEST_F(Restart, KeepsTheSessionAcrossRestartsAndLogsInWhenItEnded) {
  Onboard();
  std::string first = client_->SessionToken();
  ASSERT_FALSE(first.empty());
  VL_ASSERT_OK_AND_ASSIGN(auto stored, ks_->Get(boot::kItemSessionToken));
  EXPECT_EQ(base::ToText(stored), first);

  std::unique_ptr<cloudapi::Client> second;
  EXPECT_EQ(RestartedState(&second), "unlocked");
  EXPECT_EQ(second->SessionToken(), first) << "no new login";

  // A token the server does not know: the restart logs in and keeps the new session.
  VL_ASSERT_OK(ks_->Set(boot::kItemSessionToken, base::AsBytes("not-a-session")));
  std::unique_ptr<cloudapi::Client> third;
  EXPECT_EQ(RestartedState(&third), "unlocked");
  std::string renewed = third->SessionToken();
  EXPECT_FALSE(renewed.empty());
  EXPECT_NE(renewed, "not-a-session");
  VL_ASSERT_OK_AND_ASSIGN(auto kept, ks_->Get(boot::kItemSessionToken));
  EXPECT_EQ(base::ToText(kept), renewed);
}

}  // namespace
}  // namespace vellumark::clientapi
