#include "server/server.h"

#include <cstdio>
#include <fstream>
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

// Connections the kernel completes and holds until the loop accepts them.
constexpr int kListenBacklog = 1024;

}  // namespace

// Runs `fn` on the loop thread.
void Server::Impl::OnLoop(std::function<void()> fn, int priority) {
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
  std::string path = opts.DataDir + "/server.key";
  std::ifstream in(path, std::ios::binary);
  if (in) {
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (data.size() != 32) {
      return base::Fail(base::Errorf("server: %q must hold 32 bytes, has %d", path, data.size()));
    }
    secret = base::ToBytes(data);
  } else {
    secret = base::RandomBytes(32);
    VL_TRY(WriteFileAtomic(path, secret));
  }
  base::Bytes seed = HmacSha256(secret, "entitlement-signing");
  crypto_sign_seed_keypair(sign_pk, sign_sk, seed.data());
  return base::Ok();
}

base::Status Server::Impl::Listen() {
  std::string addr = opts.Listen;
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) {
    return base::Fail(base::Errorf("server: listen address %q needs a port", addr));
  }
  host = addr.substr(0, colon);
  std::string port_text = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  char* end = nullptr;
  long p = std::strtol(port_text.c_str(), &end, 10);
  if (port_text.empty() || *end != '\0' || p < 0 || p > 65535) {
    return base::Fail(base::Errorf("server: invalid port in %q", addr));
  }
  GSocketAddress* sa = g_inet_socket_address_new_from_string(host.c_str(), static_cast<guint>(p));
  if (sa == nullptr) return base::Fail(base::Errorf("server: invalid listen host %q", host));
  GError* err = nullptr;
  // The socket is made here rather than by libsoup so that its accept queue is longer
  // than GLib's default of 10: a busy loop must not make the kernel drop new clients.
  GSocket* sock = g_socket_new(g_socket_address_get_family(sa), G_SOCKET_TYPE_STREAM,
                               G_SOCKET_PROTOCOL_TCP, &err);
  gboolean ok = sock != nullptr;
  if (ok) {
    g_socket_set_listen_backlog(sock, kListenBacklog);
    ok = g_socket_bind(sock, sa, TRUE, &err) && g_socket_listen(sock, &err) &&
         soup_server_listen_socket(soup, sock, static_cast<SoupServerListenOptions>(0), &err);
    g_object_unref(sock);
  }
  g_object_unref(sa);
  if (!ok) {
    std::string msg = err ? err->message : "unknown error";
    g_clear_error(&err);
    return base::Fail(base::Errorf("server: listen on %s: %s", addr, msg));
  }
  GSList* listeners = soup_server_get_listeners(soup);
  if (listeners != nullptr) {
    GSocketAddress* local = g_socket_get_local_address(G_SOCKET(listeners->data), nullptr);
    if (local != nullptr) {
      port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(local));
      g_object_unref(local);
    }
  }
  g_slist_free(listeners);
  return base::Ok();
}

void Server::Impl::Setup() {
  soup = soup_server_new("server-header", "vellumark-server", nullptr);
  // Early and normal handlers are looked up together by path, so every path with a
  // handler has an early one that checks the body before it is read.
  for (const char* prefix : {"/", "/v1", kWSPath}) {
    soup_server_add_early_handler(
        soup, prefix,
        +[](SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer self) {
          static_cast<Impl*>(self)->Early(msg, path);
        },
        this, nullptr);
  }
  // Early and normal handlers are looked up together by path, so both sit on "/v1".
  for (const char* prefix : {"/", "/v1"}) {
    soup_server_add_handler(
        soup, prefix,
        +[](SoupServer*, SoupServerMessage* msg, const char* path, GHashTable* query,
            gpointer self) { static_cast<Impl*>(self)->Handle(msg, path, query); },
        this, nullptr);
  }
  soup_server_add_handler(
      soup, kWSPath,
      +[](SoupServer*, SoupServerMessage* msg, const char* path, GHashTable* query, gpointer self) {
        static_cast<Impl*>(self)->Handle(msg, path, query);
      },
      this, nullptr);
  soup_server_add_websocket_handler(
      soup, kWSPath, nullptr, nullptr,
      +[](SoupServer*, SoupServerMessage* msg, const char*, SoupWebsocketConnection* conn,
          gpointer self) { static_cast<Impl*>(self)->AcceptSocket(msg, conn); },
      this, nullptr);
  g_signal_connect(soup, "request-started",
                   G_CALLBACK(+[](SoupServer*, SoupServerMessage* msg, gpointer) {
                     auto* t = new int64_t(g_get_monotonic_time());
                     g_object_set_data_full(G_OBJECT(msg), "vl-start", t,
                                            [](gpointer p) { delete static_cast<int64_t*>(p); });
                   }),
                   nullptr);
  auto log_line = +[](SoupServer*, SoupServerMessage* msg, gpointer self) {
    if (!static_cast<Impl*>(self)->opts.LogRequests) return;
    auto* t = static_cast<int64_t*>(g_object_get_data(G_OBJECT(msg), "vl-start"));
    double ms = t ? (g_get_monotonic_time() - *t) / 1000.0 : 0;
    char dur[32];
    std::snprintf(dur, sizeof dur, "%.1fms", ms);
    GUri* uri = soup_server_message_get_uri(msg);
    const char* method = soup_server_message_get_method(msg);
    base::Logf("server: %s %s %d %s", method ? method : "-", uri ? g_uri_get_path(uri) : "-",
               soup_server_message_get_status(msg), dur);
  };
  g_signal_connect(soup, "request-finished", G_CALLBACK(log_line), this);
  g_signal_connect(soup, "request-aborted", G_CALLBACK(log_line), this);
  g_signal_connect(soup, "request-started",
                   G_CALLBACK(+[](SoupServer*, SoupServerMessage* msg, gpointer self) {
                     static_cast<Impl*>(self)->Track(msg, +1);
                   }),
                   this);
  for (const char* done : {"request-finished", "request-aborted"}) {
    g_signal_connect(soup, done,
                     G_CALLBACK(+[](SoupServer*, SoupServerMessage* msg, gpointer self) {
                       static_cast<Impl*>(self)->Track(msg, -1);
                     }),
                     this);
  }
  GSource* sweep = g_timeout_source_new(kConnectionSweepMs);
  g_source_set_callback(
      sweep,
      +[](gpointer self) -> gboolean {
        static_cast<Impl*>(self)->SweepConnections();
        return G_SOURCE_CONTINUE;
      },
      this, nullptr);
  g_source_attach(sweep, ctx);
  g_source_unref(sweep);
  GSource* recheck = g_timeout_source_new_seconds(static_cast<guint>(opts.SessionCheckSeconds));
  g_source_set_callback(
      recheck,
      +[](gpointer self) -> gboolean {
        static_cast<Impl*>(self)->RecheckSessions();
        return G_SOURCE_CONTINUE;
      },
      this, nullptr);
  g_source_attach(recheck, ctx);
  g_source_unref(recheck);
  GSource* tick = g_timeout_source_new_seconds(static_cast<guint>(opts.KeepAliveSeconds));
  g_source_set_callback(
      tick,
      +[](gpointer self) -> gboolean {
        static_cast<Impl*>(self)->KeepAlive();
        return G_SOURCE_CONTINUE;
      },
      this, nullptr);
  g_source_attach(tick, ctx);
  g_source_unref(tick);
}

// Loop thread: ends streams and sockets and closes the listeners.
void Server::Impl::Shutdown() {
  for (auto& [archive, subs] : subscribers) {
    for (SoupServerMessage* m : subs) {
      soup_message_body_complete(soup_server_message_get_response_body(m));
      soup_server_message_unpause(m);
    }
  }
  std::vector<SoupWebsocketConnection*> conns;
  for (auto& [archive, set] : sockets) conns.insert(conns.end(), set.begin(), set.end());
  for (SoupWebsocketConnection* c : conns) {
    soup_websocket_connection_close(c, SOUP_WEBSOCKET_CLOSE_GOING_AWAY, "server stopping");
  }
  soup_server_disconnect(soup);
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
  if (options.DataDir.empty())
    return base::Fail(base::Error::New("server: data folder is required"));
  if (options.PageSize < 1 || options.PageSize > 4096) {
    return base::Fail(base::Errorf("server: page size %d is outside 1..4096", options.PageSize));
  }
  auto impl = std::make_unique<Impl>(std::move(options));
  impl->store = VL_TRY(Store::Open(impl->opts.DataDir));
  impl->commits = std::make_unique<CommitGroup>(impl->store.get());
  VL_TRY(impl->LoadSecret());
  impl->pool = std::make_unique<Pool>(std::max(1, impl->opts.Workers));

  std::promise<base::Status> started;
  auto ready = started.get_future();
  Impl* s = impl.get();
  impl->ctx = g_main_context_new();
  impl->loop = g_main_loop_new(impl->ctx, FALSE);
  impl->loop_thread = std::thread([s, &started] {
    g_main_context_push_thread_default(s->ctx);
    s->Setup();
    auto st = s->Listen();
    bool ok = st.has_value();
    started.set_value(std::move(st));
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
  std::promise<void> done;
  s->OnLoop([s, &done] {
    s->Shutdown();
    done.set_value();
  });
  done.get_future().wait();
  s->OnLoop([s] { g_main_loop_quit(s->loop); }, G_PRIORITY_LOW);
  s->loop_thread.join();
  g_main_loop_unref(s->loop);
  g_main_context_unref(s->ctx);
}

}  // namespace vellumark::server
