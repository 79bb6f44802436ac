// Two server processes on one PostgreSQL database and one body folder: both serve the
// same archives, racing appends through both get one winner per sequence, each one's
// event stream and device-link sockets hear what reaches the other, login rate limits
// are shared, and a kill -9 of one loses nothing either acknowledged. Skipped without
// VL_TEST_PG.
#include <atomic>
#include <barrier>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/testing.h"
#include "server/server_testing.h"

namespace vellumark::server {
namespace {

using namespace servertest;

class ClusterTest : public ::testing::TestWithParam<StoreKind> {
 protected:
  void SetUp() override {
    VL_SKIP_WITHOUT_CLUSTER(StoreKind::kPostgres);
    for (auto* srv : {&a_, &b_}) {
      Options o;
      o.LogRequests = false;
      o.Listen = "127.0.0.1:0";
      UseStore(StoreKind::kPostgres, dir_.path(), &db_, &o);
      ASSERT_FALSE(o.Store.empty());
      auto s = Server::Start(std::move(o));
      ASSERT_TRUE(s.has_value()) << s.error().Text();
      *srv = std::move(*s);
    }
  }
  // A client of `srv` sharing `owner`'s session.
  std::unique_ptr<Client> Session(Server& srv, const Client& owner) {
    auto c = NewClient(srv.BaseURL());
    c->SetSessionToken(owner.SessionToken());
    return c;
  }

  TempDir dir_;
  std::unique_ptr<TestDatabase> db_;
  std::unique_ptr<Server> a_, b_;
  base::Context ctx_ = base::Context::Background();
};

TEST_P(ClusterTest, BothInstancesServeOneArchive) {
  auto on_a = NewClient(a_->BaseURL());
  VL_ASSERT_OK(on_a->Register(ctx_, Registration("both@example.com")));
  // A name taken on one is taken on the other.
  auto again = NewClient(b_->BaseURL());
  EXPECT_EQ(ErrorCode(again->Register(ctx_, Registration("both@example.com")).error()),
            "user_exists");
  auto on_b = NewClient(b_->BaseURL());
  VL_ASSERT_OK(on_b->Login(ctx_, "both@example.com", B64("secret-0123456789")));

  base::Bytes body = base::RandomBytes(100000);
  VL_ASSERT_OK(on_a->UploadObject(ctx_, "obj1", body));
  cloudapi::BufferWriter out;
  VL_ASSERT_OK(on_b->GetObject(ctx_, "obj1", out));
  EXPECT_EQ(out.data, body);
  VL_ASSERT_OK_AND_ASSIGN(auto usage, on_b->GetUsage(ctx_));
  EXPECT_EQ(usage.StoredBytes, 100000);
  VL_ASSERT_OK(on_b->DeleteObject(ctx_, "obj1"));
  EXPECT_FALSE(on_a->GetObject(ctx_, "obj1", out).has_value());

  // Both hold the same secret: an unknown name gets the same stand-in salt from each,
  // and a session made on one works on the other.
  VL_ASSERT_OK_AND_ASSIGN(auto salt_a, on_a->FetchSalt(ctx_, "ghost@example.com"));
  VL_ASSERT_OK_AND_ASSIGN(auto salt_b, on_b->FetchSalt(ctx_, "ghost@example.com"));
  EXPECT_EQ(salt_a.Salt, salt_b.Salt);
  VL_EXPECT_OK(Session(*b_, *on_a)->GetWraps(ctx_));
}

TEST_P(ClusterTest, RacingAppendsThroughTwoInstancesHaveOneWinnerPerSequence) {
  auto owner = NewClient(a_->BaseURL());
  VL_ASSERT_OK(owner->Register(ctx_, Registration("race@example.com")));
  auto via_a = Session(*a_, *owner);
  auto via_b = Session(*b_, *owner);
  constexpr int kRounds = 40;
  std::barrier sync(2);
  std::atomic<int> wins{0}, mismatches{0}, other{0};
  std::mutex mu;
  std::map<uint64_t, std::string> acked;
  auto run = [&](Client* c) {
    for (int round = 0; round < kRounds; ++round) {
      sync.arrive_and_wait();
      auto rec = Record();
      auto r = c->AppendLog(ctx_, {rec}, static_cast<uint64_t>(round));
      if (r.has_value() && *r == std::vector<uint64_t>{static_cast<uint64_t>(round) + 1}) {
        ++wins;
        std::lock_guard lock(mu);
        EXPECT_TRUE(acked.emplace((*r)[0], rec.RecordUUID).second);
      } else if (!r.has_value() && ErrorCode(r.error()) == "seq_mismatch") {
        ++mismatches;
      } else {
        ++other;
      }
      sync.arrive_and_wait();
    }
  };
  std::thread t1(run, via_a.get()), t2(run, via_b.get());
  t1.join();
  t2.join();
  EXPECT_EQ(wins, kRounds);
  EXPECT_EQ(mismatches, kRounds);
  EXPECT_EQ(other, 0);

  // Four appenders through both at once, each catching up after a lost race, get
  // contiguous, distinct sequences for their two-record batches.
  std::vector<std::thread> threads;
  for (Client* c : {via_a.get(), via_b.get(), via_a.get(), via_b.get()}) {
    threads.emplace_back([&, c] {
      uint64_t head = kRounds;
      for (int done = 0; done < 10;) {
        auto recs = std::vector<proto::RecordEnvelope>{Record(), Record()};
        auto r = c->AppendLog(ctx_, recs, head);
        if (!r.has_value()) {
          ASSERT_EQ(ErrorCode(r.error()), "seq_mismatch") << r.error().Text();
          auto page = c->PullLog(ctx_, head);
          ASSERT_TRUE(page.has_value()) << ErrorText(page);
          head = page->HighWater;
          continue;
        }
        ASSERT_EQ(*r, (std::vector<uint64_t>{head + 1, head + 2}));
        std::lock_guard lock(mu);
        for (size_t k = 0; k < 2; ++k) {
          EXPECT_TRUE(acked.emplace((*r)[k], recs[k].RecordUUID).second);
        }
        head = (*r)[1];
        ++done;
      }
    });
  }
  for (auto& t : threads) t.join();
  uint64_t since = 0;
  for (;;) {
    VL_ASSERT_OK_AND_ASSIGN(auto page, via_b->PullLog(ctx_, since));
    if (page.Records.empty()) break;
    for (const auto& r : page.Records) {
      ASSERT_EQ(r.Seq, since + 1);
      EXPECT_EQ(acked[r.Seq], r.RecordUUID);
      since = r.Seq;
    }
  }
  EXPECT_EQ(since, acked.size());
  EXPECT_EQ(since, uint64_t{kRounds + 4 * 10 * 2});
}

TEST_P(ClusterTest, EventStreamOfOneInstanceAnnouncesAppendsThroughTheOther) {
  auto owner = NewClient(a_->BaseURL());
  VL_ASSERT_OK(owner->Register(ctx_, Registration("events@example.com")));
  auto listener_client = Session(*b_, *owner);
  std::mutex mu;
  std::condition_variable cv;
  std::set<uint64_t> seen;
  base::Context sub = ctx_.WithCancel();
  std::thread listener([&] {
    (void)listener_client->SubscribeEvents(sub, [&](const proto::EventEnvelope& ev) {
      std::lock_guard lock(mu);
      EXPECT_EQ(ev.Event, proto::kEventLogAppended);
      seen.insert(ev.Seq);
      cv.notify_all();
    });
  });
  // Appends through A until B's stream is surely live and has announced one.
  uint64_t head = 0;
  bool heard = false;
  for (int i = 0; i < 100 && !heard; ++i) {
    VL_ASSERT_OK_AND_ASSIGN(auto seqs, owner->AppendLog(ctx_, {Record()}, head));
    head = seqs.back();
    std::unique_lock lock(mu);
    heard = cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return seen.count(head); });
  }
  EXPECT_TRUE(heard);
  // Once live, every append through A is announced on B.
  for (int i = 0; i < 5; ++i) {
    VL_ASSERT_OK_AND_ASSIGN(auto seqs, owner->AppendLog(ctx_, {Record(), Record()}, head));
    head = seqs.back();
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return seen.count(head); }))
        << "seq " << head;
  }
  sub.Cancel();
  listener.join();
}

TEST_P(ClusterTest, DeviceLinkRelaysBetweenDevicesOnDifferentInstances) {
  auto first = NewClient(a_->BaseURL());
  VL_ASSERT_OK(first->Register(ctx_, Registration("link@example.com")));
  auto second = NewClient(b_->BaseURL());
  VL_ASSERT_OK(second->Login(ctx_, "link@example.com", B64("secret-0123456789")));
  auto stranger = NewClient(b_->BaseURL());
  VL_ASSERT_OK(stranger->Register(ctx_, Registration("other@example.com")));

  VL_ASSERT_OK_AND_ASSIGN(auto a, first->DeviceLinkWS(ctx_));
  VL_ASSERT_OK_AND_ASSIGN(auto b, second->DeviceLinkWS(ctx_));
  VL_ASSERT_OK_AND_ASSIGN(auto m, stranger->DeviceLinkWS(ctx_));

  // The sender repeats its request (as a joining device does) until the other side is
  // surely registered with its server.
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    while (!stop) {
      (void)a->WriteText(ctx_, R"({"type":"join_request","request_id":"r1"})");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  auto got = b->Read(ctx_.WithTimeout(std::chrono::seconds(30)));
  stop = true;
  sender.join();
  VL_ASSERT_OK(got);
  EXPECT_TRUE(got->Text);
  EXPECT_EQ(got->Data, R"({"type":"join_request","request_id":"r1"})");

  // Back the other way, with a message too large for one database notice.
  std::string big = R"({"type":"join_decision","pad":")" + std::string(20000, 'x') + "\"}";
  VL_ASSERT_OK(b->WriteText(ctx_, big));
  for (;;) {
    auto reply = a->Read(ctx_.WithTimeout(std::chrono::seconds(30)));
    VL_ASSERT_OK(reply);
    if (reply->Data.find("join_decision") != std::string::npos) {
      EXPECT_EQ(reply->Data, big);
      break;
    }
  }
  // Another archive hears nothing.
  auto quiet = m->Read(ctx_.WithTimeout(std::chrono::milliseconds(300)));
  EXPECT_THAT(quiet, base::testing::FailedWith(base::ErrDeadlineExceeded));
  a->Close();
  b->Close();
  m->Close();
}

TEST_P(ClusterTest, RateLimitsHoldAcrossInstances) {
  auto on_a = NewClient(a_->BaseURL());
  auto on_b = NewClient(b_->BaseURL());
  VL_ASSERT_OK(on_a->Register(ctx_, Registration("limit@example.com")));
  // The burst of 10 salt requests is shared: five through each, then neither answers.
  for (int i = 0; i < 5; ++i) {
    VL_ASSERT_OK(on_a->FetchSalt(ctx_, "limit@example.com"));
    VL_ASSERT_OK(on_b->FetchSalt(ctx_, "limit@example.com"));
  }
  for (Client* c : {on_a.get(), on_b.get()}) {
    auto limited = c->FetchSalt(ctx_, "limit@example.com");
    ASSERT_FALSE(limited.has_value());
    EXPECT_EQ(ErrorCode(limited.error()), "rate_limited");
  }
  // Another name is not held back.
  VL_EXPECT_OK(on_b->FetchSalt(ctx_, "someone-else@example.com"));
}

// The real executables: two processes share the store, appends and uploads go through
// both, one is killed with SIGKILL; the other still has everything either acknowledged.
using ClusterCrash = ::testing::TestWithParam<StoreKind>;

TEST_P(ClusterCrash, Kill9OfOneInstanceLosesNothingAcknowledged) {
  VL_SKIP_WITHOUT_CLUSTER(StoreKind::kPostgres);
  TempDir dir;
  std::unique_ptr<TestDatabase> db;
  Options o;
  UseStore(StoreKind::kPostgres, dir.path(), &db, &o);
  ASSERT_FALSE(o.Store.empty());
  const std::vector<std::string> args = {"--store", o.Store, "--blobs", o.BlobsDir};
  ServerProcess victim(args), survivor(args);
  ASSERT_FALSE(victim.url().empty());
  ASSERT_FALSE(survivor.url().empty());
  base::Context ctx = base::Context::Background();
  auto owner = NewClient(survivor.url());
  VL_ASSERT_OK(owner->Register(ctx, Registration("crash@example.com")));
  const std::string token = owner->SessionToken();

  std::mutex mu;
  std::map<uint64_t, std::string> acked_records;
  std::map<std::string, base::Bytes> acked_objects;
  std::atomic<bool> stop{false};
  std::atomic<int> victim_writes{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    const std::string url = t % 2 == 0 ? victim.url() : survivor.url();
    writers.emplace_back([&, url, t] {
      auto c = NewClient(url);
      c->SetSessionToken(token);
      uint64_t head = 0;
      while (!stop) {
        auto rec = Record();
        auto r = c->AppendLog(ctx, {rec}, head);
        if (r.has_value()) {
          std::lock_guard lock(mu);
          acked_records[(*r)[0]] = rec.RecordUUID;
          head = (*r)[0];
          if (t % 2 == 0) ++victim_writes;
        } else if (ErrorCode(r.error()) == "seq_mismatch") {
          auto page = c->PullLog(ctx, head);
          if (!page) return;
          head = page->HighWater;
        } else {
          return;  // the server is gone
        }
      }
    });
  }
  writers.emplace_back([&] {
    auto c = NewClient(victim.url());
    c->SetSessionToken(token);
    while (!stop) {
      std::string id = base::NewUUID();
      base::Bytes body = base::RandomBytes(64 * 1024);
      if (!c->UploadObject(ctx, id, body).has_value()) return;
      std::lock_guard lock(mu);
      acked_objects[id] = std::move(body);
      ++victim_writes;
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (victim_writes < 60 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(victim_writes, 60) << "the victim stopped acknowledging before the kill";
  victim.Kill();
  // The survivor goes on serving while the victim's writers give up.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  stop = true;
  for (auto& w : writers) w.join();
  ASSERT_FALSE(acked_records.empty());
  ASSERT_FALSE(acked_objects.empty());

  auto c = NewClient(survivor.url());
  c->SetSessionToken(token);
  uint64_t since = 0;
  std::map<uint64_t, std::string> stored;
  for (;;) {
    VL_ASSERT_OK_AND_ASSIGN(auto page, c->PullLog(ctx, since));
    if (page.Records.empty()) break;
    for (const auto& r : page.Records) {
      ASSERT_EQ(r.Seq, since + 1) << "gap in the log";
      stored[r.Seq] = r.RecordUUID;
      since = r.Seq;
    }
  }
  for (const auto& [seq, uuid] : acked_records) {
    ASSERT_TRUE(stored.count(seq)) << "acknowledged seq " << seq << " lost";
    EXPECT_EQ(stored[seq], uuid);
  }
  for (const auto& [id, body] : acked_objects) {
    cloudapi::BufferWriter out;
    VL_ASSERT_OK(c->GetObject(ctx, id, out));
    EXPECT_EQ(out.data, body) << id;
  }
  VL_ASSERT_OK_AND_ASSIGN(auto seqs, c->AppendLog(ctx, {Record()}, since));
  EXPECT_EQ(seqs, std::vector<uint64_t>{since + 1});
}

// Only the PostgreSQL store is shared by several processes.
INSTANTIATE_TEST_SUITE_P(server, ClusterTest, ::testing::Values(StoreKind::kPostgres), StoreName);
INSTANTIATE_TEST_SUITE_P(server, ClusterCrash, ::testing::Values(StoreKind::kPostgres), StoreName);

}  // namespace
}  // namespace vellumark::server
