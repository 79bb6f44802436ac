// Objects uploaded many to a request and deleted many to a request, on either store.
#include <string>
#include <vector>

#include <libsoup/soup.h>

#include "base/bytes.h"
#include "base/testing.h"
#include "base/uuid.h"
#include "desktop/internal/cloudapi/client.h"
#include "server/server.h"
#include "server/server_testing.h"

namespace vellumark::server {
namespace {

using namespace servertest;

// Runs against a server that each test starts itself. Most requests go through the cloud client;
// Post bypasses it, so that a test can send bodies the client has no call for and look at the bare
// status.
class BatchTest : public ServerTest {
 protected:
  // Sends `body` as-is to `path` with the session of `c`; the reply's status.
  int Post(Client& c, const std::string& path, const std::string& type, const std::string& body) {
    SoupSession* s = soup_session_new();
    SoupMessage* m = soup_message_new("POST", (srv_->BaseURL() + "/v1" + path).c_str());
    soup_message_headers_replace(soup_message_get_request_headers(m), "Authorization",
                                 ("Bearer " + c.SessionToken()).c_str());
    GBytes* b = g_bytes_new(body.data(), body.size());
    soup_message_set_request_body_from_bytes(m, type.c_str(), b);
    // The message holds its own reference to the bytes, so this one can be dropped before the
    // request is sent.
    g_bytes_unref(b);
    GBytes* reply = soup_session_send_and_read(s, m, nullptr, nullptr);
    int status = static_cast<int>(soup_message_get_status(m));
    // The reply is null when the request fails on the way, and unreferencing null is not allowed.
    // The body is dropped because callers compare only the status.
    if (reply != nullptr) g_bytes_unref(reply);
    g_object_unref(m);
    g_object_unref(s);
    return status;
  }
  int64_t Used(Client& c) {
    auto u = c.GetUsage(ctx_);
    EXPECT_TRUE(u.has_value()) << ErrorText(u);
    // A failed call is recorded as a test failure and gives -1, a value no real usage has, and the
    // test goes on.
    return u ? u->StoredBytes : -1;
  }
  bool Holds(Client& c, const std::string& id, const base::Bytes& want) {
    cloudapi::BufferWriter out;
    return c.GetObject(ctx_, id, out).has_value() && out.data == want;
  }
};

TEST_P(BatchTest, ObjectsOfOneRequestAreEachStoredOnce) {
  ASSERT_NO_FATAL_FAILURE(StartDefault());
  auto c = Registered("batch@example.com");
  int64_t before = Used(*c);
  std::vector<std::pair<std::string, base::Bytes>> objs;
  // The sizes include the empty object and a single byte, the edges of a format that finds each
  // body by its stated length.
  for (size_t n : {0, 1, 4096, 70000}) objs.emplace_back(base::NewUUID(), base::RandomBytes(n));
  std::vector<Client::BatchObject> batch;
  for (const auto& [id, body] : objs) batch.push_back({id, body});
  VL_ASSERT_OK_AND_ASSIGN(auto first, c->UploadObjects(ctx_, batch));
  ASSERT_EQ(first.size(), objs.size());
  for (size_t i = 0; i < objs.size(); ++i) {
    EXPECT_TRUE(first[i].Stored);
    EXPECT_EQ(first[i].Size, static_cast<int64_t>(objs[i].second.size()));
    EXPECT_TRUE(Holds(*c, objs[i].first, objs[i].second)) << i;
  }
  // Sent again, with one new object and one already stored by a single upload: the
  // server keeps the copies it holds and counts every body once.
  std::string single = base::NewUUID(), fresh = base::NewUUID();
  base::Bytes single_body = base::RandomBytes(300), fresh_body = base::RandomBytes(500);
  VL_ASSERT_OK(c->UploadObject(ctx_, single, single_body));
  // This body differs in length from the stored one, 999 bytes against 300, so the Size of 300
  // expected below shows that the reply describes the kept copy and not the one just sent.
  base::Bytes other_copy(999, 1);
  batch.push_back({single, other_copy});
  batch.push_back({fresh, fresh_body});
  VL_ASSERT_OK_AND_ASSIGN(auto again, c->UploadObjects(ctx_, batch));
  ASSERT_EQ(again.size(), batch.size());
  for (size_t i = 0; i < objs.size(); ++i) EXPECT_FALSE(again[i].Stored) << i;
  EXPECT_FALSE(again[objs.size()].Stored);
  EXPECT_EQ(again[objs.size()].Size, 300);
  EXPECT_TRUE(again.back().Stored);
  EXPECT_TRUE(Holds(*c, single, single_body));
  EXPECT_TRUE(Holds(*c, fresh, fresh_body));
  // The first batch adds 0 + 1 + 4096 + 70000 bytes, then come 300 and 500: 74897 in all. Neither
  // the repeated bodies nor the 999 bytes are counted.
  EXPECT_EQ(Used(*c), before + 4096 + 70000 + 1 + 300 + 500);
}

TEST_P(BatchTest, MalformedBatchesAreRefusedWholeAndStoreNothing) {
  ASSERT_NO_FATAL_FAILURE(StartDefault());
  auto c = Registered("malformed@example.com");
  int64_t before = Used(*c);
  std::string many;
  // The <= makes one object more than the limit. Each is well formed, an id, a space, a size and a
  // line end followed by that many bytes, so only their number is wrong.
  for (size_t i = 0; i <= proto::kMaxBatchObjects; ++i) many += "o" + std::to_string(i) + " 1\nx";
  struct Case {
    const char* name;
    // Most bodies begin with a complete object, "good" with the single byte "x", and the fault
    // comes after it. A server that stored objects as it read them would fail the usage check and
    // the lookup of "good" at the end.
    std::string body;
  } cases[] = {
      {"a valid object, then a header without a line end", "good 1\nxbad 1"},
      {"a size beyond the body", "good 1\nxbad 10\nxyz"},
      {"an id with a slash", "good 1\nxa/b 1\nx"},
      {"a size with a letter", "good 1\nxbad 1x\nx"},
      {"a negative size", "good 1\nxbad -1\nx"},
      {"no size", "good 1\nxbad\nx"},
      {"too many objects", many},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(Post(*c, "/archive/objects", "application/octet-stream", tc.body), 400) << tc.name;
  }
  EXPECT_EQ(Used(*c), before);
  cloudapi::BufferWriter out;
  EXPECT_EQ(ErrorCode(c->GetObject(ctx_, "good", out).error()), "not_found");
}

TEST_P(BatchTest, ABatchBeyondTheQuotaIsRefused) {
  Options o;
  o.LogRequests = false;
  o.QuotaBytes = 5000;
  ASSERT_NO_FATAL_FAILURE(Start(std::move(o)));
  auto c = Registered("batchquota@example.com");
  base::Bytes body(2000, 7);
  std::vector<std::string> ids = {base::NewUUID(), base::NewUUID(), base::NewUUID()};
  std::vector<Client::BatchObject> batch;
  // Three bodies of 2000 bytes make 6000, over the quota of 5000, though each one alone would fit.
  // The last check bounds only the usage, so it leaves open whether some of them were stored.
  for (const auto& id : ids) batch.push_back({id, body});
  auto r = c->UploadObjects(ctx_, batch);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(ErrorCode(r.error()), "quota_exceeded");
  EXPECT_LE(Used(*c), 5000);
}

TEST_P(BatchTest, DeletionsInOneRequest) {
  ASSERT_NO_FATAL_FAILURE(StartDefault());
  auto c = Registered("deletions@example.com");
  int64_t before = Used(*c);
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    ids.push_back(base::NewUUID());
    // Sizes run from 100 to 104, so the bytes left tell which objects remain: 101 + 103 belong to
    // ids[1] and ids[3], the odd indexes the loop below expects to find.
    VL_ASSERT_OK(c->UploadObject(ctx_, ids.back(), base::Bytes(100 + i, 1)));
  }
  // The last id was never uploaded; it must not make the request fail either.
  std::vector<std::string> gone = {ids[0], ids[2], ids[4], base::NewUUID()};
  VL_ASSERT_OK(c->DeleteObjects(ctx_, gone));
  VL_ASSERT_OK(c->DeleteObjects(ctx_, gone));  // already gone: no error
  for (int i = 0; i < 5; ++i) {
    cloudapi::BufferWriter out;
    auto st = c->GetObject(ctx_, ids[i], out);
    EXPECT_EQ(st.has_value(), i % 2 == 1) << i;
  }
  EXPECT_EQ(Used(*c), before + 101 + 103);
  // Files are a kind of their own; an unknown kind or a bad id is refused.
  VL_ASSERT_OK(c->DeleteFiles(ctx_, std::vector<std::string>{ids[1]}));
  EXPECT_TRUE(Holds(*c, ids[1], base::Bytes(101, 1)));
  EXPECT_EQ(Post(*c, "/archive/deletions", "application/json", R"({"kind":"blob","ids":[]})"), 400);
  EXPECT_EQ(
      Post(*c, "/archive/deletions", "application/json", R"({"kind":"object","ids":["a/b"]})"),
      400);
}

// Runs each test above once per store, so both must give the same replies and the same byte
// counts.
INSTANTIATE_TEST_SUITE_P(server, BatchTest,
                         ::testing::Values(StoreKind::kSQLite, StoreKind::kPostgres), StoreName);

}  // namespace
}  // namespace vellumark::server
