// Accounting of client connections.
#include <cerrno>

#include <sys/socket.h>

#include "server/impl.h"

namespace vellumark::server {

using base::Json;

// Loop thread: the entry of the message's connection, made (and the socket referenced)
// on first sight; nullptr when the message has no socket.
Server::Impl::Conn* Server::Impl::ConnOf(SoupServerMessage* msg) {
  GSocket* sock = soup_server_message_get_socket(msg);
  if (sock == nullptr) return nullptr;
  auto [it, added] = conns.try_emplace(sock);
  if (added) g_object_ref(sock);
  return &it->second;
}

// Loop thread: counts the requests in progress on each connection.
void Server::Impl::Track(SoupServerMessage* msg, int delta) {
  if (Conn* c = ConnOf(msg)) c->busy += delta;
}

// Loop thread: closes the connections whose client has closed them while no request
// was in progress. libsoup 3.2 never notices that end of a kept-alive connection and
// keeps its descriptor for good; a client that does not reuse its connections would
// so use up the server's descriptors, after which no connection is accepted and every
// new request waits in vain for its reply.
void Server::Impl::SweepConnections() {
  for (auto it = conns.begin(); it != conns.end();) {
    GSocket* sock = it->first;
    bool gone = g_socket_is_closed(sock);
    if (!gone && it->second.busy <= 0 && !it->second.upgraded) {
      char c;
      ssize_t n = recv(g_socket_get_fd(sock), &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        g_socket_close(sock, nullptr);
        gone = true;
      }
    }
    if (gone) {
      g_object_unref(sock);
      it = conns.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace vellumark::server
