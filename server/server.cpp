/*
 * Runs an archive server whose client connections live on one loop thread with its own
 * GMainContext, while request handlers run on a pool of workers. Start checks the options, opens
 * the store, builds the limiters and the pool, then launches the thread and waits until it reports
 * whether listening succeeded. Other threads reach the loop's state by posting functions through
 * OnLoop. Stop lets the workers finish first, then shuts the connections down on the loop, quits
 * it and joins the thread, which releases whatever is left.
 */
#include "server/server.h"

#include <algorithm>
#include <cstdio>
#include <future>
#include <thread>

#include <libsoup/soup.h>
#include <sodium.h>

#include "base/format.h"
#include "base/log.h"
#include "base/uuid.h"
#include "server/impl.h"

namespace vellumark::server {

namespace {
// Most PostgreSQL connections one server process holds for its request workers.
constexpr int kMaxStoreConnections = 8;
}  // namespace

// Runs `fn` on the loop thread.
void Server::Impl::OnLoop(std::function<void()> fn, int priority) {
  // The function may run after this call has returned, so it lives on the heap until GLib calls
  // the destroy notifier. From the thread that owns the context it runs at once; from another it
  // is queued, and OnLoop does not wait for it.
  auto* heap = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      ctx, priority,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

base::Status Server::Impl::LoadSecret() {
  // The signing pair is derived from the stored secret, so a restart on the same store yields the
  // same keys.
  secret = VL_TRY(store->Secret());
  base::Bytes seed = HmacSha256(secret, "entitlement-signing");
  crypto_sign_seed_keypair(sign_pk, sign_sk, seed.data());
  return base::Ok();
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Stop(); }

uint16_t Server::Port() const { return impl_->port; }

std::string Server::BaseURL() const {
  std::string h = impl_->host;
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  if (h == "0.0.0.0") h = "127.0.0.1";
  return base::Sprintf("http://%s:%d", h, impl_->port);
}

base::Result<std::unique_ptr<Server>> Server::Start(Options options) {
  if (sodium_init() < 0) return base::Fail(base::Error::New("server: libsodium init failed"));
  if (options.DataDir.empty() && !IsPostgresURL(options.Store)) {
    return base::Fail(base::Error::New("server: data folder is required"));
  }
  if (options.PageSize < 1 || options.PageSize > 4096) {
    return base::Fail(base::Errorf("server: page size %d is outside 1..4096", options.PageSize));
  }
  // The options are moved here, so what follows reads impl->opts. The default 16 workers give
  // min(16, 8) + 2 = 10 store connections.
  auto impl = std::make_unique<Impl>(std::move(options));
  // Database connections for the workers (beyond eight, workers wait for one: a
  // database serves many instances) and two for the loop and the listener.
  impl->store = VL_TRY(OpenStore({impl->opts.Store, impl->opts.DataDir, impl->opts.BlobsDir,
                                  std::clamp(impl->opts.Workers, 1, kMaxStoreConnections) + 2}));
  impl->commits = std::make_unique<CommitGroup>(impl->store.get());
  VL_TRY(impl->LoadSecret());
  const Options& o = impl->opts;
  impl->limiter = impl->store->NewLimiter("name+source", o.RateBurst, o.RatePerMinute);
  impl->name_limiter = impl->store->NewLimiter("name", o.RateBurst * 10, o.RatePerMinute * 10);
  impl->source_limiter =
      impl->store->NewLimiter("source", o.SourceRateBurst, o.SourceRatePerMinute);
  // One token per pair, back after a quarter of an hour.
  impl->failed_limiter = impl->store->NewLimiter("failed", 1, 1.0 / 15);
  impl->failures_limiter = impl->store->NewLimiter("failures", o.RateBurst * 2, 1.0 / 15);
  auto proxies = AddressList::Parse(o.TrustedProxies);
  if (!proxies) return base::Fail(proxies.error());
  impl->proxies = std::move(*proxies);
  impl->pool = std::make_unique<Pool>(std::max(1, impl->opts.Workers));

  std::promise<base::Status> started;
  auto ready = started.get_future();
  Impl* s = impl.get();
  impl->ctx = g_main_context_new();
  impl->loop = g_main_loop_new(impl->ctx, FALSE);
  impl->loop_thread = std::thread([s, &started] {
    // Makes GLib and libsoup objects created on this thread attach to ctx instead of the global
    // default context.
    g_main_context_push_thread_default(s->ctx);
    s->Setup();
    auto st = s->Listen();
    bool ok = st.has_value();
    started.set_value(std::move(st));
    // After a failed Listen the loop never runs, but the releases below still do.
    if (ok) g_main_loop_run(s->loop);
    // Sockets whose closing handshake did not finish in time.
    std::vector<SoupWebsocketConnection*> left;
    for (auto& [archive, set] : s->sockets) left.insert(left.end(), set.begin(), set.end());
    s->sockets.clear();
    for (SoupWebsocketConnection* c : left) g_object_unref(c);
    for (auto& [sock, conn] : s->conns) g_object_unref(sock);
    for (auto& [m, w] : s->stream_watch) g_object_unref(w.sock);
    s->stream_watch.clear();
    for (auto& [c, w] : s->socket_watch) g_object_unref(w.sock);
    s->socket_watch.clear();
    s->conns.clear();
    g_object_unref(s->soup);
    s->soup = nullptr;
    // Drain callbacks queued while stopping.
    while (g_main_context_iteration(s->ctx, FALSE)) {
    }
    g_main_context_pop_thread_default(s->ctx);
  });
  auto st = ready.get();
  // The notice is captured by value because Deliver may run after the store's callback has
  // returned.
  if (st) {
    // Appends and device-link messages that reached other processes sharing the store.
    impl->store->OnNotice([s](const Notice& n) { s->OnLoop([s, n] { s->Deliver(n); }); });
  }
  // No Server exists on this path to call Stop, so the thread, pool and loop are released here.
  if (!st) {
    impl->loop_thread.join();
    impl->pool->Stop();
    g_main_loop_unref(impl->loop);
    g_main_context_unref(impl->ctx);
    impl->stopped = true;
    return base::Fail(st.error());
  }
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

void Server::Stop() {
  Impl* s = impl_.get();
  if (s->stopped) return;
  s->stopped = true;
  s->stopping = true;
  // Handlers still running post their replies to the loop, which keeps running
  // until they are done.
  s->pool->Stop();
  s->store->OnNotice(nullptr);
  std::promise<void> done;
  s->OnLoop([s, &done] {
    s->Shutdown();
    done.set_value();
  });
  done.get_future().wait();
  // At low priority, work of higher priority that is already due runs before the loop quits.
  s->OnLoop([s] { g_main_loop_quit(s->loop); }, G_PRIORITY_LOW);
  s->loop_thread.join();
  g_main_loop_unref(s->loop);
  g_main_context_unref(s->ctx);
}

}  // namespace vellumark::server
