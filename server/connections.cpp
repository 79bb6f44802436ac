// Accounting of client connections: requests in progress, limits on how many are open
// in all and per source address, and time-outs for idle and stalled ones.
#include <cerrno>

#include <sys/socket.h>

#include "server/impl.h"

namespace vellumark::server {
namespace {

int64_t MonotonicMs() { return g_get_monotonic_time() / 1000; }

}  // namespace

// Loop thread: the entry of the message's connection, made (and the socket referenced)
// on first sight; nullptr when the message has no socket or the connection is one too
// many (then it is closed at once, before anything of it is read).
Server::Impl::Conn* Server::Impl::ConnOf(SoupServerMessage* msg) {
  GSocket* sock = soup_server_message_get_socket(msg);
  if (sock == nullptr) return nullptr;
  if (auto it = conns.find(sock); it != conns.end()) return &it->second;
  if (g_socket_is_closed(sock)) return nullptr;
  const char* host = soup_server_message_get_remote_host(msg);
  std::string source = host ? host : "";
  // At a limit, connections their clients have closed may still be counted: look for
  // them first (at most every 50 ms, so a flood of new connections costs little).
  auto over = [&] {
    auto ps = per_source.find(source);
    return static_cast<int>(conns.size()) >= opts.MaxConnections ||
           (ps != per_source.end() && ps->second >= opts.MaxConnectionsPerSource);
  };
  if (over() && MonotonicMs() - last_sweep_ms >= 50) SweepConnections();
  int& from_source = per_source[source];
  if (static_cast<int>(conns.size()) >= opts.MaxConnections ||
      from_source >= opts.MaxConnectionsPerSource) {
    if (from_source == 0) per_source.erase(source);
    ++refused_connections;
    g_socket_close(sock, nullptr);
    return nullptr;
  }
  ++from_source;
  g_object_ref(sock);
  Conn& c = conns[sock];
  c.source = std::move(source);
  c.last_ms = MonotonicMs();
  return &c;
}

// Loop thread: counts the requests in progress on each connection and notes when the
// client last made progress.
void Server::Impl::Track(SoupServerMessage* msg, int delta) {
  Conn* c = ConnOf(msg);
  if (c == nullptr) return;
  c->busy += delta;
  c->reading = delta > 0;
  c->last_ms = MonotonicMs();
  if (delta <= 0) c->upload_started_ms = 0;
  if (delta > 0) {
    // Progress inside the request: more of its body, and its end.
    g_signal_connect(msg, "got-chunk",
                     G_CALLBACK(+[](SoupServerMessage* m, GBytes*, gpointer self) {
                       if (Conn* c = static_cast<Impl*>(self)->ConnOf(m))
                         c->last_ms = MonotonicMs();
                     }),
                     this);
    g_signal_connect(msg, "got-headers", G_CALLBACK(+[](SoupServerMessage* m, gpointer self) {
                       if (Conn* c = static_cast<Impl*>(self)->ConnOf(m))
                         c->last_ms = MonotonicMs();
                     }),
                     this);
    g_signal_connect(msg, "got-body", G_CALLBACK(+[](SoupServerMessage* m, gpointer self) {
                       if (Conn* c = static_cast<Impl*>(self)->ConnOf(m)) {
                         c->reading = false;
                         c->upload_started_ms = 0;
                         c->last_ms = MonotonicMs();
                       }
                     }),
                     this);
  }
}

// Loop thread: closes the connections whose client has closed them while no request
// was in progress. libsoup 3.2 never notices that end of a kept-alive connection and
// keeps its descriptor for good; a client that does not reuse its connections would
// so use up the server's descriptors, after which no connection is accepted and every
// new request waits in vain for its reply. Also closes the connections idle for too
// long, stalled inside a request, or still sending an upload past its time.
void Server::Impl::SweepConnections() {
  const int64_t now = MonotonicMs();
  last_sweep_ms = now;
  for (auto it = conns.begin(); it != conns.end();) {
    GSocket* sock = it->first;
    Conn& c = it->second;
    bool gone = g_socket_is_closed(sock);
    if (!gone && !c.upgraded) {
      bool idle = c.busy <= 0;
      bool expired = (idle && now - c.last_ms > int64_t{opts.IdleTimeoutSeconds} * 1000) ||
                     (c.reading && now - c.last_ms > int64_t{opts.RequestTimeoutSeconds} * 1000) ||
                     (c.upload_started_ms > 0 &&
                      now - c.upload_started_ms > int64_t{opts.UploadTimeoutSeconds} * 1000);
      if (!expired && idle) {
        char ch;
        ssize_t n = recv(g_socket_get_fd(sock), &ch, 1, MSG_PEEK | MSG_DONTWAIT);
        expired = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
      }
      if (expired) {
        g_socket_close(sock, nullptr);
        gone = true;
      }
    }
    if (gone) {
      if (auto ps = per_source.find(c.source); ps != per_source.end() && --ps->second <= 0) {
        per_source.erase(ps);
      }
      g_object_unref(sock);
      it = conns.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace vellumark::server
