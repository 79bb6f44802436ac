// Accounting of client connections: requests in progress, limits on how many are open
// in all and per source address, and time-outs for idle and stalled ones.
#include <cerrno>

#include <malloc.h>
#include <sys/socket.h>

#include "server/impl.h"

namespace vellumark::server {
namespace {

int64_t MonotonicMs() { return g_get_monotonic_time() / 1000; }

}  // namespace

namespace {

// Whether the client has ended the connection (or it failed) while no request was in
// progress: what the client sent last is its end.
bool PeerClosed(GSocket* sock) {
  if (g_socket_is_closed(sock)) return true;
  char ch;
  ssize_t n = recv(g_socket_get_fd(sock), &ch, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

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
  std::string peer = host ? host : "";
  bool proxy = !proxies.Empty() && proxies.Contains(peer);
  std::string source = SourceKey(peer);
  // At a limit, connections their clients have closed may still be counted: look for
  // them first (at most every 50 ms, so a flood of new connections costs little).
  auto over = [&] {
    auto ps = per_source.find(source);
    return static_cast<int>(conns.size()) >= opts.MaxConnections ||
           (!proxy && ps != per_source.end() && ps->second >= opts.MaxConnectionsPerSource);
  };
  if (over() && MonotonicMs() - last_sweep_ms >= 50) SweepConnections();
  if (over()) PruneSource(source);
  int& from_source = per_source[source];
  // A client keeps a pool of idle connections: at its cap, a new one takes the place of
  // its oldest idle one; only an address whose every connection is in use is refused.
  if (!proxy && from_source >= opts.MaxConnectionsPerSource && !CloseOldestIdle(source)) {
    ++refused_connections;
    g_socket_close(sock, nullptr);
    return nullptr;
  }
  if (static_cast<int>(conns.size()) >= opts.MaxConnections && !EvictForNewcomer(source)) {
    if (from_source == 0) per_source.erase(source);
    ++refused_connections;
    g_socket_close(sock, nullptr);
    return nullptr;
  }
  ++per_source[source];
  g_object_ref(sock);
  Conn& c = conns[sock];
  c.source = std::move(source);
  c.proxy = proxy;
  c.last_ms = MonotonicMs();
  return &c;
}

void Server::Impl::PruneSource(const std::string& source) {
  for (auto it = conns.begin(); it != conns.end();) {
    Conn& c = it->second;
    bool between = c.busy <= 0 || (c.reading && !c.headers_done);
    if (c.source != source || c.upgraded || !between || !PeerClosed(it->first)) {
      ++it;
      continue;
    }
    g_socket_close(it->first, nullptr);
    if (auto ps = per_source.find(c.source); ps != per_source.end() && --ps->second <= 0) {
      per_source.erase(ps);
    }
    g_object_unref(it->first);
    it = conns.erase(it);
  }
}

bool Server::Impl::CloseOldestIdle(const std::string& source) {
  GSocket* pick = nullptr;
  int64_t pick_ms = 0;
  for (const auto& [sock, c] : conns) {
    bool idle = c.busy <= 0 || (c.reading && !c.headers_done && c.first_byte_ms == 0);
    if (c.source != source || c.upgraded || !idle) continue;
    if (pick == nullptr || c.last_ms < pick_ms) {
      pick = sock;
      pick_ms = c.last_ms;
    }
  }
  if (pick == nullptr) return false;
  Forget(pick);
  return true;
}

void Server::Impl::Forget(GSocket* sock) {
  auto it = conns.find(sock);
  if (it == conns.end()) return;
  if (auto ps = per_source.find(it->second.source); ps != per_source.end() && --ps->second <= 0) {
    per_source.erase(ps);
  }
  if (!g_socket_is_closed(sock)) {
    g_socket_shutdown(sock, TRUE, TRUE, nullptr);
    g_socket_close(sock, nullptr);
  }
  g_object_unref(sock);
  conns.erase(it);
}

bool Server::Impl::EvictForNewcomer(const std::string& source) {
  // The busiest address other than trusted proxies, and the newcomer's own count.
  std::map<std::string, int> counts;
  for (const auto& [sock, c] : conns) {
    if (!c.proxy) ++counts[c.source];
  }
  const std::string* busiest = nullptr;
  int most = 0;
  for (const auto& [src, n] : counts) {
    if (n > most) {
      most = n;
      busiest = &src;
    }
  }
  auto own = counts.find(source);
  int mine = own == counts.end() ? 0 : own->second;
  if (busiest == nullptr || most <= mine + 1) return false;
  // Of the busiest address: a connection waiting for or inside a request's headers
  // first, then any not yet upgraded, then any; the longest without progress of those.
  GSocket* pick = nullptr;
  int pick_rank = 3;
  int64_t pick_ms = 0;
  for (const auto& [sock, c] : conns) {
    if (c.source != *busiest || c.proxy) continue;
    int rank = (c.reading && !c.headers_done) || c.busy <= 0 ? 0 : !c.upgraded ? 1 : 2;
    if (pick == nullptr || rank < pick_rank || (rank == pick_rank && c.last_ms < pick_ms)) {
      pick = sock;
      pick_rank = rank;
      pick_ms = c.last_ms;
    }
  }
  if (pick == nullptr) return false;
  Forget(pick);
  ++evicted_connections;
  return true;
}

std::string Server::Impl::ClientOf(SoupServerMessage* msg) const {
  const char* host = soup_server_message_get_remote_host(msg);
  std::string peer = host ? host : "";
  if (proxies.Empty()) return peer;
  const char* fwd = soup_message_headers_get_list(soup_server_message_get_request_headers(msg),
                                                  "X-Forwarded-For");
  return ClientAddress(peer, fwd ? fwd : "", proxies);
}

// Loop thread: counts the requests in progress on each connection and notes when the
// client last made progress.
void Server::Impl::Track(SoupServerMessage* msg, int delta) {
  Conn* c = ConnOf(msg);
  if (c == nullptr) return;
  const int64_t now = MonotonicMs();
  c->busy += delta;
  c->reading = delta > 0;
  c->last_ms = now;
  if (delta <= 0) c->upload_started_ms = 0;
  if (delta > 0) {
    // The first request of a connection counts every byte received since it opened.
    bool first = c->started_ms == 0;
    c->headers_done = false;
    c->started_ms = now;
    c->first_byte_ms = 0;
    GSocket* sock = soup_server_message_get_socket(msg);
    c->received_at_start = first || sock == nullptr ? 0 : BytesReceived(g_socket_get_fd(sock));
    // Progress inside the request: more of its body, and its end.
    g_signal_connect(msg, "got-chunk",
                     G_CALLBACK(+[](SoupServerMessage* m, GBytes*, gpointer self) {
                       if (Conn* c = static_cast<Impl*>(self)->ConnOf(m))
                         c->last_ms = MonotonicMs();
                     }),
                     this);
    g_signal_connect(msg, "got-headers", G_CALLBACK(+[](SoupServerMessage* m, gpointer self) {
                       if (Conn* c = static_cast<Impl*>(self)->ConnOf(m)) {
                         c->headers_done = true;
                         c->last_ms = MonotonicMs();
                       }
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
// long, slow with a request's headers, stalled inside a request, still sending one past
// its time, or left open after a refused body.
void Server::Impl::SweepConnections() {
  const int64_t now = MonotonicMs();
  last_sweep_ms = now;
  const int64_t idle_ms = int64_t{opts.IdleTimeoutSeconds} * 1000;
  for (auto it = conns.begin(); it != conns.end();) {
    GSocket* sock = it->first;
    Conn& c = it->second;
    bool gone = g_socket_is_closed(sock);
    if (!gone && !c.upgraded) {
      // libsoup waits for the next request as soon as one ends: until a byte of it
      // arrives the connection is idle.
      bool waiting = c.reading && !c.headers_done;
      if (waiting && c.first_byte_ms == 0) {
        int64_t rx = BytesReceived(g_socket_get_fd(sock));
        if (rx < 0 || rx > c.received_at_start) c.first_byte_ms = now;
      }
      bool in_headers = waiting && c.first_byte_ms > 0;
      bool idle = c.busy <= 0 || (waiting && !in_headers);
      bool in_body = c.reading && c.headers_done;
      bool expired =
          (idle && now - std::max(c.last_ms, c.started_ms) > idle_ms) ||
          (in_headers && now - c.first_byte_ms > int64_t{opts.HeaderTimeoutSeconds} * 1000) ||
          (in_body && now - c.last_ms > int64_t{opts.RequestTimeoutSeconds} * 1000) ||
          (in_body && c.upload_started_ms == 0 &&
           now - c.started_ms > int64_t{opts.MaxRequestSeconds} * 1000) ||
          (c.upload_started_ms > 0 &&
           now - c.upload_started_ms > int64_t{opts.UploadTimeoutSeconds} * 1000) ||
          // The refusal has long been written; the rest of the body is not waited for.
          (c.refused_ms > 0 && now - c.refused_ms > 1000);
      if (!expired && idle) expired = PeerClosed(sock);
      if (expired) {
        g_socket_shutdown(sock, TRUE, TRUE, nullptr);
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
  // Large request bodies are freed on other threads; the allocator keeps their pages
  // unless asked to give them back.
  if (trim_memory.exchange(false)) malloc_trim(0);
}

}  // namespace vellumark::server
