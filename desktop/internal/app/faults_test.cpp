// Runs that meet transient faults finish inside the run: a dropped IMAP connection, a
// server answering 503, a link that drops every few megabytes; a provider's limit stops
// the account's run gracefully and the next run resumes (run through scripts/with-services).
#include <atomic>

#include "desktop/internal/app/app_testing.h"
#include "desktop/internal/app/mailbox_testing.h"
#include "desktop/internal/imapclient/client.h"

namespace vellumark::app {
namespace {

using apptest::Append;
using apptest::Ctx;
using apptest::Login;
using apptest::Mail;
using apptest::NewMailUser;
using base::testing::FailedWith;
using Op = sync::FaultyBackend::Op;

// A session whose FetchSince fails when `fail` says so (given the number of fetches so
// far across every session, from 1).
class FaultyMailbox final : public apptest::ForwardingMailbox {
 public:
  using FailFn = std::function<std::optional<base::Error>(int)>;
  FaultyMailbox(std::unique_ptr<Mailbox> inner, std::atomic<int>* fetches, FailFn fail)
      : ForwardingMailbox(std::move(inner)), fetches_(fetches), fail_(std::move(fail)) {}
  base::Result<imapclient::FetchResult> FetchSince(const base::Context& c, std::string_view m,
                                                   uint32_t v, uint32_t l, int limit,
                                                   int64_t bytes) override {
    // Errors as the session classifies them.
    if (auto err = fail_(++*fetches_)) return base::Fail(imapclient::Classify(*err));
    return inner().FetchSince(c, m, v, l, limit, bytes);
  }

 private:
  std::atomic<int>* fetches_;
  FailFn fail_;
};

class FaultsTest : public apptest::ArchiveFixture {
 protected:
  void FailFetches(FaultyMailbox::FailFn fail) {
    wrap_mailbox_ = [this, fail](std::unique_ptr<Mailbox> mb) -> std::unique_ptr<Mailbox> {
      return std::make_unique<FaultyMailbox>(std::move(mb), &fetches_, fail);
    };
    OpenDevice();
  }
  std::string Fill(int n, size_t pad = 0) {
    auto u = NewMailUser();
    auto s = Login(u);
    EXPECT_NE(s, nullptr);
    for (int i = 0; i < n; ++i) {
      std::string m = Mail(i, base::Sprintf("f%d@example.com", i));
      if (pad > 0) {
        for (size_t done = 0; done < pad; done += 998) m += std::string(996, 'p') + "\r\n";
      }
      EXPECT_TRUE(Append(*s, "INBOX", m).has_value());
    }
    auto acc = app_->ConnectAccount(Ctx(), Address(u), "", u.password);
    EXPECT_TRUE(acc.has_value());
    return acc ? *acc : "";
  }
  std::atomic<int> fetches_{0};
};

// Transient faults of either side, each met once in the middle of a run: the run
// archives everything and reports success; every message is announced exactly once.
TEST_F(FaultsTest, TransientFaultsAreRetriedInsideTheRun) {
  const struct {
    const char* name;
    std::function<void()> arm;
  } kFaults[] = {
      {"IMAP connection dropped mid-fetch",
       [this] {
         FailFetches([](int n) -> std::optional<base::Error> {
           if (n == 2) return base::Error::New("imap: read: connection reset by peer");
           return std::nullopt;
         });
       }},
      {"IMAP server silent",
       [this] {
         FailFetches([](int n) -> std::optional<base::Error> {
           if (n == 3) return base::Error::New("imap: read: no answer for 45 s");
           return std::nullopt;
         });
       }},
      {"archive server 503 on an append",
       [this] {
         faulty_->InjectFaults([](Op op, int n) -> std::optional<base::Error> {
           if (op == Op::AppendLog && n == 3) {
             return base::Error::New("cloudapi: service unavailable (code=, http=503)");
           }
           return std::nullopt;
         });
       }},
      {"archive server restarting: uploads refused for a while",
       [this] {
         faulty_->InjectFaults([](Op op, int n) -> std::optional<base::Error> {
           if (op == Op::UploadObject && n >= 3 && n <= 8) {
             return base::Error::New("connection refused");
           }
           return std::nullopt;
         });
       }},
  };
  for (const auto& f : kFaults) {
    SCOPED_TRACE(f.name);
    batch_limit_ = 4;
    wrap_mailbox_ = nullptr;
    faulty_->InjectFaults(nullptr);
    OpenDevice();
    std::string acc = Fill(10);
    f.arm();
    auto n = app_->SyncAccount(Ctx(), acc);
    ASSERT_TRUE(n.has_value()) << n.error().Text();
    EXPECT_EQ(*n, 10);
    faulty_->InjectFaults(nullptr);
    VL_ASSERT_OK_AND_ASSIGN(int64_t shown, db_->MessageCountForAccount(Ctx(), acc));
    EXPECT_EQ(shown, 10);
  }
  // Ten messages per account, four accounts: each announced once.
  EXPECT_EQ(CountOp("msg_added"), 40);
}

// A link that drops after every 3 MB or so: uploads of ~300 KB messages fail every tenth
// time. Batches of all the mailbox (6 MB each) never got through; smaller batches after
// a failure let one run archive all of it.
TEST_F(FaultsTest, ALinkThatDropsEveryThreeMegabytesStillFinishes) {
  std::string acc = Fill(40, 300 * 1024);
  faulty_->InjectFaults([](Op op, int n) -> std::optional<base::Error> {
    if (op == Op::UploadObject && n % 10 == 0) {
      return base::Error::New("connection reset by peer");
    }
    return std::nullopt;
  });
  auto n = app_->SyncAccount(Ctx(), acc);
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  EXPECT_EQ(*n, 40);
  faulty_->InjectFaults(nullptr);
  EXPECT_EQ(CountOp("msg_added"), 40);
}

// The provider refuses more work after the first batch: the run stops with the reason,
// keeps what it archived and does not retry; the next run archives the rest.
TEST_F(FaultsTest, ProviderLimitPausesTheRunAndTheNextRunResumes) {
  batch_limit_ = 3;
  OpenDevice();
  std::string acc = Fill(8);
  bool limited = true;
  FailFetches([&limited](int n) -> std::optional<base::Error> {
    if (limited && n >= 2) {
      return base::Error::WithDetail(
          imapclient::ServerError{"UID FETCH", "NO", "OVERQUOTA", "Download quota exceeded"},
          "imap: UID FETCH: NO [OVERQUOTA] Download quota exceeded");
    }
    return std::nullopt;
  });
  int before = fetches_;
  auto n = app_->SyncAccount(Ctx(), acc);
  EXPECT_THAT(n, FailedWith(imapclient::ErrProviderLimit));
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(n.error().Text().starts_with("app: paused by the provider: ")) << n.error().Text();
  EXPECT_EQ(fetches_ - before, 2) << "a provider's limit is not retried";
  VL_ASSERT_OK_AND_ASSIGN(int64_t kept, db_->MessageCountForAccount(Ctx(), acc));
  EXPECT_EQ(kept, 3);
  limited = false;
  VL_ASSERT_OK_AND_ASSIGN(int64_t rest, app_->SyncAccount(Ctx(), acc));
  EXPECT_EQ(rest, 5);
  EXPECT_EQ(CountOp("msg_added"), 8);
}

}  // namespace
}  // namespace vellumark::app
