// The event stream of each archive.
#include <algorithm>

#include "base/log.h"
#include "server/impl.h"

namespace vellumark::server {

using base::Json;

// Keeps each archive's event streams open and feeds them server-sent events. A request with a live
// session gets a reply whose on_loop hook registers the message in subscribers and, when its
// socket is known, in stream_watch. Published events and keep-alives then pass through a
// per-stream byte count that cuts off readers who fall too far behind. Streams, and the
// device-link sockets in socket_watch, are also closed when their session ends, either on request
// or after asking the store again.
Response Server::Impl::EventsAuth(const Request& req) {
  auto archive = Authenticate(req.token);
  if (!archive) return base::Is(archive, ErrBadToken) ? Unauthorized() : Internal(archive.error());
  Response r;
  std::string id = *archive;
  r.on_loop = [this, id, hash = TokenHash(req.token)](SoupServerMessage* msg) {
    Subscribe(msg, id, hash);
  };
  return r;
}

void Server::Impl::Subscribe(SoupServerMessage* msg, const std::string& archive,
                             const base::Bytes& token_hash) {
  soup_server_message_set_status(msg, 200, nullptr);
  g_object_set_data(G_OBJECT(msg), "vl-status", GINT_TO_POINTER(200));
  SoupMessageHeaders* h = soup_server_message_get_response_headers(msg);
  soup_message_headers_set_content_type(h, "text/event-stream", nullptr);
  soup_message_headers_replace(h, "Cache-Control", "no-cache");
  // The length is unknown while the stream is open, so the body goes out in chunks.
  soup_message_headers_set_encoding(h, SOUP_ENCODING_CHUNKED);
  // A line starting with a colon is a comment in an event stream: it gives the client its first
  // bytes without raising an event. The array must be static because libsoup keeps the pointer
  // instead of copying.
  static const char kHello[] = ": connected\n\n";
  soup_message_body_append(soup_server_message_get_response_body(msg), SOUP_MEMORY_STATIC, kHello,
                           sizeof kHello - 1);
  // Chunks are dropped once written, so a long-lived stream does not keep them all.
  soup_message_body_set_accumulate(soup_server_message_get_response_body(msg), FALSE);
  // One archive keeps a bounded number of streams: a new one ends its oldest (a device
  // that reconnects may leave its old stream behind, half open).
  std::vector<std::pair<uint64_t, SoupServerMessage*>> open;
  if (auto it = subscribers.find(archive); it != subscribers.end()) {
    for (SoupServerMessage* m : it->second) {
      auto w = stream_watch.find(m);
      // Streams already closed but not yet finished are still listed; they must not count towards
      // the limit.
      if (w != stream_watch.end() && !g_socket_is_closed(w->second.sock)) {
        open.emplace_back(w->second.opened, m);
      }
    }
  }
  // Pairs sort by their opening number first, so the oldest stream comes first.
  std::sort(open.begin(), open.end());
  // Leaves room for the new stream: with a limit of 2 and 2 open, 0 + 2 <= 2 ends the oldest and 1
  // + 2 <= 2 fails, so one stays beside the newcomer.
  for (size_t i = 0; i + static_cast<size_t>(opts.MaxStreamsPerArchive) <= open.size(); ++i) {
    EndStream(open[i].second, stream_watch[open[i].second]);
  }
  subscribers[archive].insert(msg);
  if (GSocket* sock = soup_server_message_get_socket(msg)) {
    Watch& w = stream_watch[msg];
    // The watch holds its own reference, so the socket can still be queried until the finished
    // handler gives it up.
    w.sock = G_SOCKET(g_object_ref(sock));
    w.archive = archive;
    w.token_hash = token_hash;
    w.opened = ++watches_opened;
    // Earlier replies on a kept-alive connection have acknowledged bytes too; the baseline keeps
    // them out of this stream's count. An unavailable count (negative) becomes 0.
    w.acked_base = std::max<int64_t>(0, BytesAcked(g_socket_get_fd(sock)));
  }
  struct Ctx {
    Impl* self;
    std::string archive;
  };
  // Takes the message out of both maps when it ends, however it ends. The context has its own copy
  // of the archive, since it outlives this call, and is deleted with the signal's closure.
  g_signal_connect_data(
      msg, "finished", G_CALLBACK(+[](SoupServerMessage* m, gpointer data) {
        auto* c = static_cast<Ctx*>(data);
        auto it = c->self->subscribers.find(c->archive);
        if (it != c->self->subscribers.end()) {
          it->second.erase(m);
          if (it->second.empty()) c->self->subscribers.erase(it);
        }
        if (auto w = c->self->stream_watch.find(m); w != c->self->stream_watch.end()) {
          g_object_unref(w->second.sock);
          c->self->stream_watch.erase(w);
        }
      }),
      new Ctx{this, archive}, [](gpointer data, GClosure*) { delete static_cast<Ctx*>(data); },
      G_CONNECT_DEFAULT);
}

// The text is copied because the caller's string may be gone before it is written. libsoup pauses
// a chunked reply that has run out of chunks, so each new one must unpause it.
void Server::Impl::SendChunk(SoupServerMessage* msg, const std::string& text) {
  soup_message_body_append(soup_server_message_get_response_body(msg), SOUP_MEMORY_COPY,
                           text.data(), text.size());
  soup_server_message_unpause(msg);
}

void Server::Impl::Publish(const std::string& archive, const proto::EventEnvelope& ev) {
  auto it = subscribers.find(archive);
  if (it == subscribers.end()) return;
  std::string data = proto::Encode(ev);
  // The blank line that ends an event is added below; a newline left from the encoding would add
  // another.
  if (!data.empty() && data.back() == '\n') data.pop_back();
  std::string text = "event: " + ev.Event + "\ndata: " + data + "\n\n";
  // Works on a copy, so a stream that finishes during the loop cannot invalidate the iteration.
  std::vector<SoupServerMessage*> subs(it->second.begin(), it->second.end());
  for (SoupServerMessage* m : subs) {
    auto w = stream_watch.find(m);
    if (w == stream_watch.end() || Queue(w->second, static_cast<int64_t>(text.size()))) {
      SendChunk(m, text);
    }
  }
}

void Server::Impl::KeepAlive() {
  static const std::string kText = ": keep-alive\n\n";
  std::vector<SoupServerMessage*> all;
  for (auto& [archive, subs] : subscribers) all.insert(all.end(), subs.begin(), subs.end());
  for (SoupServerMessage* m : all) {
    auto w = stream_watch.find(m);
    if (w == stream_watch.end() || Queue(w->second, static_cast<int64_t>(kText.size()))) {
      SendChunk(m, kText);
    }
  }
}

// Counts the bytes about to be sent and tells whether to send them; false means the stream is
// closed or has just been cut off.
bool Server::Impl::Queue(Watch& w, int64_t bytes) {
  if (g_socket_is_closed(w.sock)) return false;
  w.sent += bytes;
  int64_t acked = BytesAcked(g_socket_get_fd(w.sock));
  // Without a count from the socket the backlog is unknown, and the stream is not limited.
  if (acked < 0) return true;
  // With 5000 bytes sent, a baseline of 300 and 4300 acknowledged, 5000 - 4000 = 1000 bytes are
  // still outstanding.
  if (w.sent - (acked - w.acked_base) <= opts.MaxQueuedBytes) return true;
  // The reader has stopped reading: closing its connection frees what was queued for it
  // (libsoup ends the stream or socket when its next write fails).
  ++cut_slow_readers;
  g_socket_shutdown(w.sock, TRUE, TRUE, nullptr);
  g_socket_close(w.sock, nullptr);
  return false;
}

// Closes the socket but leaves the maps alone: their entries go when the message finishes. Ending
// a stream twice does nothing more.
void Server::Impl::EndStream(SoupServerMessage*, Watch& w) {
  if (g_socket_is_closed(w.sock)) return;
  g_socket_shutdown(w.sock, TRUE, TRUE, nullptr);
  g_socket_close(w.sock, nullptr);
}

void Server::Impl::EndSocket(SoupWebsocketConnection* conn, Watch& w, const char* reason) {
  // A socket whose closing has begun is left to finish it (closing twice is an error).
  if (soup_websocket_connection_get_state(conn) == SOUP_WEBSOCKET_STATE_OPEN) {
    soup_websocket_connection_close(conn, SOUP_WEBSOCKET_CLOSE_POLICY_VIOLATION, reason);
  }
  if (w.sock != nullptr && !g_socket_is_closed(w.sock)) {
    g_socket_shutdown(w.sock, TRUE, TRUE, nullptr);
    g_socket_close(w.sock, nullptr);
  }
}

void Server::Impl::RecheckSessions() {
  const int64_t now = Now();
  // A store that fails to answer does not end a session: the connection stays until a check says
  // plainly that it is over.
  auto ended = [&](const Watch& w) {
    auto live = store->SessionLive(w.token_hash, now);
    return live && !*live;
  };
  for (auto& [msg, w] : stream_watch) {
    if (!g_socket_is_closed(w.sock) && ended(w)) EndStream(msg, w);
  }
  // Collected first and looked up again before closing, since closing one may change socket_watch.
  std::vector<SoupWebsocketConnection*> gone;
  for (auto& [conn, w] : socket_watch) {
    if (!g_socket_is_closed(w.sock) && ended(w)) gone.push_back(conn);
  }
  for (SoupWebsocketConnection* conn : gone) {
    if (auto w = socket_watch.find(conn); w != socket_watch.end()) {
      EndSocket(conn, w->second, "session ended");
    }
  }
}

void Server::Impl::EndSessions(const std::string& archive, const base::Bytes& token_hash,
                               bool announce) {
  if (announce) {
    std::string hex;
    static const char kDigits[] = "0123456789abcdef";
    for (uint8_t b : token_hash) {
      hex += kDigits[b >> 4];
      hex += kDigits[b & 15];
    }
    // A failed announcement is logged, and the connections held here are still ended.
    if (auto st = store->Announce({"revoke", archive, hex}); !st) {
      base::Logf("%s", st.error().Text());
    }
  }
  // The maps belong to the loop thread, so the work moves there with its own copies of the
  // arguments.
  OnLoop([this, archive, token_hash] {
    // With neither an archive nor a hash, the filter below would match every connection; the store
    // is asked about each session instead.
    if (archive.empty() && token_hash.empty()) {
      RecheckSessions();
      return;
    }
    // An empty value matches anything: an archive alone ends all its sessions' connections, a hash
    // alone those of one session.
    auto matches = [&](const Watch& w) {
      return (archive.empty() || w.archive == archive) &&
             (token_hash.empty() || w.token_hash == token_hash);
    };
    for (auto& [msg, w] : stream_watch) {
      if (matches(w)) EndStream(msg, w);
    }
    std::vector<SoupWebsocketConnection*> gone;
    for (auto& [conn, w] : socket_watch) {
      if (matches(w)) gone.push_back(conn);
    }
    for (SoupWebsocketConnection* conn : gone) {
      if (auto w = socket_watch.find(conn); w != socket_watch.end()) {
        EndSocket(conn, w->second, "session ended");
      }
    }
  });
}

}  // namespace vellumark::server
