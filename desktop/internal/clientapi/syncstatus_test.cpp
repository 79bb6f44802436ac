// A failed archiving run is reported in /status (what, when, the next attempt) and
// tried again by itself after a short wait; a provider's limit waits for the periodic
// run instead (run through scripts/with-services).
#include <chrono>
#include <thread>

#include "base/testing.h"
#include "desktop/internal/app/app_testing.h"
#include "desktop/internal/clientapi/live_testing.h"
#include "desktop/internal/imapclient/session.h"

namespace vellumark::clientapi {
namespace {

using namespace std::chrono_literals;

class SyncRetry : public livetest::LiveRoutes {
 protected:
  SyncRetry() { retry_delays_ = {300ms, 300ms, 300ms}; }

  // Polls /status until `done` holds for its "sync" object (at most 30 s).
  base::Json WaitSync(const std::function<bool(const base::Json&)>& done) {
    base::Json sync;
    for (int i = 0; i < 600; ++i) {
      sync = Post("/status")["sync"];
      if (done(sync)) return sync;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "status never reached the state: " << sync.dump();
    return sync;
  }
  std::string Account(int messages) {
    auto u = app::apptest::NewMailUser();
    auto s = app::apptest::Login(u);
    EXPECT_NE(s, nullptr);
    for (int i = 0; i < messages; ++i) {
      EXPECT_TRUE(
          app::apptest::Append(*s, "INBOX", app::apptest::Mail(i, base::Sprintf("r%d@x", i)))
              .has_value());
    }
    return Connect(u);
  }
  static int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
};

// The mail server is unreachable for the first two runs (the connection check of
// /connectAccount is the first connection): /status shows the failure and a next attempt
// within seconds, and the run that follows by itself archives everything and clears it.
TEST_F(SyncRetry, AFailedRunIsReportedAndResumedByItself) {
  imap_fault_ = [](int n) -> std::optional<base::Error> {
    if (n == 2 || n == 3) return base::Error::New("connect to imap.example.test:993: refused");
    return std::nullopt;
  };
  Onboard();
  int64_t start = NowMs();
  ASSERT_FALSE(Account(3).empty());
  base::Json failed = WaitSync([](const base::Json& s) { return s.contains("lastError"); });
  EXPECT_THAT(failed["lastError"].get<std::string>(), ::testing::HasSubstr("refused"));
  EXPECT_EQ(failed["lastErrorKind"], "error");
  EXPECT_GE(failed["lastErrorAt"].get<int64_t>(), start);
  EXPECT_GT(failed["nextAttemptAt"].get<int64_t>(), failed["lastErrorAt"].get<int64_t>());
  EXPECT_LT(failed["nextAttemptAt"].get<int64_t>() - failed["lastErrorAt"].get<int64_t>(), 5000);

  base::Json ok = WaitSync([](const base::Json& s) {
    return !s.contains("lastError") && s["saved"] == 3 && !s["active"].get<bool>();
  });
  EXPECT_GE(imap_connects_, 4);
  // The next attempt is now the periodic run's.
  EXPECT_GT(ok["nextAttemptAt"].get<int64_t>(), NowMs() + 10 * 60 * 1000);
  EXPECT_GE(ok["lastRunAt"].get<int64_t>(), failed["lastErrorAt"].get<int64_t>());
}

// A provider that refuses more work: the reason is shown as a pause, and the run is not
// hammered again: the next attempt is the periodic run's.
TEST_F(SyncRetry, AProvidersLimitWaitsForThePeriodicRun) {
  imap_fault_ = [](int n) -> std::optional<base::Error> {
    if (n >= 2) {
      return imapclient::Classify(base::Error::WithDetail(
          imapclient::ServerError{"LOGIN", "NO", "UNAVAILABLE", "Too many connections"},
          "imap: LOGIN: NO [UNAVAILABLE] Too many connections"));
    }
    return std::nullopt;
  };
  Onboard();
  ASSERT_FALSE(Account(1).empty());
  // The scheduled run's pause carries the next attempt (a pause met by the connecting
  // run itself may be reported first, without one).
  base::Json paused = WaitSync([](const base::Json& s) {
    return s.value("lastErrorKind", "") == "paused" && s.contains("nextAttemptAt");
  });
  EXPECT_THAT(paused["lastError"].get<std::string>(),
              ::testing::HasSubstr("paused by the provider"));
  EXPECT_GT(paused["nextAttemptAt"].get<int64_t>(), NowMs() + 10 * 60 * 1000);
  int connects = imap_connects_;
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(imap_connects_, connects) << "a paused account is not tried again at once";
}

}  // namespace
}  // namespace vellumark::clientapi
