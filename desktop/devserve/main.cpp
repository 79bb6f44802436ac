// vellumark-devserve --listen 127.0.0.1:PORT
//
// Serves the program's asset handler (the embedded interface and the local API) over
// plain HTTP on a loopback address, for browser tests and interface development. It
// reads VL_SERVER, VL_STATE and VL_KEYCHAIN like the program. Stops on SIGINT/SIGTERM.
//
// VL_DEV_IMAP=[DOMAIN=]HOST:PORT (a loopback address) sends mail accounts (every one,
// or those at DOMAIN) to that implicit-TLS IMAP server instead of the provider table
// and auto-detection (see imaproute.h); the server's certificate is checked against
// the usual roots (SSL_CERT_FILE names a private CA); accounts that sign in with the
// provider go there too. VL_DEV_OAUTH_PROVIDERS (JSON, the tenant document's
// "oauth_providers" form) replaces the sign-in providers, so that a test authorization
// server on loopback stands in for them. VL_DEV_DNS (HOST:PORT) is the DNS server that
// finds the sign-in provider of a company domain.
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include <glib-unix.h>
#include <libsoup/soup.h>

#include "base/log.h"
#include "desktop/devserve/imaproute.h"
#include "desktop/devserve/listen.h"
#include "desktop/internal/app/app.h"
#include "desktop/internal/app/config.h"
#include "desktop/internal/cloudapi/body_pipe.h"
#include "desktop/internal/statedb/db.h"
#include "desktop/localapi/localapi.h"
#include "desktop/shell/assets.h"
#include "desktop/shell/body_pump.h"
#include "desktop/shell/dispatch.h"
#include "desktop/shell/embedfs.h"

namespace {

using namespace vellumark;

// The user data of both request callbacks. It lives in a block of Serve and borrows the
// dispatcher, so the handlers must be off the server before that block ends.
struct Server {
  shell::Dispatcher* dispatcher;
  devserve::HostCheck hosts;
};

// Fills in the reply but does not resume a paused message; a caller that paused it does so
// afterwards.
void Reply(SoupServerMessage* msg, const clientapi::Response& response) {
  soup_server_message_set_status(msg, static_cast<guint>(response.status), nullptr);
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
  for (const auto& [name, value] : response.headers) {
    // libsoup works out the length from the body it is given, and the type is passed to
    // set_response below, so appending either here could send it twice. The comparison ignores
    // case because HTTP header names do.
    if (g_ascii_strcasecmp(name.c_str(), "Content-Length") == 0 ||
        g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
      continue;
    }
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  std::string type = response.Header("Content-Type");
  // SOUP_MEMORY_COPY makes libsoup take its own copy, since `response` may be gone before the
  // bytes reach the socket.
  soup_server_message_set_response(msg, type.empty() ? nullptr : type.c_str(), SOUP_MEMORY_COPY,
                                   response.body.data(), response.body.size());
}

// The request without its body; a refusal when it must not be served.
std::optional<clientapi::Response> ReadHead(Server* server, SoupServerMessage* msg,
                                            clientapi::Request* req) {
  SoupMessageHeaders* in = soup_server_message_get_request_headers(msg);
  req->method = soup_server_message_get_method(msg);
  const char* host = soup_message_headers_get_one(in, "Host");
  const char* origin = soup_message_headers_get_one(in, "Origin");
  if (auto refused = server->hosts.Check(req->method, host ? host : "", origin ? origin : "")) {
    return clientapi::WriteText(403, *refused);
  }
  GUri* uri = soup_server_message_get_uri(msg);
  char* path = g_uri_unescape_string(g_uri_get_path(uri), nullptr);
  if (path == nullptr) return clientapi::WriteText(400, "400 bad request");
  req->path = *path != '\0' ? path : "/";
  g_free(path);
  if (const char* q = g_uri_get_query(uri)) req->query = q;
  SoupMessageHeadersIter it;
  soup_message_headers_iter_init(&it, in);
  const char* name = nullptr;
  const char* value = nullptr;
  while (soup_message_headers_iter_next(&it, &name, &value)) req->headers.emplace_back(name, value);
  return std::nullopt;
}

// A request whose body goes to its handler as it arrives. The handler starts as soon as
// the headers are read; the reply is sent once both the body has been read and the
// handler has answered, whichever comes last.
struct Streamed {
  SoupServerMessage* msg = nullptr;  // a reference while the handler runs
  std::shared_ptr<cloudapi::BodyPipe> pipe;
  std::optional<clientapi::Response> reply;  // the handler's answer
  bool body_read = false;                    // the main handler ran and waits for `reply`
  bool paused = false;                       // paused because the pipe was full
};

// For the case where the body was read before the handler answered. HandleRequest has paused the
// message by then, so the reply is set first and the message resumed after it.
void ReplyStreamed(const std::shared_ptr<Streamed>& st) {
  Reply(st->msg, *st->reply);
  soup_server_message_unpause(st->msg);
}

// Runs after the headers of every request: a streamed route starts its handler here.
void EarlyRequest(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer data) {
  auto* server = static_cast<Server*>(data);
  const char* method = soup_server_message_get_method(msg);
  GUri* uri = soup_server_message_get_uri(msg);
  if (!clientapi::TakesBodyStream(method != nullptr ? method : "", g_uri_get_path(uri))) return;
  clientapi::Request req;
  if (ReadHead(server, msg, &req)) return;  // the main handler refuses it
  auto st = std::make_shared<Streamed>();
  st->msg = msg;
  std::weak_ptr<Streamed> weak = st;
  st->pipe = std::make_shared<cloudapi::BodyPipe>(shell::kBodyPipeBytes, [weak] {
    auto* hold = new std::weak_ptr<Streamed>(weak);
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer d) -> gboolean {
          if (auto s = static_cast<std::weak_ptr<Streamed>*>(d)->lock(); s && s->paused) {
            s->paused = false;
            soup_server_message_unpause(s->msg);
          }
          return G_SOURCE_REMOVE;
        },
        hold, [](gpointer d) { delete static_cast<std::weak_ptr<Streamed>*>(d); });
  });
  req.bodyStream = st->pipe;
  soup_message_body_set_accumulate(soup_server_message_get_request_body(msg), FALSE);
  g_object_set_data_full(G_OBJECT(msg), "vl-streamed", new std::shared_ptr<Streamed>(st),
                         [](gpointer p) { delete static_cast<std::shared_ptr<Streamed>*>(p); });
  g_signal_connect(msg, "got-chunk", G_CALLBACK(+[](SoupServerMessage* m, GBytes* chunk, gpointer) {
                     auto& s = *static_cast<std::shared_ptr<Streamed>*>(
                         g_object_get_data(G_OBJECT(m), "vl-streamed"));
                     gsize n = 0;
                     const auto* p = static_cast<const uint8_t*>(g_bytes_get_data(chunk, &n));
                     if (!s->pipe->Push(base::ByteView(p, n)) && !s->paused) {
                       s->paused = true;
                       soup_server_message_pause(m);
                     }
                   }),
                   nullptr);
  g_signal_connect(msg, "got-body", G_CALLBACK(+[](SoupServerMessage* m, gpointer) {
                     auto& s = *static_cast<std::shared_ptr<Streamed>*>(
                         g_object_get_data(G_OBJECT(m), "vl-streamed"));
                     s->pipe->Close();
                   }),
                   nullptr);
  g_signal_connect(msg, "finished", G_CALLBACK(+[](SoupServerMessage* m, gpointer) {
                     auto& s = *static_cast<std::shared_ptr<Streamed>*>(
                         g_object_get_data(G_OBJECT(m), "vl-streamed"));
                     s->pipe->Fail("connection closed");
                   }),
                   nullptr);
  g_object_ref(msg);
  server->dispatcher->Dispatch(std::move(req), [st](clientapi::Response r) {
    st->pipe->Abandon();
    st->reply = std::move(r);
    if (st->body_read) ReplyStreamed(st);
    g_object_unref(st->msg);
  });
}

void HandleRequest(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer data) {
  auto* server = static_cast<Server*>(data);
  if (auto* held = static_cast<std::shared_ptr<Streamed>*>(
          g_object_get_data(G_OBJECT(msg), "vl-streamed"))) {
    std::shared_ptr<Streamed> st = *held;
    st->body_read = true;
    // The handler answered while the body was arriving. The message is not paused at this point,
    // so setting the reply is enough and libsoup sends it on return.
    if (st->reply) {
      Reply(msg, *st->reply);
    } else {
      soup_server_message_pause(msg);  // ReplyStreamed answers and resumes it
    }
    return;
  }
  clientapi::Request req;
  if (auto refused = ReadHead(server, msg, &req)) {
    Reply(msg, *refused);
    return;
  }
  GBytes* body = soup_message_body_flatten(soup_server_message_get_request_body(msg));
  gsize size = 0;
  const char* bytes = static_cast<const char*>(g_bytes_get_data(body, &size));
  // g_bytes_get_data gives null for an empty body, hence the empty literal. The explicit size
  // keeps zero bytes inside a body.
  req.body.assign(bytes != nullptr ? bytes : "", size);
  g_bytes_unref(body);

  if (!shell::AssetHandler::GoesToAPI(req)) {
    // This path does not pause the message, so the reply must be in place when the handler
    // returns, which is when libsoup sends it.
    server->dispatcher->Dispatch(std::move(req), [msg](clientapi::Response r) { Reply(msg, r); });
    return;
  }
  // An API call may answer after this function has returned. The pause holds the response back and
  // the reference keeps the message alive meanwhile; the callback sets the reply, then resumes,
  // then releases.
  soup_server_message_pause(msg);
  g_object_ref(msg);
  server->dispatcher->Dispatch(std::move(req), [msg](clientapi::Response r) {
    Reply(msg, r);
    soup_server_message_unpause(msg);
    g_object_unref(msg);
  });
}

// Serves until SIGINT or SIGTERM; returns the exit status. The local API and its
// background work have stopped when it returns.
int Serve(const app::Runtime& runtime, const app::EnvLookup& env, statedb::DB* db,
          const devserve::ListenAddress& address, const std::string& listen,
          const std::optional<devserve::IMAPRoute>& imap) {
  localapi::Config config{runtime, app::ServerBaseURL(runtime.Tenant, env),
                          app::KeychainService(runtime.Tenant, env)};
  if (imap) {
    devserve::ApplyIMAPRoute(*imap, &config.imap_connect, &config.imap_detect);
    devserve::ApplyIMAPRoute(*imap, &config.token_connect);
  }
  if (auto dns = env("VL_DEV_DNS"); dns) config.dns_server = *dns;
  clientapi::Handler api = localapi::BuildLocalAPI(config, db);
  auto assets = shell::AssetHandler::New(shell::EmbeddedFS(shell::EmbeddedFrontendFiles()), api);
  if (!assets) {
    base::Logf("vellumark-devserve: embed frontend/dist: %v", assets.error());
    return 1;
  }

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  int status = 0;
  {
    shell::Dispatcher dispatcher(&*assets, nullptr,
                                 {.log_requests = shell::RequestLoggingFromEnv()});
    SoupServer* soup = soup_server_new("server-header", "vellumark-devserve", nullptr);
    GError* error = nullptr;
    GSocketAddress* sockaddr =
        g_inet_socket_address_new_from_string(address.host.c_str(), address.port);
    if (!soup_server_listen(soup, sockaddr, static_cast<SoupServerListenOptions>(0), &error)) {
      base::Logf("vellumark-devserve: listen on %s: %s", listen, error->message);
      g_error_free(error);
      status = 1;
    } else {
      guint port = address.port;
      GSList* uris = soup_server_get_uris(soup);
      if (uris != nullptr) {
        port = static_cast<guint>(g_uri_get_port(static_cast<GUri*>(uris->data)));
      }
      g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
      Server server{&dispatcher, devserve::HostCheck(address, port)};
      soup_server_add_early_handler(soup, nullptr, EarlyRequest, &server, nullptr);
      soup_server_add_handler(soup, nullptr, HandleRequest, &server, nullptr);
      auto quit = +[](gpointer l) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_CONTINUE;
      };
      guint sigint = g_unix_signal_add(SIGINT, quit, loop);
      guint sigterm = g_unix_signal_add(SIGTERM, quit, loop);
      base::Logf("vellumark-devserve: serving http://%s/", devserve::HostPort(address.host, port));
      g_main_loop_run(loop);
      g_source_remove(sigint);
      g_source_remove(sigterm);
      soup_server_remove_handler(soup, nullptr);
      soup_server_disconnect(soup);
    }
    g_object_unref(sockaddr);
    g_object_unref(soup);
  }
  g_main_loop_unref(loop);
  return status;
}

int Run(int argc, char** argv) {
  std::string listen;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--listen" && i + 1 < argc) {
      listen = argv[++i];
    } else if (arg.starts_with("--listen=")) {
      listen = std::string(arg.substr(strlen("--listen=")));
    } else {
      std::fprintf(stderr, "usage: vellumark-devserve --listen 127.0.0.1:PORT\n");
      return 2;
    }
  }
  if (listen.empty()) {
    std::fprintf(stderr, "usage: vellumark-devserve --listen 127.0.0.1:PORT\n");
    return 2;
  }
  auto address = devserve::ParseLoopback(listen);
  if (!address) {
    base::Logf("vellumark-devserve: %v", address.error());
    return 2;
  }

  app::EnvLookup env = app::ProcessEnv();
  std::optional<devserve::IMAPRoute> imap;
  if (auto dev_imap = env("VL_DEV_IMAP"); dev_imap && !dev_imap->empty()) {
    auto parsed = devserve::ParseIMAPRoute(*dev_imap);
    if (!parsed) {
      base::Logf("vellumark-devserve: %v", parsed.error());
      return 2;
    }
    imap = *parsed;
    base::Logf("vellumark-devserve: %s", devserve::DescribeIMAPRoute(*imap));
  }
  app::Runtime runtime = app::LoadRuntime(app::EmbeddedTenantDocument(), app::BuildVersion());
  if (auto providers = env("VL_DEV_OAUTH_PROVIDERS"); providers && !providers->empty()) {
    runtime.Tenant.OAuthProviders = *providers;
  }
  auto opened = statedb::DB::Open(app::StatePath(env));
  if (!opened) {
    base::Logf("vellumark-devserve: open state db: %v", opened.error());
    return 1;
  }
  std::unique_ptr<statedb::DB> db = std::move(*opened);
  int status = Serve(runtime, env, db.get(), *address, listen, imap);
  if (auto closed = db->Close(); !closed) base::Logf("vellumark-devserve: %v", closed.error());
  return status;
}

}  // namespace

int main(int argc, char** argv) { return Run(argc, argv); }
