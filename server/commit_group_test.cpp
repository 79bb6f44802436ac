#include "server/commit_group.h"

#include <atomic>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "base/format.h"
#include "server/server_testing.h"

namespace vellumark::server {
namespace {

using servertest::TempDir;

class CommitGroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = OpenStore({.URL = "", .DataDir = dir_.path()});
    ASSERT_TRUE(opened.has_value()) << base::testing::ErrorText(opened);
    store_ = std::move(*opened);
    Account a;
    a.ArchiveID = "arch";
    a.Username = "user@example.com";
    a.Salt = "c2FsdA==";
    a.AuthSalt = base::Bytes(16, 1);
    a.AuthHash = base::Bytes(32, 2);
    VL_ASSERT_OK(store_->CreateAccount(a, {}, base::Bytes(32, 3), 4102444800));
  }

  // A synced temporary body of `size` bytes, as an upload leaves it.
  std::string Body(int64_t size) {
    std::string path = store_->TempPath();
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    EXPECT_GE(fd, 0);
    std::string data(static_cast<size_t>(size), 'x');
    EXPECT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(fd);
    return path;
  }

  TempDir dir_;
  std::unique_ptr<Store> store_;
};

// Many uploads at once, some of the same object: each object is stored once, every
// caller learns whether its copy was the stored one, and the usage counts each once.
TEST_F(CommitGroupTest, ConcurrentUploadsEachGetTheirOwnResult) {
  CommitGroup group(store_.get());
  constexpr int kThreads = 12, kEach = 25, kIDs = 200;
  std::atomic<int> stored{0}, present{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < kEach; ++k) {
        int n = (t * kEach + k) % kIDs;  // 300 uploads of 200 objects
        auto r = group.Commit("arch", BlobKind::kObject, base::Sprintf("obj-%d", n), Body(n + 1),
                              n + 1, 0);
        if (!r) {
          ++failed;
        } else if (r->Stored) {
          ++stored;
        } else {
          EXPECT_EQ(r->Size, n + 1);
          ++present;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(stored, kIDs);
  EXPECT_EQ(present, kThreads * kEach - kIDs);
  int64_t want = 0;
  for (int n = 0; n < kIDs; ++n) {
    want += n + 1;
    VL_ASSERT_OK_AND_ASSIGN(auto body,
                            store_->Body("arch", BlobKind::kObject, base::Sprintf("obj-%d", n)));
    ASSERT_TRUE(body.has_value()) << n;
    EXPECT_EQ(body->Size, n + 1);
    EXPECT_EQ(access(body->Path.c_str(), R_OK), 0);
  }
  VL_ASSERT_OK_AND_ASSIGN(int64_t used, store_->StoredBytes("arch"));
  EXPECT_EQ(used, want);
}

// The quota holds inside one group: bodies past it are refused one by one, the others
// stored, and no temporary file is left behind.
TEST_F(CommitGroupTest, QuotaCountsTheBodiesBeforeInTheSameGroup) {
  std::vector<Store::BlobCommit> items;
  for (int n = 0; n < 5; ++n) {
    items.push_back({"arch", BlobKind::kObject, base::Sprintf("q-%d", n), Body(10), 10, 35});
  }
  items.push_back({"arch", BlobKind::kObject, "q-0", Body(10), 10, 35});  // already in by then
  VL_ASSERT_OK(store_->CommitBlobs(items));
  std::vector<std::string> got;
  for (auto& it : items) {
    if (!it.Result) {
      EXPECT_TRUE(base::Is(it.Result, ErrQuota)) << base::testing::ErrorText(it.Result);
      got.push_back("quota");
    } else {
      got.push_back(it.Result->Stored ? "stored" : "present");
    }
    EXPECT_NE(access(it.TempPath.c_str(), F_OK), 0) << it.TempPath;
  }
  EXPECT_EQ(got,
            (std::vector<std::string>{"stored", "stored", "stored", "quota", "quota", "present"}));
  VL_ASSERT_OK_AND_ASSIGN(int64_t used, store_->StoredBytes("arch"));
  EXPECT_EQ(used, 30);
  VL_ASSERT_OK_AND_ASSIGN(auto gone, store_->Body("arch", BlobKind::kObject, "q-3"));
  EXPECT_FALSE(gone.has_value());
}

}  // namespace
}  // namespace vellumark::server
