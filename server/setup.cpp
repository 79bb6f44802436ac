// The server's side of libsoup: the listening socket, the handlers and timers it
// installs on the loop, and their shutdown.
#include <cstdio>

#include <libsoup/soup.h>

#include "base/format.h"
#include "base/log.h"
#include "server/impl.h"

namespace vellumark::server {
namespace {

// Connections the kernel completes and holds until the loop accepts them.
constexpr int kListenBacklog = 1024;

}  // namespace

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
  static constexpr auto log_line = [](SoupServerMessage* msg, Impl* self, bool aborted) {
    if (!self->opts.LogRequests) return;
    GUri* uri = soup_server_message_get_uri(msg);
    const char* method = soup_server_message_get_method(msg);
    // A connection that ends between requests is no request.
    if (aborted && (uri == nullptr || method == nullptr)) return;
    auto* t = static_cast<int64_t*>(g_object_get_data(G_OBJECT(msg), "vl-start"));
    double ms = t ? (g_get_monotonic_time() - *t) / 1000.0 : 0;
    char dur[32];
    std::snprintf(dur, sizeof dur, "%.1fms", ms);
    if (aborted) {
      // libsoup marks what the client ended as a server error; the log shows the status
      // the server had answered, if any (an event stream ends this way).
      int status = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(msg), "vl-status"));
      base::Logf("server: %s %s %s %s, closed by the client", method,
                 uri ? g_uri_get_path(uri) : "-", status ? std::to_string(status) : "-", dur);
      return;
    }
    base::Logf("server: %s %s %d %s", method ? method : "-", uri ? g_uri_get_path(uri) : "-",
               soup_server_message_get_status(msg), dur);
  };
  g_signal_connect(soup, "request-finished",
                   G_CALLBACK(+[](SoupServer*, SoupServerMessage* msg, gpointer self) {
                     log_line(msg, static_cast<Impl*>(self), false);
                   }),
                   this);
  g_signal_connect(soup, "request-aborted",
                   G_CALLBACK(+[](SoupServer*, SoupServerMessage* msg, gpointer self) {
                     log_line(msg, static_cast<Impl*>(self), true);
                   }),
                   this);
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
    // Closing twice is an error: sockets already closing are left to finish.
    if (soup_websocket_connection_get_state(c) == SOUP_WEBSOCKET_STATE_OPEN) {
      soup_websocket_connection_close(c, SOUP_WEBSOCKET_CLOSE_GOING_AWAY, "server stopping");
    }
  }
  soup_server_disconnect(soup);
}

}  // namespace vellumark::server
