// The store seam below the HTTP layer: what two PostgreSQL stores on one database (two
// server processes) must agree on, where a single process could not tell.
#include "server/store.h"

#include <atomic>
#include <barrier>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "base/testing.h"
#include "server/server_testing.h"

namespace vellumark::server {
namespace {

using namespace servertest;

// Runs each test against two stores opened on one database and one bodies folder, standing in for
// two server processes: what `one_` commits, `two_` can learn only through what they share. Both
// work on the single archive registered in `SetUp`.
class SharedStoreTest : public ::testing::TestWithParam<StoreKind> {
 protected:
  void SetUp() override {
    VL_SKIP_WITHOUT_CLUSTER(GetParam());
    Options o;
    UseStore(GetParam(), dir_.path(), &db_, &o);
    ASSERT_FALSE(o.Store.empty());
    for (auto* s : {&one_, &two_}) {
      // The data folder stays empty because a PostgreSQL store keeps its bodies under `BlobsDir`.
      // Each store gets at most 2 connections.
      auto st = OpenStore({o.Store, "", o.BlobsDir, 2});
      ASSERT_TRUE(st.has_value()) << st.error().Text();
      *s = std::move(*st);
    }
    account_.ArchiveID = base::NewUUID();
    account_.Username = "shared@example.com";
    account_.Salt = "c2FsdA==";
    account_.AuthSalt = base::Bytes(16, 1);
    account_.AuthHash = base::Bytes(32, 2);
    account_.PhraseSalt = base::Bytes(16, 3);
    account_.PhraseHash = base::Bytes(32, 4);
    // Registered through `one_` only; `two_` finds the account in the database. The expiry, 2^40
    // seconds, is far enough ahead never to matter.
    VL_ASSERT_OK(one_->CreateAccount(account_, {{"password", "cHc="}}, base::Bytes(32, 9),
                                     int64_t{1} << 40));
  }
  // A synced temporary body of `text` for `store`.
  std::string TempBody(Store& store, const std::string& text) {
    std::string path = store.TempPath();
    // The stream is a temporary, destroyed at the end of this statement, so the text is flushed
    // and the file closed before the path is handed on.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // Members are destroyed in reverse order: the stores go first, then the database, then the
  // folder they were set up on.
  TempDir dir_;
  std::unique_ptr<TestDatabase> db_;
  std::unique_ptr<Store> one_, two_;
  Account account_;
};

TEST_P(SharedStoreTest, ARecoveryTokenIsConsumedOnceWhicheverProcessIsAsked) {
  Account creds = account_;
  creds.Salt = "bmV3";
  auto yes = [](base::ByteView, base::ByteView) { return true; };
  for (int round = 0; round < 10; ++round) {
    base::Bytes token = base::RandomBytes(32);
    VL_ASSERT_OK(one_->CreateRecoveryToken(account_.ArchiveID, token, int64_t{1} << 40));
    // Holds both threads until each is running, so that the two resets overlap instead of
    // following one another.
    std::barrier sync(2);
    std::atomic<int> ok{0}, bad_token{0};
    auto reset = [&](Store* s) {
      sync.arrive_and_wait();
      auto st = s->ResetCredentials(token, 0, creds, {"password", "bmV3"}, yes);
      if (st) {
        ++ok;
      } else if (base::Is(st, ErrBadToken)) {
        // Any other error raises neither counter, so the checks below fail on it too.
        ++bad_token;
      }
    };
    std::thread a(reset, one_.get()), b(reset, two_.get());
    a.join();
    b.join();
    EXPECT_EQ(ok, 1) << "round " << round;
    EXPECT_EQ(bad_token, 1) << "round " << round;
  }
}

// A deletion through one process and a new upload of the same id through the other
// leave the new body readable, however they interleave.
TEST_P(SharedStoreTest, ADeletionCannotRemoveABodyStoredAgainElsewhere) {
  for (int round = 0; round < 20; ++round) {
    std::string body = "body " + std::to_string(round);
    std::string first = TempBody(*one_, "old");
    VL_ASSERT_OK(one_->CommitBlob(account_.ArchiveID, BlobKind::kObject, "same", first, 3, 0));
    std::string second = TempBody(*two_, body);
    std::barrier sync(2);
    std::thread deleter([&] {
      sync.arrive_and_wait();
      VL_EXPECT_OK(one_->DeleteBlob(account_.ArchiveID, BlobKind::kObject, "same"));
    });
    sync.arrive_and_wait();
    // Retried until the deletion has gone through, so the upload lands after it.
    for (;;) {
      // While "old" still holds the id, the commit succeeds with `Stored` false and uses up the
      // temporary file, so each retry needs a new one.
      auto r = two_->CommitBlob(account_.ArchiveID, BlobKind::kObject, "same", second,
                                static_cast<int64_t>(body.size()), 0);
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      if (r->Stored) break;
      second = TempBody(*two_, body);
    }
    // The upload can win as soon as the old row is gone, with `DeleteBlob` still running. Joining
    // first means that the body is read after everything the deletion does.
    deleter.join();
    VL_ASSERT_OK_AND_ASSIGN(auto stored, one_->Body(account_.ArchiveID, BlobKind::kObject, "same"));
    ASSERT_TRUE(stored.has_value());
    std::ifstream in(stored->Path, std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, body) << "round " << round;
    // Frees the id for the next round, whose first commit would otherwise find it taken. Usage
    // must then be 0: neither the 3 bytes of "old" nor those of the new body stay counted.
    VL_ASSERT_OK(two_->DeleteBlob(account_.ArchiveID, BlobKind::kObject, "same"));
    VL_ASSERT_OK_AND_ASSIGN(int64_t used, two_->StoredBytes(account_.ArchiveID));
    EXPECT_EQ(used, 0);
  }
}

TEST_P(SharedStoreTest, NoticesReachTheOtherProcessOnly) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Notice> got_one, got_two;
  one_->OnNotice([&](const Notice& n) {
    std::lock_guard lock(mu);
    got_one.push_back(n);
    cv.notify_all();
  });
  two_->OnNotice([&](const Notice& n) {
    std::lock_guard lock(mu);
    got_two.push_back(n);
    cv.notify_all();
  });
  // The listener may not have subscribed yet: repeat until one arrives.
  std::string big(10000, 'z');
  // At most 100 tries of 100 ms, about 10 seconds. Several copies may arrive, so the checks below
  // look only at the first and the last two notices.
  for (int i = 0; i < 100; ++i) {
    VL_ASSERT_OK(one_->Announce({"relay", account_.ArchiveID, "line one\nline two"}));
    std::unique_lock lock(mu);
    if (cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return !got_two.empty(); })) break;
  }
  // Longer than the payload of just under 8000 bytes that a PostgreSQL NOTIFY takes by default,
  // yet it must arrive whole.
  VL_ASSERT_OK(one_->Announce({"relay", account_.ArchiveID, big}));
  VL_ASSERT_OK_AND_ASSIGN(auto seqs,
                          one_->AppendLog(account_.ArchiveID, {base::Json::object()}, false, 0, 0));
  std::unique_lock lock(mu);
  // The append announces itself and comes last, so its "log" notice also marks the end: after two
  // tries `got_two` holds relay, relay, big, log, and `size() - 2` is the big one.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10),
                          [&] { return !got_two.empty() && got_two.back().Topic == "log"; }));
  EXPECT_EQ(got_two.front().Topic, "relay");
  EXPECT_EQ(got_two.front().Archive, account_.ArchiveID);
  EXPECT_EQ(got_two.front().Data, "line one\nline two");
  EXPECT_EQ(got_two[got_two.size() - 2].Data, big);
  EXPECT_EQ(got_two.back().Data, std::to_string(seqs.back()));
  EXPECT_TRUE(got_one.empty()) << "a process hears its own notice";
  // The handlers take `mu`, so it is released before they are replaced. They refer to locals of
  // this test, while the stores live on in the fixture.
  lock.unlock();
  one_->OnNotice(nullptr);
  two_->OnNotice(nullptr);
}

// PostgreSQL only, since a SQLite store expects to be the only process on its data.
INSTANTIATE_TEST_SUITE_P(server, SharedStoreTest, ::testing::Values(StoreKind::kPostgres),
                         StoreName);

}  // namespace
}  // namespace vellumark::server
