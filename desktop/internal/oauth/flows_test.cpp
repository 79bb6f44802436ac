/*
 * Runs whole sign-ins against a test authorization server, with a thread playing the user's
 * browser. The fixture's opener records each URL and, if browse_ is set, starts a thread that
 * gives decision_ as the user's answer; the tests then poll for the outcome. One server serves the
 * whole suite, while the provider, URLs and threads are fresh for each test. decision_ and browse_
 * must be set before Start, since the opener reads them when it is called.
 */
#include "desktop/internal/oauth/flows.h"

#include <thread>

#include "base/testing.h"
#include "desktop/internal/oauth/authserver_testing.h"

namespace vellumark::oauth {
namespace {

using base::testing::FailedWith;

class FlowsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = testing::AuthServer::Start();
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    server_ = s->release();
  }
  static void TearDownTestSuite() { delete server_; }

  // Polls until the flow has finished.
  static SignInFlows::Status Outcome(SignInFlows& flows, const std::string& id) {
    // Gives up after 1000 polls 10 ms apart, about ten seconds. The default Status returned then,
    // or for an unknown id, is Pending, so a check for Done or Failed does not pass by accident.
    for (int i = 0; i < 1000; ++i) {
      auto st = flows.Poll(id);
      if (!st || st->state != SignInFlows::State::Pending)
        return st.value_or(SignInFlows::Status{});
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
  }

  static testing::AuthServer* server_;
  Provider provider_ = server_->MakeProvider("127.0.0.1", 993, Mechanism::XOAuth2);
  std::vector<std::thread> browsers_;
  std::vector<std::string> urls_;
  std::string decision_ = "allow";
  bool browse_ = true;
  Opener open_ = [this](const std::string& url) -> base::Status {
    urls_.push_back(url);
    if (browse_) {
      // Consent runs on its own thread so that the opener returns at once and Start can go on to
      // launch the worker that waits for the redirect. URL and decision are copied, as the thread
      // may outlive this call.
      browsers_.emplace_back([url, d = decision_] {
        std::string page;
        testing::Consent(url, d, "ana@example.org", &page);
      });
    }
    return base::Ok();
  };
  void TearDown() override {
    // Destroying a std::thread that is still joinable ends the program, so each one is joined
    // here.
    for (auto& b : browsers_) b.join();
  }
};
testing::AuthServer* FlowsTest::server_ = nullptr;

TEST_F(FlowsTest, ConsentCompletesWithTheGrant) {
  SignInFlows flows(open_);
  std::string refresh;
  VL_ASSERT_OK_AND_ASSIGN(
      std::string id,
      flows.Start(provider_, "ana@example.org",
                  [&](const base::Context&, const Grant& g) -> base::Result<std::string> {
                    refresh = g.refreshToken;
                    return std::string("account-1");
                  }));
  auto st = Outcome(flows, id);
  EXPECT_EQ(st.state, SignInFlows::State::Done);
  EXPECT_EQ(st.result, "account-1");
  EXPECT_FALSE(refresh.empty());
  EXPECT_EQ(flows.Poll("unknown"), std::nullopt);
}

TEST_F(FlowsTest, FailuresAreReported) {
  struct Case {
    const char* name;
    std::string decision;
    bool browse;
    bool completionFails;
    // A null sentinel or an empty text means that this check is left out for the case.
    const base::Sentinel* sentinel;
    const char* text;
  } cases[] = {
      {"denied", "deny", true, false, &ErrRefused, ""},
      {"never came back", "", false, false, &base::ErrDeadlineExceeded, ""},
      {"account refused", "allow", true, true, nullptr,
       "app: the mail server rejected these credentials"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    decision_ = c.decision;
    browse_ = c.browse;
    // 500 ms is what ends the "never came back" case, well within the ten seconds Outcome waits.
    // Each case has its own SignInFlows, whose destructor joins the worker before `c` changes.
    SignInFlows flows(open_, NewHttpTokenEndpoint, std::chrono::milliseconds(500));
    VL_ASSERT_OK_AND_ASSIGN(
        std::string id,
        flows.Start(provider_, "",
                    [&](const base::Context&, const Grant&) -> base::Result<std::string> {
                      if (c.completionFails) {
                        return base::Fail(
                            base::Error::New("app: the mail server rejected these credentials"));
                      }
                      return std::string("x");
                    }));
    auto st = Outcome(flows, id);
    EXPECT_EQ(st.state, SignInFlows::State::Failed);
    ASSERT_TRUE(st.error.has_value());
    if (c.sentinel != nullptr) {
      EXPECT_TRUE(st.error->Is(*c.sentinel)) << st.error->Text();
    }
    if (*c.text != 0) {
      EXPECT_EQ(st.error->Text(), c.text);
    }
  }
}

TEST_F(FlowsTest, ANewSignInReplacesThePendingOne) {
  // With no browser nobody answers, so both flows stay pending until they are replaced or
  // canceled.
  browse_ = false;
  SignInFlows flows(open_);
  auto never = [](const base::Context&, const Grant&) -> base::Result<std::string> {
    return std::string("x");
  };
  VL_ASSERT_OK_AND_ASSIGN(std::string first, flows.Start(provider_, "", never));
  EXPECT_EQ(flows.Poll(first)->state, SignInFlows::State::Pending);
  VL_ASSERT_OK_AND_ASSIGN(std::string second, flows.Start(provider_, "", never));
  EXPECT_EQ(flows.Poll(first), std::nullopt);
  EXPECT_EQ(flows.Poll(second)->state, SignInFlows::State::Pending);
  // The first one's listener is gone: its redirect finds nobody.
  ASSERT_EQ(urls_.size(), 2u);
  // Cancel keeps the entry, unlike a replacement by Start, so the failure can still be polled.
  flows.Cancel(second);
  auto st = Outcome(flows, second);
  EXPECT_EQ(st.state, SignInFlows::State::Failed);
  EXPECT_TRUE(st.error->Is(base::ErrCanceled));
}

}  // namespace
}  // namespace vellumark::oauth
