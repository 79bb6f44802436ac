// For tests: a loopback HTTP server that answers each path with a scripted reply and
// records the paths it was asked for. Header-only, used by the tests of this package
// and of the local API.
#pragma once

#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <libsoup/soup.h>

namespace vellumark::locale::testing {

struct Reply {
  int status = 200;
  std::string body;
  bool hang = false;  // accept the request and never answer
};

class ScriptedServer {
 public:
  ScriptedServer() {
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    std::promise<void> ready;
    thread_ = std::thread([&] {
      g_main_context_push_thread_default(ctx_);
      server_ = soup_server_new(nullptr, nullptr);
      soup_server_add_handler(server_, "/", &ScriptedServer::Handle, this, nullptr);
      GSocketAddress* sa = g_inet_socket_address_new_from_string("127.0.0.1", 0);
      soup_server_listen(server_, sa, static_cast<SoupServerListenOptions>(0), nullptr);
      g_object_unref(sa);
      GSList* l = soup_server_get_listeners(server_);
      GSocketAddress* local = g_socket_get_local_address(G_SOCKET(l->data), nullptr);
      port_ = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(local));
      g_object_unref(local);
      g_slist_free(l);
      ready.set_value();
      g_main_loop_run(loop_);
      soup_server_disconnect(server_);
      for (SoupServerMessage* m : hung_) g_object_unref(m);
      g_object_unref(server_);
      while (g_main_context_iteration(ctx_, FALSE)) {
      }
      g_main_context_pop_thread_default(ctx_);
    });
    ready.get_future().wait();
  }
  ~ScriptedServer() {
    g_main_context_invoke(
        ctx_,
        [](gpointer l) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(l));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Paths without a reply get 404.
  void Set(const std::string& path, Reply reply) {
    std::lock_guard lock(mu_);
    replies_[path] = std::move(reply);
  }
  std::vector<std::string> Paths() {
    std::lock_guard lock(mu_);
    return paths_;
  }

 private:
  static void Handle(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer p) {
    auto* self = static_cast<ScriptedServer*>(p);
    std::string path = g_uri_get_path(soup_server_message_get_uri(msg));
    Reply r{404, "no such path"};
    {
      std::lock_guard lock(self->mu_);
      self->paths_.push_back(path);
      if (auto it = self->replies_.find(path); it != self->replies_.end()) r = it->second;
    }
    if (r.hang) {
      soup_server_message_pause(msg);
      self->hung_.push_back(SOUP_SERVER_MESSAGE(g_object_ref(msg)));
      return;
    }
    soup_server_message_set_status(msg, r.status, nullptr);
    soup_server_message_set_response(msg, "text/plain", SOUP_MEMORY_COPY, r.body.data(),
                                     r.body.size());
  }

  GMainContext* ctx_;
  GMainLoop* loop_;
  SoupServer* server_ = nullptr;
  std::thread thread_;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::map<std::string, Reply> replies_;
  std::vector<std::string> paths_;
  std::vector<SoupServerMessage*> hung_;  // loop thread only
};

}  // namespace vellumark::locale::testing
