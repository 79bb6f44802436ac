// The device-link WebSocket relay: text messages go to the archive's other sockets, on
// this process and, through the store's notices, on the others sharing its store.
#include <algorithm>
#include <cstdlib>

#include "base/log.h"
#include "server/impl.h"

namespace vellumark::server {

using base::Json;

// Checks the bearer token and leaves the archive and token on the message, where AcceptSocket
// reads them back. GLib owns the copies and frees them with g_free.
void Server::Impl::AuthorizeSocket(SoupServerMessage* msg) {
  auto archive = Authenticate(BearerToken(msg));
  if (!archive) {
    Refuse(msg, base::Is(archive, ErrBadToken) ? Unauthorized() : Internal(archive.error()));
    return;
  }
  g_object_set_data_full(G_OBJECT(msg), "vl-archive", g_strdup(archive->c_str()), g_free);
  g_object_set_data_full(G_OBJECT(msg), "vl-token", g_strdup(BearerToken(msg).c_str()), g_free);
}

void Server::Impl::AcceptSocket(SoupServerMessage* msg, SoupWebsocketConnection* conn) {
  // From here on the idle, header and body time-outs of SweepConnections no longer apply to this
  // connection.
  if (Conn* c = ConnOf(msg)) c->upgraded = true;
  const char* archive = static_cast<const char*>(g_object_get_data(G_OBJECT(msg), "vl-archive"));
  if (archive == nullptr || stopping) {
    soup_websocket_connection_close(conn, SOUP_WEBSOCKET_CLOSE_POLICY_VIOLATION, nullptr);
    return;
  }
  // One archive keeps a bounded number of sockets: a new one ends its oldest.
  std::vector<std::pair<uint64_t, SoupWebsocketConnection*>> open;
  if (auto it = sockets.find(archive); it != sockets.end()) {
    for (SoupWebsocketConnection* s : it->second) {
      auto w = socket_watch.find(s);
      if (w != socket_watch.end() &&
          soup_websocket_connection_get_state(s) == SOUP_WEBSOCKET_STATE_OPEN) {
        open.emplace_back(w->second.opened, s);
      }
    }
  }
  // Pairs sort by their opening number first, so the oldest socket comes first.
  std::sort(open.begin(), open.end());
  // Leaves room for the new socket: with a limit of 4 and 4 open, only i = 0 passes (0 + 4 <= 4),
  // so one is ended and three remain beside the newcomer.
  for (size_t i = 0; i + static_cast<size_t>(opts.MaxStreamsPerArchive) <= open.size(); ++i) {
    EndSocket(open[i].second, socket_watch[open[i].second], "too many sockets");
  }
  // This reference belongs to the entry in the sockets set and is given back by the "closed"
  // handler.
  g_object_ref(conn);
  soup_websocket_connection_set_keepalive_interval(conn, 30);
  // The join messages are small; a larger one closes the socket.
  soup_websocket_connection_set_max_incoming_payload_size(
      conn, static_cast<guint64>(opts.MaxLinkMessageBytes));
  sockets[archive].insert(conn);
  if (GSocket* sock = soup_server_message_get_socket(msg)) {
    Watch& w = socket_watch[conn];
    // The watch holds its own reference, so the GSocket outlives the message for as long as the
    // watch exists.
    w.sock = G_SOCKET(g_object_ref(sock));
    w.archive = archive;
    const char* token = static_cast<const char*>(g_object_get_data(G_OBJECT(msg), "vl-token"));
    w.token_hash = TokenHash(token ? token : "");
    // A counter rather than a clock reading, so no two sockets tie when the oldest is sought.
    w.opened = ++watches_opened;
    // The acknowledged bytes so far are the starting point for this socket; a negative reading
    // counts as 0.
    w.acked_base = std::max<int64_t>(0, BytesAcked(g_socket_get_fd(sock)));
  }
  struct Ctx {
    Impl* self;
    std::string archive;
    Bucket messages;  // this socket's allowance of messages
  };
  // Both handlers share this context, and the message bucket starts full. Only the "closed"
  // connection gets a destroy function; giving "message" one too would free the context twice.
  auto* c =
      new Ctx{this, archive, {static_cast<double>(opts.LinkBurst), g_get_monotonic_time() / 1000}};
  g_signal_connect_data(
      conn, "message",
      G_CALLBACK(+[](SoupWebsocketConnection* from, gint type, GBytes* message, gpointer data) {
        auto* c = static_cast<Ctx*>(data);
        if (type != SOUP_WEBSOCKET_DATA_TEXT) return;
        // A message over budget is dropped before it reaches anyone, and the socket stays open.
        if (!c->self->LinkAllowed(c->archive, &c->messages, g_bytes_get_size(message))) return;
        c->self->RelayLocal(c->archive, from, message);
        // Devices of the archive connected to other processes sharing the store.
        gsize len = 0;
        const auto* p = static_cast<const char*>(g_bytes_get_data(message, &len));
        // Local peers have been served by now, so a failed notice is only logged. An empty message
        // may have a null data pointer, which std::string must not be given.
        if (auto st = c->self->store->Announce({"relay", c->archive, std::string(p ? p : "", len)});
            !st) {
          base::Logf("%s", st.error().Text());
        }
      }),
      c, nullptr, G_CONNECT_DEFAULT);
  g_signal_connect_data(
      conn, "closed", G_CALLBACK(+[](SoupWebsocketConnection* conn, gpointer data) {
        auto* c = static_cast<Ctx*>(data);
        auto it = c->self->sockets.find(c->archive);
        // The reference is released only if this call took the socket out of the set, so it cannot
        // be released twice. The archive's entry goes with its last socket.
        if (it != c->self->sockets.end() && it->second.erase(conn) > 0) {
          if (it->second.empty()) c->self->sockets.erase(it);
          g_object_unref(conn);
        }
        // Looked up separately, because a connection whose message had no socket never got a
        // watch.
        if (auto w = c->self->socket_watch.find(conn); w != c->self->socket_watch.end()) {
          g_object_unref(w->second.sock);
          c->self->socket_watch.erase(w);
        }
      }),
      c, [](gpointer data, GClosure*) { delete static_cast<Ctx*>(data); }, G_CONNECT_DEFAULT);
}

namespace {

// Refills `b` at `per_second` up to `burst` and takes `cost` when it holds that much.
bool TakeFrom(Server::Impl::Bucket* b, double burst, double per_second, double cost,
              int64_t now_ms) {
  // Time is credited only when the clock has moved on. With 2 tokens, 4 per second and 500 ms
  // passed, the bucket holds 4; a cost of 5 is then refused and the 4 stay. A cost above the burst
  // can never pass.
  if (now_ms > b->at_ms) {
    b->tokens =
        std::min(burst, b->tokens + static_cast<double>(now_ms - b->at_ms) * per_second / 1000);
    b->at_ms = now_ms;
  }
  if (b->tokens < cost) return false;
  b->tokens -= cost;
  return true;
}

}  // namespace

// Charges one message to the socket's bucket, then its bytes to the bucket shared by the archive's
// sockets. A message refused at the second step has still used up its socket token. Relays coming
// in through Deliver are not charged here.
bool Server::Impl::LinkAllowed(const std::string& archive, Bucket* socket_messages, size_t bytes) {
  const int64_t now = g_get_monotonic_time() / 1000;
  if (!TakeFrom(socket_messages, opts.LinkBurst, opts.LinkPerSecond, 1, now)) {
    ++dropped_link_messages;
    return false;
  }
  const double burst = static_cast<double>(opts.ArchiveLinkBurstBytes);
  // An archive without an entry starts with a full bucket; an existing one keeps its level.
  auto [it, added] = link_budget.try_emplace(archive, Bucket{burst, now});
  if (!TakeFrom(&it->second, burst, static_cast<double>(opts.ArchiveLinkBytesPerSecond),
                static_cast<double>(bytes), now)) {
    ++dropped_link_messages;
    return false;
  }
  // Budgets refilled completely are forgotten, so the table holds only busy archives.
  if (link_budget.size() > 1024) {
    for (auto b = link_budget.begin(); b != link_budget.end();) {
      // Works out the level a refill would give now, without changing the bucket. Dropping a full
      // one loses nothing, as the next message would create it full again.
      bool full = b->second.tokens + static_cast<double>(now - b->second.at_ms) *
                                         static_cast<double>(opts.ArchiveLinkBytesPerSecond) /
                                         1000 >=
                  burst;
      b = full ? link_budget.erase(b) : std::next(b);
    }
  }
  return true;
}

void Server::Impl::RelayLocal(const std::string& archive, SoupWebsocketConnection* from,
                              GBytes* message) {
  auto it = sockets.find(archive);
  if (it == sockets.end()) return;
  // Iterates over a copy, because the "closed" handler erases from the set and would invalidate
  // its iterators if a peer ended during the loop.
  std::vector<SoupWebsocketConnection*> peers(it->second.begin(), it->second.end());
  for (SoupWebsocketConnection* to : peers) {
    if (to == from || soup_websocket_connection_get_state(to) != SOUP_WEBSOCKET_STATE_OPEN) {
      continue;
    }
    // A peer that does not read is cut off rather than queued for without end.
    auto w = socket_watch.find(to);
    // A peer without a watch has no backlog to check and is sent the message directly.
    if (w != socket_watch.end() &&
        !Queue(w->second, static_cast<int64_t>(g_bytes_get_size(message)))) {
      continue;
    }
    soup_websocket_connection_send_message(to, SOUP_WEBSOCKET_DATA_TEXT, message);
  }
}

// Acts on a notice from the store according to its topic; other topics are ignored.
void Server::Impl::Deliver(const Notice& n) {
  if (stopping) return;
  if (n.Topic == "log") {
    uint64_t seq = std::strtoull(n.Data.c_str(), nullptr, 10);
    Publish(n.Archive, proto::EventEnvelope{n.Archive, std::string(proto::kEventLogAppended), seq});
  } else if (n.Topic == "revoke") {
    base::Bytes hash;
    // Turns hex back into bytes, two digits at a time: "0aff" gives 10 and 255. An odd last digit
    // is left out.
    for (size_t i = 0; i + 1 < n.Data.size(); i += 2) {
      hash.push_back(static_cast<uint8_t>(std::strtoul(n.Data.substr(i, 2).c_str(), nullptr, 16)));
    }
    EndSessions(n.Archive, hash, false);
  } else if (n.Topic == "relay") {
    // No local socket is the sender here, so nullptr lets the message reach all of the archive's
    // open sockets. g_bytes_new copies the data, and the reference is dropped once the relay
    // returns.
    GBytes* message = g_bytes_new(n.Data.data(), n.Data.size());
    RelayLocal(n.Archive, nullptr, message);
    g_bytes_unref(message);
  }
}

}  // namespace vellumark::server
