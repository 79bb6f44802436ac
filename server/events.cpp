// The event stream of each archive.
#include "server/impl.h"

namespace vellumark::server {

using base::Json;

Response Server::Impl::EventsAuth(const Request& req) {
  auto archive = Authenticate(req.token);
  if (!archive) return base::Is(archive, ErrBadToken) ? Unauthorized() : Internal(archive.error());
  Response r;
  std::string id = *archive;
  r.on_loop = [this, id](SoupServerMessage* msg) { Subscribe(msg, id); };
  return r;
}

void Server::Impl::Subscribe(SoupServerMessage* msg, const std::string& archive) {
  soup_server_message_set_status(msg, 200, nullptr);
  SoupMessageHeaders* h = soup_server_message_get_response_headers(msg);
  soup_message_headers_set_content_type(h, "text/event-stream", nullptr);
  soup_message_headers_replace(h, "Cache-Control", "no-cache");
  soup_message_headers_set_encoding(h, SOUP_ENCODING_CHUNKED);
  static const char kHello[] = ": connected\n\n";
  soup_message_body_append(soup_server_message_get_response_body(msg), SOUP_MEMORY_STATIC, kHello,
                           sizeof kHello - 1);
  subscribers[archive].insert(msg);
  struct Ctx {
    Impl* self;
    std::string archive;
  };
  g_signal_connect_data(
      msg, "finished", G_CALLBACK(+[](SoupServerMessage* m, gpointer data) {
        auto* c = static_cast<Ctx*>(data);
        auto it = c->self->subscribers.find(c->archive);
        if (it != c->self->subscribers.end()) {
          it->second.erase(m);
          if (it->second.empty()) c->self->subscribers.erase(it);
        }
      }),
      new Ctx{this, archive}, [](gpointer data, GClosure*) { delete static_cast<Ctx*>(data); },
      G_CONNECT_DEFAULT);
}

void Server::Impl::SendChunk(SoupServerMessage* msg, const std::string& text) {
  soup_message_body_append(soup_server_message_get_response_body(msg), SOUP_MEMORY_COPY,
                           text.data(), text.size());
  soup_server_message_unpause(msg);
}

void Server::Impl::Publish(const std::string& archive, const proto::EventEnvelope& ev) {
  auto it = subscribers.find(archive);
  if (it == subscribers.end()) return;
  std::string data = proto::Encode(ev);
  if (!data.empty() && data.back() == '\n') data.pop_back();
  std::string text = "event: " + ev.Event + "\ndata: " + data + "\n\n";
  for (SoupServerMessage* m : it->second) SendChunk(m, text);
}

void Server::Impl::KeepAlive() {
  for (auto& [archive, subs] : subscribers) {
    for (SoupServerMessage* m : subs) SendChunk(m, ": keep-alive\n\n");
  }
}

}  // namespace vellumark::server
