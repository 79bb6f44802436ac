// Retry, error and parsing edge cases of the client against a small loopback server
// that answers each request with the next scripted reply and records what it received.
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <libsoup/soup.h>

#include "base/format.h"
#include "base/testing.h"
#include "desktop/internal/cloudapi/client.h"

namespace vellumark::cloudapi {
namespace {

using base::testing::ErrorText;
using std::chrono::milliseconds;

// One planned answer. Tests fill it by position as status, body, headers, so the order of the
// fields matters to those initialisers.
struct Scripted {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool hang = false;  // never answer
};

// A copy of one request, taken on the server's thread. A header that was not sent leaves its
// string empty, so absent and empty look the same to a test.
struct Received {
  std::string method;
  std::string target;  // path and query
  std::string authorization;
  std::string content_type;
  std::string body;
  uint16_t peer_port = 0;  // the client's end of the connection
};

// Runs a libsoup server on a thread of its own. Tests queue replies with Push, call the client,
// then inspect Requests(). Replies are handed out first in, first out, whatever the request's path
// or method, so the order of pushes must match the order of the client's calls, retries included.
class ScriptedServer {
 public:
  ScriptedServer() {
    // A private context lets the loop thread run the server by itself; the test thread is blocked
    // inside client calls and iterates nothing.
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    std::promise<void> ready;
    thread_ = std::thread([&] {
      // Must come before the listen call: libsoup attaches the listening socket to the context
      // that is the thread's default at that moment.
      g_main_context_push_thread_default(ctx_);
      server_ = soup_server_new(nullptr, nullptr);
      soup_server_add_handler(server_, "/", &ScriptedServer::Handle, this, nullptr);
      // Port 0 lets the system pick a free port, which is read back from the listener below.
      GSocketAddress* sa = g_inet_socket_address_new_from_string("127.0.0.1", 0);
      soup_server_listen(server_, sa, static_cast<SoupServerListenOptions>(0), nullptr);
      g_object_unref(sa);
      GSList* l = soup_server_get_listeners(server_);
      GSocketAddress* local = g_socket_get_local_address(G_SOCKET(l->data), nullptr);
      port_ = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(local));
      g_object_unref(local);
      // Frees only the list cells; the sockets in them still belong to the server.
      g_slist_free(l);
      // Set after port_ is written. The constructor waits for it, so URL() can read port_ without
      // the lock.
      ready.set_value();
      g_main_loop_run(loop_);
      soup_server_disconnect(server_);
      // Drops the references Handle took on the paused messages, before the server itself is
      // released.
      for (SoupServerMessage* m : hung_) g_object_unref(m);
      g_object_unref(server_);
      // Runs whatever the shutdown left pending while this thread still has the context as its
      // default.
      while (g_main_context_iteration(ctx_, FALSE)) {
      }
      g_main_context_pop_thread_default(ctx_);
    });
    ready.get_future().wait();
  }
  ~ScriptedServer() {
    // Queues the quit as a source on the loop's context. If the thread has signalled ready but not
    // yet entered g_main_loop_run, the quit waits there; a direct g_main_loop_quit at that point
    // would be lost and the join would block for good.
    g_main_context_invoke(
        ctx_,
        [](gpointer l) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(l));
          return G_SOURCE_REMOVE;
        },
        loop_);
    // The thread uses the loop and the context until it ends, so both are released only after the
    // join.
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
  }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void Push(Scripted s) {
    std::lock_guard lock(mu_);
    script_.push_back(std::move(s));
  }
  // Returns a copy made under the lock, so a test can walk it while the loop thread may still
  // append.
  std::vector<Received> Requests() {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  // Registered for "/", so it receives all paths. It records the request, takes the next reply,
  // then either answers or parks the message. Runs on the loop thread.
  static void Handle(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer p) {
    auto* self = static_cast<ScriptedServer*>(p);
    Received r;
    r.method = soup_server_message_get_method(msg);
    GUri* uri = soup_server_message_get_uri(msg);
    r.target = g_uri_get_path(uri);
    // The path comes decoded but the query keeps its escapes, which is why tests expect "files/a
    // b/c" in one and "a%20b.c" in the other.
    if (const char* q = g_uri_get_query(uri)) r.target += std::string("?") + q;
    SoupMessageHeaders* h = soup_server_message_get_request_headers(msg);
    if (const char* a = soup_message_headers_get_one(h, "Authorization")) r.authorization = a;
    if (const char* c = soup_message_headers_get_one(h, "Content-Type")) r.content_type = c;
    if (GSocketAddress* peer = soup_server_message_get_remote_address(msg);
        peer != nullptr && G_IS_INET_SOCKET_ADDRESS(peer)) {
      r.peer_port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(peer));
    }
    GBytes* b = soup_message_body_flatten(soup_server_message_get_request_body(msg));
    gsize len = 0;
    const char* data = static_cast<const char*>(g_bytes_get_data(b, &len));
    // An empty body may give a null pointer, so an empty string stands in for it.
    r.body.assign(data ? data : "", len);
    g_bytes_unref(b);
    // Used when the queue is empty. The client does not retry a 500, so a request the test did not
    // plan for ends as an error instead of a hang.
    Scripted s{500, "script exhausted"};
    {
      // Recording and taking the reply happen under one lock and before anything is sent, so once
      // a client call has its answer, Requests() already includes that request.
      std::lock_guard lock(self->mu_);
      self->received_.push_back(std::move(r));
      if (!self->script_.empty()) {
        s = std::move(self->script_.front());
        self->script_.pop_front();
      }
    }
    if (s.hang) {
      // Without the pause libsoup would send a response as soon as this handler returns. The extra
      // reference keeps the message alive until the server thread shuts down.
      soup_server_message_pause(msg);
      self->hung_.push_back(SOUP_SERVER_MESSAGE(g_object_ref(msg)));
      return;
    }
    SoupMessageHeaders* rh = soup_server_message_get_response_headers(msg);
    for (const auto& [k, v] : s.headers) soup_message_headers_replace(rh, k.c_str(), v.c_str());
    soup_server_message_set_status(msg, s.status, nullptr);
    if (!s.body.empty()) {
      // soup_server_message_set_response replaces Content-Type, so the scripted value is read
      // first and copied into a string that outlives the replacement.
      const char* h = soup_message_headers_get_one(rh, "Content-Type");
      std::string type = h ? h : "text/plain";
      // The body is written after this function returns and `s` is gone, so libsoup has to take
      // its own copy.
      soup_server_message_set_response(msg, type.c_str(), SOUP_MEMORY_COPY, s.body.data(),
                                       s.body.size());
    }
  }

  GMainContext* ctx_;
  GMainLoop* loop_;
  SoupServer* server_ = nullptr;
  std::thread thread_;
  uint16_t port_ = 0;
  // Guards script_ and received_, which the test thread and the loop thread both touch.
  std::mutex mu_;
  std::deque<Scripted> script_;
  std::vector<Received> received_;
  std::vector<SoupServerMessage*> hung_;  // loop thread only
};

// Gives each test a new server and a client whose retry waits are recorded in sleeps_ and return
// at once, so backoff is checked without spending the time. server_ is declared before client_, so
// it is destroyed after it.
class ScriptedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The trailing slash is deliberate input: RequestShapes expects targets with a single leading
    // slash, while other tests pass the URL without one.
    auto c = Client::New(server_.URL() + "/",
                         {Client::WithSleep([this](const base::Context&, milliseconds d) {
                           sleeps_.push_back(d);
                           return base::Ok();
                         })});
    VL_ASSERT_OK(c);
    client_ = std::move(*c);
  }
  ScriptedServer server_;
  std::unique_ptr<Client> client_;
  std::vector<milliseconds> sleeps_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(ScriptedTest, RetryWaitsFollowTheServerAndBackOff) {
  // retry_after_ms above the cap waits 30 s.
  server_.Push({429, R"({"code":"rate_limited","retry_after_ms":45000})"});
  server_.Push({200, R"({"stored_bytes":1,"quota_bytes":2})"});
  VL_ASSERT_OK_AND_ASSIGN(auto usage, client_->GetUsage(ctx_));
  EXPECT_EQ(usage.QuotaBytes, 2);
  EXPECT_EQ(sleeps_, std::vector<milliseconds>{milliseconds(30000)});

  // A Retry-After header without a JSON body.
  sleeps_.clear();
  // The padded value must still be read as 3 seconds, which gives the 3000 ms wait below.
  server_.Push({429, "slow down", {{"Retry-After", " 3 "}}});
  server_.Push({200, R"({"stored_bytes":1,"quota_bytes":2})"});
  VL_ASSERT_OK(client_->GetUsage(ctx_));
  EXPECT_EQ(sleeps_, std::vector<milliseconds>{milliseconds(3000)});

  // No hint: 250 ms doubling; the fifth 429 is returned.
  sleeps_.clear();
  // An HTTP date in Retry-After counts as no hint. Five attempts have four waits between them:
  // 250, 500, 1000 and 2000 ms.
  for (int i = 0; i < 5; ++i) {
    server_.Push({429,
                  R"({"code":"rate_limited","message":"wait"})",
                  {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}});
  }
  auto failed = client_->FetchSalt(ctx_, "u");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(sleeps_, (std::vector<milliseconds>{milliseconds(250), milliseconds(500),
                                                milliseconds(1000), milliseconds(2000)}));
  const APIError* e = base::As<APIError>(failed.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Status, 429);
  EXPECT_EQ(e->Code, "rate_limited");
  EXPECT_EQ(e->RetryAfterMs, 0);
  // Two calls of two attempts each, then five attempts of FetchSalt, which are therefore entries 4
  // to 8.
  EXPECT_EQ(server_.Requests().size(), 2u + 2u + 5u);
  // Every attempt sent the same body.
  auto reqs = server_.Requests();
  EXPECT_EQ(reqs[4].body, reqs[8].body);
  EXPECT_EQ(reqs[8].content_type, "application/json");
}

// A server restarting or overloaded (502, 503, 504) is asked again with the 429 waits,
// its Retry-After respected; a request that changes nothing is sent again after a
// dropped connection as well, one that may have acted is not.
TEST_F(ScriptedTest, TransientFaultsAreRetried) {
  for (int status : {502, 503, 504}) {
    sleeps_.clear();
    server_.Push({status, "restarting"});
    server_.Push({status, "restarting", {{"Retry-After", "2"}}});
    server_.Push({200, R"({"stored_bytes":1,"quota_bytes":2})"});
    VL_ASSERT_OK(client_->GetUsage(ctx_));
    // The first wait has no hint and is 250 ms. The second takes the header's 2 seconds in place
    // of the 500 ms that doubling would give.
    EXPECT_EQ(sleeps_, (std::vector<milliseconds>{milliseconds(250), milliseconds(2000)}))
        << status;
  }
  // A POST that the server answered 503 had no effect: it is sent again too.
  server_.Push({503, ""});
  server_.Push({200, R"({"assigned_seq":[1]})"});
  VL_ASSERT_OK(client_->AppendLog(ctx_, {}, 0));

  // Nothing listens: GET is tried five times, POST once.
  auto closed = Client::New("http://127.0.0.1:1",
                            {Client::WithSleep([this](const base::Context&, milliseconds d) {
                              sleeps_.push_back(d);
                              return base::Ok();
                            })});
  VL_ASSERT_OK(closed);
  sleeps_.clear();
  EXPECT_FALSE((*closed)->GetUsage(ctx_).has_value());
  // Four waits mean five attempts.
  EXPECT_EQ(sleeps_.size(), 4u);
  sleeps_.clear();
  // The same call is retried on a 429 in the test above, where the server's answer shows it was
  // refused. With no answer at all the client gives up at once.
  EXPECT_FALSE((*closed)->FetchSalt(ctx_, "u").has_value());
  EXPECT_TRUE(sleeps_.empty());
}

// A single reply is queued, so a second attempt would get the exhausted-script 500 and change the
// error code as well as the request count.
TEST_F(ScriptedTest, RawTransfersAreNotRetried) {
  server_.Push({429, R"({"code":"rate_limited"})"});
  auto up = client_->UploadObject(ctx_, "id", base::AsBytes("x"));
  EXPECT_EQ(ErrorCode(up.error()), "rate_limited");
  EXPECT_TRUE(sleeps_.empty());
  EXPECT_EQ(server_.Requests().size(), 1u);
}

// Uploads of bodies in memory are safe to send again, so they travel over one kept-alive
// connection instead of a new connection each (what libsoup does for other POSTs).
TEST_F(ScriptedTest, UploadsFromMemoryShareAConnection) {
  for (int i = 0; i < 5; ++i) server_.Push({200, R"({"stored":true,"size":3})"});
  for (int i = 0; i < 5; ++i) {
    VL_ASSERT_OK(client_->UploadObject(ctx_, "obj-" + std::to_string(i), base::AsBytes("abc")));
  }
  // A new connection would normally come from another client port, so one distinct port over five
  // requests means one connection.
  std::set<uint16_t> ports;
  for (const auto& r : server_.Requests()) ports.insert(r.peer_port);
  ASSERT_EQ(server_.Requests().size(), 5u);
  EXPECT_EQ(ports.size(), 1u);
}

TEST_F(ScriptedTest, ContextEndsARetryWait) {
  // The fixture's client has a fake sleep that ignores its context, so this test needs one that
  // really waits.
  auto real = Client::New(server_.URL());  // default sleep
  VL_ASSERT_OK(real);
  server_.Push({429, R"({"code":"rate_limited","retry_after_ms":20000})"});
  base::Context ctx = ctx_.WithTimeout(milliseconds(200));
  auto start = std::chrono::steady_clock::now();
  auto r = (*real)->GetUsage(ctx);
  EXPECT_THAT(r, base::testing::FailedWith(base::ErrDeadlineExceeded));
  // The server asked for 20 s and the deadline is 200 ms. Ending within 10 s shows that the wait
  // itself was cut short, with room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// Checks how a message is chosen: surrounding white space is trimmed from plain text, JSON with a
// code supplies its own message, JSON without a code is shown whole, and an empty body leaves the
// message out.
TEST_F(ScriptedTest, ErrorBodies) {
  struct Case {
    std::string name;
    Scripted reply;
    std::string text;
    std::string code;
  } cases[] = {
      {"plain text", {503, "  upstream down \n"}, "cloudapi: upstream down (code=, http=503)", ""},
      {"json body",
       {409, R"({"code":"seq_mismatch","message":"stale"})"},
       "cloudapi: stale (code=seq_mismatch, http=409)",
       "seq_mismatch"},
      {"json without code",
       {400, R"({"message":"m"})"},
       R"(cloudapi: {"message":"m"} (code=, http=400))",
       ""},
      {"empty", {502, ""}, "cloudapi: code=, http=502", ""},
  };
  for (const auto& c : cases) {
    // A server or gateway that stays unavailable is asked again first.
    int attempts = c.reply.status >= 502 ? 5 : 1;
    // Queues exactly as many replies as the client will use. One left over would answer the next
    // case.
    for (int i = 0; i < attempts; ++i) server_.Push(c.reply);
    auto r = client_->GetEntitlement(ctx_);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Text(), c.text) << c.name;
    EXPECT_EQ(ErrorCode(r.error()), c.code) << c.name;
    EXPECT_EQ(base::As<APIError>(r.error())->Status, c.reply.status) << c.name;
  }
}

// The two calls read the same status differently: 200 is success only for HEAD and 204 only for
// DELETE, while 404 means "absent" to HEAD and success to DELETE.
TEST_F(ScriptedTest, HeadAndDeleteMapStatuses) {
  struct Case {
    int status;
    std::string head_code;  // "" = success
    // Compared only when head_code is empty.
    bool present;
    std::string delete_code;
  } cases[] = {
      {200, "", true, "internal"},
      {204, "internal", false, ""},
      {404, "", false, ""},
      {400, "invalid_request", false, "invalid_request"},
      {401, "unauthorized", false, "unauthorized"},
      {413, "too_large", false, "too_large"},
      {429, "rate_limited", false, "rate_limited"},
      {500, "internal", false, "internal"},
      {403, "internal", false, "internal"},
  };
  for (const auto& c : cases) {
    // A HEAD answer carries no body, but its length is still announced, and that is where the
    // expected size of 1234 comes from.
    Scripted head{c.status, c.status == 200 ? std::string(1234, 'x') : ""};
    server_.Push(head);
    auto h = client_->HeadFile(ctx_, "f");
    if (c.head_code.empty()) {
      VL_ASSERT_OK(h);
      EXPECT_EQ(h->Present, c.present) << c.status;
      EXPECT_EQ(h->Size, c.present ? 1234 : 0) << c.status;
    } else {
      ASSERT_FALSE(h.has_value()) << c.status;
      EXPECT_EQ(ErrorCode(h.error()), c.head_code) << c.status;
    }
    // The body's code "x" must not show up: for 200 and 500 the table expects "internal", taken
    // from the status.
    server_.Push({c.status, c.status == 200 || c.status == 500 ? R"({"code":"x"})" : ""});
    auto d = client_->DeleteObject(ctx_, "o");
    if (c.delete_code.empty()) {
      VL_EXPECT_OK(d);
    } else {
      ASSERT_FALSE(d.has_value()) << c.status;
      EXPECT_EQ(ErrorCode(d.error()), c.delete_code) << c.status;
    }
  }
  // Not even the 429 row caused a wait, so neither call is retried on these statuses.
  EXPECT_TRUE(sleeps_.empty());
}

TEST_F(ScriptedTest, RequestShapes) {
  server_.Push({200, R"({"records":[],"high_water":0})"});
  // Sent before SetSessionToken, so that the first request can be checked for having no
  // Authorization header.
  VL_ASSERT_OK(client_->PullLog(ctx_, 0));
  server_.Push({200, "{}"});
  client_->SetSessionToken("tok-1");
  VL_ASSERT_OK(client_->PutWrap(ctx_, "device:d1", "YmxvYg=="));
  server_.Push({200, R"({"assigned_seq":[1]})"});
  VL_ASSERT_OK(client_->AppendLog(ctx_, {proto::RecordEnvelope{}}, 0));
  server_.Push({200, "{}"});
  VL_ASSERT_OK(client_->UploadFile(ctx_, "a b/c", base::AsBytes("raw")));

  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/v1/archive/log?since=0");
  EXPECT_EQ(reqs[0].authorization, "");  // before any login
  EXPECT_EQ(reqs[0].body, "");
  EXPECT_EQ(reqs[1].method, "PUT");
  EXPECT_EQ(reqs[1].target, "/v1/archive/wraps");
  EXPECT_EQ(reqs[1].authorization, "Bearer tok-1");
  EXPECT_EQ(reqs[1].content_type, "application/json");
  // Compares exact bytes, including the order of the keys and the final newline.
  EXPECT_EQ(reqs[1].body, "{\"factor_tag\":\"device:d1\",\"blob\":\"YmxvYg==\"}\n");
  // The head check is always on; a zero head is omitted.
  auto append = base::ParseJSON(reqs[2].body);
  VL_ASSERT_OK(append);
  EXPECT_EQ((*append)["check_head"], true);
  EXPECT_FALSE(append->contains("expected_prev_seq"));
  // The server shows the decoded path; the id travelled as one escaped segment.
  EXPECT_EQ(reqs[3].target, "/v1/archive/files/a b/c");
  EXPECT_EQ(reqs[3].content_type, "application/octet-stream");
  EXPECT_EQ(reqs[3].body, "raw");
}

// Only two of these lines yield events. Comments, other fields, empty data and data that is not
// JSON are skipped without ending the stream; padding, a carriage return or no space after "data:"
// does no harm.
TEST_F(ScriptedTest, EventLines) {
  std::string stream =
      ": hello\n"
      "event: log_appended\n"
      "data:\n"
      "data: not json\n"
      "data:   {\"archive_id\":\"a\",\"event\":\"log_appended\",\"seq\":4}  \r\n"
      "id: 7\n"
      "\n"
      "data:{\"archive_id\":\"a\",\"event\":\"x\",\"seq\":5}\n";
  server_.Push({200, stream, {{"Content-Type", "text/event-stream"}}});
  std::vector<proto::EventEnvelope> got;
  // Returns only when the stream has ended, so `got` can be read without a lock. A close by the
  // server is reported as an error even after good events.
  auto st =
      client_->SubscribeEvents(ctx_, [&](const proto::EventEnvelope& e) { got.push_back(e); });
  EXPECT_THAT(st, base::testing::FailedWithText("cloudapi: events stream closed by server"));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (proto::EventEnvelope{"a", "log_appended", 4}));
  EXPECT_EQ(got[1].Seq, 5u);

  // A line over 64 KiB ends the stream with an error.
  server_.Push({200, "data: " + std::string(70000, 'x') + "\n"});
  auto long_line = client_->SubscribeEvents(ctx_, [](const proto::EventEnvelope&) {});
  EXPECT_EQ(ErrorText(long_line), "cloudapi: events stream: line too long");

  // A refusal before the stream starts is parsed like other API errors, so its code is available.
  server_.Push({403, R"({"code":"forbidden"})"});
  auto refused = client_->SubscribeEvents(ctx_, [](const proto::EventEnvelope&) {});
  EXPECT_EQ(ErrorCode(refused.error()), "forbidden");
}

TEST_F(ScriptedTest, SnapshotMetaIsCheckedBeforeTheBody) {
  std::string good = base::Base64Encode(base::AsBytes(R"({"supersedes_through_seq":3})"));
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    // Matched as a prefix, because the text after it comes from the decoder or the HTTP library.
    std::string want;  // "" = success
  } cases[] = {
      {"missing", {}, "cloudapi: missing X-Snapshot-Meta header"},
      {"not base64", {{"X-Snapshot-Meta", "***"}}, "cloudapi: X-Snapshot-Meta not base64: "},
      {"not json",
       {{"X-Snapshot-Meta", base::Base64Encode(base::AsBytes("nope"))}},
       "cloudapi: X-Snapshot-Meta not json: "},
      // The HTTP library refuses a header this long before the client's own check.
      {"too large", {{"X-Snapshot-Meta", std::string(98308, 'A')}}, "GET \""},
      {"good", {{"X-Snapshot-Meta", good}}, ""},
  };
  for (const auto& c : cases) {
    server_.Push({200, "BODY", c.headers});
    BufferWriter out;
    auto r = client_->GetSnapshot(ctx_, out);
    if (c.want.empty()) {
      VL_ASSERT_OK(r);
      EXPECT_EQ(r->SupersedesThroughSeq, 3u);
      EXPECT_EQ(base::AsText(out.data), "BODY");
    } else {
      EXPECT_EQ(ErrorText(r).rfind(c.want, 0), 0u) << c.name << ": " << ErrorText(r);
      // Nothing may reach the writer when the metadata is rejected, although the server did send a
      // body.
      EXPECT_TRUE(out.data.empty()) << c.name;
    }
  }
}

TEST_F(ScriptedTest, FaviconLimitsAndErrors) {
  server_.Push({404, ""});
  // A 404 gets a message of its own; other failures, such as the 500 below, keep the server's
  // code.
  EXPECT_EQ(ErrorText(client_->Favicon(ctx_, "a.b")), "cloudapi: favicon not found");
  server_.Push({500, R"({"code":"internal"})"});
  EXPECT_EQ(ErrorCode(client_->Favicon(ctx_, "a.b").error()), "internal");
  // 5 MiB are sent and the result is cut to 4 MiB (4194304 bytes) without an error.
  server_.Push({200, std::string(5 << 20, 'i'), {{"Content-Type", "image/png"}}});
  VL_ASSERT_OK_AND_ASSIGN(auto icon, client_->Favicon(ctx_, "a b.c"));
  EXPECT_EQ(icon.Data.size(), size_t{4} << 20);
  EXPECT_EQ(icon.ContentType, "image/png");
  EXPECT_EQ(server_.Requests().back().target, "/v1/archive/favicon?domain=a%20b.c");
}

TEST_F(ScriptedTest, CancellationInterruptsAWaitingRequest) {
  // The server never answers, so only the cancellation can end the call.
  server_.Push({.hang = true});
  base::Context ctx = ctx_.WithCancel();
  std::thread canceller([&] {
    // Gives the request time to reach the server, so that the cancel arrives during the wait for a
    // reply.
    std::this_thread::sleep_for(milliseconds(200));
    ctx.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = client_->GetWraps(ctx);
  // The thread holds `ctx` by reference and must finish before the test returns.
  canceller.join();
  EXPECT_THAT(r, base::testing::FailedWith(base::ErrCanceled));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(ParseError, RetryAfterHeaderOnlyWhenBodyHasNone) {
  // The body's 5 ms wins over the header's 9 seconds.
  EXPECT_EQ(ParseError(429, R"({"code":"c","retry_after_ms":5})", "9").RetryAfterMs, 5);
  // The header counts seconds and the field milliseconds. Zero, negative and missing values all
  // give 0, which means no hint.
  EXPECT_EQ(ParseError(429, "", "9").RetryAfterMs, 9000);
  EXPECT_EQ(ParseError(429, "", "0").RetryAfterMs, 0);
  EXPECT_EQ(ParseError(429, "", "-3").RetryAfterMs, 0);
  EXPECT_EQ(ParseError(429, "", nullptr).RetryAfterMs, 0);
  // Only the first 64 KiB of a body are looked at.
  std::string big(70000, 'z');
  EXPECT_EQ(ParseError(500, big, nullptr).Message.size(), 65536u);
}

TEST(APIErrorText, BothForms) {
  EXPECT_EQ((APIError{404, "not_found", "no snapshot", 0}).Text(),
            "cloudapi: no snapshot (code=not_found, http=404)");
  EXPECT_EQ((APIError{413, "too_large", "", 0}).Text(), "cloudapi: code=too_large, http=413");
  base::Error wrapped =
      base::Errorf("sync: append log: %w", MakeAPIError({409, "seq_mismatch", "", 0}));
  EXPECT_EQ(ErrorCode(wrapped), "seq_mismatch");
  EXPECT_EQ(ErrorCode(base::Error::New("other")), "");
}

}  // namespace
}  // namespace vellumark::cloudapi
