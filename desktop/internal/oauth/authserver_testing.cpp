/*
 * Runs an OAuth authorization server on the loopback address for tests, with a client-side helper
 * that answers its consent page. The server has its own thread and GLib main context; request
 * handlers run there, while tests call the public methods from other threads, so the token tables
 * are guarded by mu_. A consent yields a one-use code, /token trades it for an access and a
 * refresh token, and both point to a numbered grant. Revoking marks the grant, which disables its
 * tokens at once without searching for them. Start must succeed before the base URL is useful,
 * because the port is learned there.
 */
#include "desktop/internal/oauth/authserver_testing.h"

#include <future>

#include "base/bytes.h"
#include "base/format.h"
#include "base/json.h"
#include "base/uuid.h"
#include "desktop/internal/oauth/pkce.h"
#include "desktop/internal/oauth/redirect.h"
#include "desktop/internal/oauth/token.h"

namespace vellumark::oauth::testing {
namespace {

using Form = std::map<std::string, std::string>;

// Copies the entries and leaves the table to its owner. A request without a query passes a null
// table, which gives an empty form.
Form ToForm(GHashTable* table) {
  Form out;
  if (table == nullptr) return out;
  GHashTableIter it;
  gpointer k, v;
  g_hash_table_iter_init(&it, table);
  while (g_hash_table_iter_next(&it, &k, &v)) {
    out[static_cast<const char*>(k)] = v != nullptr ? static_cast<const char*>(v) : "";
  }
  return out;
}

Form BodyForm(SoupServerMessage* msg) {
  SoupMessageBody* body = soup_server_message_get_request_body(msg);
  // An empty body may have a null data pointer, from which a std::string can't be built.
  std::string text(body->data != nullptr ? body->data : "", static_cast<size_t>(body->length));
  GHashTable* t = soup_form_decode(text.c_str());
  Form f = ToForm(t);
  // soup_form_decode hands over ownership; the strings are already copied into the form, so the
  // table can go.
  g_hash_table_unref(t);
  return f;
}

// A missing field and an empty one look the same to the callers.
std::string Get(const Form& f, const std::string& k) {
  auto it = f.find(k);
  return it == f.end() ? std::string() : it->second;
}

void Reply(SoupServerMessage* msg, int status, const std::string& type, const std::string& body) {
  soup_server_message_set_status(msg, static_cast<guint>(status), nullptr);
  soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Cache-Control",
                               "no-store");
  // SOUP_MEMORY_COPY is needed because the response is sent after the handler returns, when the
  // caller's string may be gone.
  soup_server_message_set_response(msg, type.c_str(), SOUP_MEMORY_COPY, body.data(), body.size());
}

void JSONReply(SoupServerMessage* msg, int status, const base::Json& j) {
  Reply(msg, status, "application/json", base::EncodeJSON(j));
}

void OAuthError(SoupServerMessage* msg, int status, const std::string& code) {
  JSONReply(msg, status, base::Json{{"error", code}});
}

// 24 bytes make 32 base64url characters without padding, so a token with the prefix "rt-" is 35
// characters long.
std::string NewToken(std::string_view prefix) {
  return std::string(prefix) + base::Base64URLEncode(base::RandomBytes(24));
}

// Searching from the end with position 0 matches at the start of the string or not at all. The
// colon means the redirect must name a port, and "localhost" does not pass.
bool IsLoopbackRedirect(const std::string& uri) { return uri.rfind("http://127.0.0.1:", 0) == 0; }

}  // namespace

// Lets a test in another process drive the server over HTTP. The methods called here take mu_
// themselves, so the handler must not hold it when calling them.
void AuthServer::OnTestControl(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*,
                               gpointer self_ptr) {
  auto* self = static_cast<AuthServer*>(self_ptr);
  std::string p = path;
  if (p == "/test/expire") {
    self->ExpireAccessTokens();
  } else if (p == "/test/revoke-all") {
    self->RevokeAll();
  } else if (p == "/test/requests") {
    base::Json counts = base::Json::object();
    {
      // The lock covers the copying of the counts and is released before the reply is built.
      std::lock_guard lock(self->mu_);
      for (const auto& [type, n] : self->requests_) counts[type] = n;
    }
    JSONReply(msg, 200, counts);
    return;
  } else if (p == "/test/lifetime") {
    // atoi gives 0 for a missing or non-numeric value, so the check below refuses those along with
    // zero and negative numbers.
    int secs = std::atoi(Get(BodyForm(msg), "seconds").c_str());
    if (secs <= 0) {
      Reply(msg, 400, "text/plain", "seconds > 0 wanted");
      return;
    }
    self->SetAccessLifetime(std::chrono::seconds(secs));
  } else {
    Reply(msg, 404, "text/plain", "not found");
    return;
  }
  Reply(msg, 200, "text/plain", "ok");
}

// Registered for "/", so it also receives the paths that no other handler claims and answers those
// with 404.
void AuthServer::OnTenant(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*,
                          gpointer data) {
  auto* self = static_cast<AuthServer*>(data);
  std::string p = path;
  const std::string suffix = "/v2.0/.well-known/openid-configuration";
  // At least one character must stand between the first slash and the suffix; the test also keeps
  // the unsigned subtractions from wrapping on short paths. For "/a.b" plus the 38-character
  // suffix, the size is 42 and the domain is the 3 characters from position 1, "a.b".
  if (p.size() <= suffix.size() + 1 ||
      p.compare(p.size() - suffix.size(), suffix.size(), suffix) != 0) {
    Reply(msg, 404, "text/plain", "not found");
    return;
  }
  std::string domain = p.substr(1, p.size() - suffix.size() - 1);
  bool tenant = false;
  for (const auto& t : self->opts_.tenants) tenant = tenant || t == domain;
  if (!tenant) {
    Reply(msg, 400, "application/json", R"({"error":"invalid_tenant"})");
    return;
  }
  // The issuer differs by tenant, but the endpoints are shared by all of them.
  std::string base = self->BaseURL() + "/" + domain;
  JSONReply(msg, 200,
            base::Json{{"issuer", base + "/v2.0"},
                       {"authorization_endpoint", self->BaseURL() + "/authorize"},
                       {"token_endpoint", self->BaseURL() + "/token"}});
}

// Blocks until the thread reports that it is listening or has failed. The thread stores port_
// before it sets the promise, so the caller can read the port once Start returns.
base::Result<std::unique_ptr<AuthServer>> AuthServer::Start(AuthServerOptions options) {
  std::unique_ptr<AuthServer> s(new AuthServer(std::move(options)));
  s->ctx_ = g_main_context_new();
  s->loop_ = g_main_loop_new(s->ctx_, FALSE);
  std::promise<base::Status> started;
  auto ready = started.get_future();
  AuthServer* self = s.get();
  s->thread_ = std::thread([self, &started] {
    // libsoup attaches its sockets to the thread's default context, so this must come before the
    // server starts listening. Otherwise running loop_ would not serve any requests.
    g_main_context_push_thread_default(self->ctx_);
    self->soup_ = soup_server_new("server-header", "vellumark-test-authorization", nullptr);
    soup_server_add_handler(self->soup_, "/authorize", OnAuthorize, self, nullptr);
    soup_server_add_handler(self->soup_, "/token", OnToken, self, nullptr);
    soup_server_add_handler(self->soup_, "/introspect", OnIntrospect, self, nullptr);
    soup_server_add_handler(self->soup_, "/revoke", OnRevoke, self, nullptr);
    soup_server_add_handler(self->soup_, "/test", OnTestControl, self, nullptr);
    soup_server_add_handler(self->soup_, "/", OnTenant, self, nullptr);
    GError* err = nullptr;
    // Port 0 lets the system choose a free port, which is why the real one is read back from the
    // server's URIs below.
    bool ok = soup_server_listen_local(self->soup_, static_cast<guint>(self->opts_.port),
                                       SOUP_SERVER_LISTEN_IPV4_ONLY, &err);
    if (ok) {
      GSList* uris = soup_server_get_uris(self->soup_);
      if (uris != nullptr) self->port_ = g_uri_get_port(static_cast<GUri*>(uris->data));
      // The caller owns both the list and the URIs in it.
      g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
      started.set_value(base::Ok());
      g_main_loop_run(self->loop_);
    } else {
      started.set_value(base::Fail(base::Errorf("authorization server: listen: %s", err->message)));
      g_error_free(err);
    }
    soup_server_disconnect(self->soup_);
    g_object_unref(self->soup_);
    self->soup_ = nullptr;
    // Runs what disconnecting left pending, so that its callbacks finish while the context is
    // still this thread's default.
    while (g_main_context_iteration(self->ctx_, FALSE)) {
    }
    g_main_context_pop_thread_default(self->ctx_);
  });
  auto st = ready.get();
  // Returning destroys the server object, and its destructor joins the thread, which ends by
  // itself after a failed listen.
  if (!st) return base::Fail(st.error());
  return s;
}

AuthServer::~AuthServer() {
  if (thread_.joinable()) {
    // The quit request goes through the context because Start can return before g_main_loop_run
    // begins. A direct g_main_loop_quit at that moment would be lost and the join would hang; an
    // idle source waits until the loop runs.
    GSource* src = g_idle_source_new();
    g_source_set_callback(
        src,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_, nullptr);
    g_source_attach(src, ctx_);
    g_source_unref(src);
    // The thread uses the loop and the context to its end, so it must be joined before they are
    // released.
    thread_.join();
  }
  if (loop_ != nullptr) g_main_loop_unref(loop_);
  if (ctx_ != nullptr) g_main_context_unref(ctx_);
}

std::string AuthServer::BaseURL() const { return base::Sprintf("http://127.0.0.1:%d", port_); }

Provider AuthServer::MakeProvider(std::string imapHost, int imapPort, Mechanism mechanism) const {
  Provider p;
  p.id = "test";
  p.name = "Test";
  p.authorizationEndpoint = BaseURL() + "/authorize";
  p.tokenEndpoint = BaseURL() + "/token";
  p.revocationEndpoint = BaseURL() + "/revoke";
  p.clientId = opts_.clientId;
  p.scopes = {"imap"};
  p.imapHost = std::move(imapHost);
  p.imapPort = imapPort;
  p.mechanism = mechanism;
  return p;
}

void AuthServer::ExpireAccessTokens() {
  std::lock_guard lock(mu_);
  // One second back makes the expiry test in OnIntrospect true at once. Refresh tokens are
  // untouched, so a client can still get a new access token.
  auto past = std::chrono::system_clock::now() - std::chrono::seconds(1);
  for (auto& [tok, a] : access_) a.expires = past;
}

void AuthServer::RevokeAll() {
  std::lock_guard lock(mu_);
  // Access and refresh tokens both fail from here on, since their checks look at the grant. Grants
  // made later are not affected.
  for (auto& [id, g] : grants_) g.revoked = true;
}

void AuthServer::SetAccessLifetime(std::chrono::seconds lifetime) {
  std::lock_guard lock(mu_);
  // Applies to tokens issued from now on; those already out keep the expiry computed when they
  // were made.
  opts_.accessLifetime = lifetime;
}

// The counts include refused requests, because OnToken counts before it checks. A type never seen
// gives 0 and adds no entry.
int AuthServer::Requests(const std::string& grantType) const {
  std::lock_guard lock(mu_);
  auto it = requests_.find(grantType);
  return it == requests_.end() ? 0 : it->second;
}

// Gives a test working tokens without the consent and code steps, and without adding to the
// request counts. The pair holds the access token first, then the refresh token.
std::pair<std::string, std::string> AuthServer::IssueGrant(const std::string& user) {
  std::lock_guard lock(mu_);
  int g = nextGrant_++;
  grants_[g] = GrantState{user, NewToken("rt-"), false};
  refresh_[grants_[g].refresh] = g;
  std::string access = NewToken("at-");
  access_[access] = Access{g, std::chrono::system_clock::now() + opts_.accessLifetime};
  return {access, grants_[g].refresh};
}

// The caller must already hold mu_, as OnToken does; this method changes access_ without locking.
std::string AuthServer::TokenReply(int g, bool withRefresh) {
  std::string access = NewToken("at-");
  access_[access] = Access{g, std::chrono::system_clock::now() + opts_.accessLifetime};
  base::Json j{{"access_token", access},
               {"token_type", "Bearer"},
               {"expires_in", opts_.accessLifetime.count()},
               {"scope", "imap"}};
  // Left out when the refresh token did not change, in which case the client goes on using the one
  // it has.
  if (withRefresh) j["refresh_token"] = grants_[g].refresh;
  return base::EncodeJSON(j);
}

void AuthServer::OnAuthorize(SoupServer*, SoupServerMessage* msg, const char*, GHashTable* query,
                             gpointer self_ptr) {
  auto* self = static_cast<AuthServer*>(self_ptr);
  std::string method = soup_server_message_get_method(msg);
  if (method == "GET") {
    Form q = ToForm(query);
    // A bad request gets an error page instead of a redirect, since the redirect address is itself
    // among the values being checked.
    if (Get(q, "client_id") != self->opts_.clientId || Get(q, "response_type") != "code" ||
        !IsLoopbackRedirect(Get(q, "redirect_uri")) || Get(q, "code_challenge_method") != "S256" ||
        Get(q, "code_challenge").empty()) {
      Reply(msg, 400, "text/html", "<!doctype html><title>Bad request</title><h1>Bad request</h1>");
      return;
    }
    std::string hidden;
    // The server remembers nothing between GET and POST; the form carries these values across.
    // They come from the URL, so they are escaped before going into the attributes.
    for (const char* k : {"redirect_uri", "state", "code_challenge"}) {
      hidden += base::Sprintf("<input type=\"hidden\" name=\"%s\" value=\"%s\">", k,
                              base::HTMLEscape(Get(q, k)));
    }
    std::string page = base::Sprintf(
        "<!doctype html><html><head><meta charset=\"utf-8\"><title>Consent</title></head><body>"
        "<h1>Allow access to your mail?</h1><form method=\"post\" action=\"/authorize\">%s"
        "<label>Account <input name=\"user\" value=\"%s\"></label>"
        "<button type=\"submit\" name=\"decision\" value=\"allow\">Allow</button>"
        "<button type=\"submit\" name=\"decision\" value=\"deny\">Deny</button>"
        "</form></body></html>",
        hidden, base::HTMLEscape(Get(q, "login_hint")));
    Reply(msg, 200, "text/html; charset=utf-8", page);
    return;
  }
  if (method != "POST") {
    Reply(msg, 405, "text/plain", "method not allowed");
    return;
  }
  Form f = BodyForm(msg);
  std::string redirect = Get(f, "redirect_uri");
  // Checked again because the POST brings its own redirect_uri and need not come from the page
  // served above.
  if (!IsLoopbackRedirect(redirect)) {
    Reply(msg, 400, "text/plain", "bad redirect_uri");
    return;
  }
  std::string target;
  // Allowing with an empty account name counts as a denial. Either way the state value is sent
  // back, so the client can match the answer to its request.
  if (Get(f, "decision") == "allow" && !Get(f, "user").empty()) {
    std::string code = NewToken("code-");
    {
      std::lock_guard lock(self->mu_);
      // The challenge and redirect address are kept with the code, for OnToken to compare at the
      // exchange.
      self->codes_[code] = Code{Get(f, "user"), Get(f, "code_challenge"), redirect};
    }
    target = redirect + "?" + FormEncode({{"code", code}, {"state", Get(f, "state")}});
  } else {
    target = redirect + "?" + FormEncode({{"error", "access_denied"}, {"state", Get(f, "state")}});
  }
  soup_server_message_set_redirect(msg, 302, target.c_str());
}

void AuthServer::OnToken(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*,
                         gpointer self_ptr) {
  auto* self = static_cast<AuthServer*>(self_ptr);
  if (std::string(soup_server_message_get_method(msg)) != "POST") {
    OAuthError(msg, 405, "invalid_request");
    return;
  }
  Form f = BodyForm(msg);
  std::string type = Get(f, "grant_type");
  // Held to the end of the handler, so looking up a code or token and using it up is one step for
  // other threads.
  std::lock_guard lock(self->mu_);
  self->requests_[type]++;
  if (Get(f, "client_id") != self->opts_.clientId) {
    OAuthError(msg, 401, "invalid_client");
    return;
  }
  if (type == "authorization_code") {
    auto it = self->codes_.find(Get(f, "code"));
    if (it == self->codes_.end()) {
      OAuthError(msg, 400, "invalid_grant");
      return;
    }
    // Copied first, because erasing the entry makes the iterator invalid.
    Code c = it->second;
    self->codes_.erase(it);  // a code is good for one exchange, right or wrong
    // The client proves that it began the flow: the hash of its verifier must equal the challenge
    // stored at consent. The redirect address must also be the same as then.
    if (c.redirectURI != Get(f, "redirect_uri") ||
        ChallengeS256(Get(f, "code_verifier")) != c.challenge) {
      OAuthError(msg, 400, "invalid_grant");
      return;
    }
    int g = self->nextGrant_++;
    self->grants_[g] = GrantState{c.user, NewToken("rt-"), false};
    self->refresh_[self->grants_[g].refresh] = g;
    Reply(msg, 200, "application/json", self->TokenReply(g, true));
    return;
  }
  if (type == "refresh_token") {
    // Rotation leaves old tokens in refresh_, so being found is not enough. If rt-A was replaced
    // by rt-B, rt-A still leads to the grant, but the grant now holds rt-B and rt-A is refused.
    auto it = self->refresh_.find(Get(f, "refresh_token"));
    if (it == self->refresh_.end() || self->grants_[it->second].revoked ||
        self->grants_[it->second].refresh != it->first) {
      OAuthError(msg, 400, "invalid_grant");
      return;
    }
    int g = it->second;
    bool rotate = self->opts_.rotateRefreshTokens;
    if (rotate) {
      self->grants_[g].refresh = NewToken("rt-");
      self->refresh_[self->grants_[g].refresh] = g;
    }
    // Without rotation the reply carries just a new access token, and the same refresh token can
    // be used again.
    Reply(msg, 200, "application/json", self->TokenReply(g, rotate));
    return;
  }
  OAuthError(msg, 400, "unsupported_grant_type");
}

// Takes the token from the body, then the query, then a Bearer header; the first that is not empty
// is used. Unknown, revoked and expired tokens give the same inactive answer with status 200.
void AuthServer::OnIntrospect(SoupServer*, SoupServerMessage* msg, const char*, GHashTable* query,
                              gpointer self_ptr) {
  auto* self = static_cast<AuthServer*>(self_ptr);
  std::string token = Get(BodyForm(msg), "token");
  if (token.empty()) token = Get(ToForm(query), "token");
  if (token.empty()) {
    const char* auth =
        soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Authorization");
    // 7 is the length of "Bearer " with its space.
    if (auth != nullptr && std::string_view(auth).rfind("Bearer ", 0) == 0) token = auth + 7;
  }
  std::lock_guard lock(self->mu_);
  auto it = self->access_.find(token);
  if (it == self->access_.end() || self->grants_[it->second.grant].revoked ||
      it->second.expires <= std::chrono::system_clock::now()) {
    JSONReply(msg, 200, base::Json{{"active", false}});
    return;
  }
  // The expiry is given in whole seconds since the Unix epoch, with fractions cut off.
  auto exp = std::chrono::duration_cast<std::chrono::seconds>(it->second.expires.time_since_epoch())
                 .count();
  JSONReply(msg, 200,
            base::Json{{"active", true},
                       {"email", self->grants_[it->second.grant].user},
                       {"client_id", self->opts_.clientId},
                       {"exp", exp}});
}

void AuthServer::OnRevoke(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*,
                          gpointer self_ptr) {
  auto* self = static_cast<AuthServer*>(self_ptr);
  std::string token = Get(BodyForm(msg), "token");
  std::lock_guard lock(self->mu_);
  // Either kind of token revokes the whole grant, so its other tokens stop working too. A refresh
  // token already rotated out is still in the table and has the same effect. An unknown token
  // changes nothing and also gets 200.
  if (auto it = self->refresh_.find(token); it != self->refresh_.end()) {
    self->grants_[it->second].revoked = true;
  } else if (auto at = self->access_.find(token); at != self->access_.end()) {
    self->grants_[at->second.grant].revoked = true;
  }
  Reply(msg, 200, "text/plain", "");
}

// Plays the user's browser: it loads the consent page, then posts the decision as the form would.
// The calls block, so the server and the redirect listener must run on other threads. If the page
// can't be loaded, pageOut keeps its old value.
void Consent(const std::string& url, const std::string& decision, const std::string& user,
             std::string* pageOut) {
  SoupSession* s = soup_session_new();
  SoupMessage* get = soup_message_new("GET", url.c_str());
  GBytes* page = soup_session_send_and_read(s, get, nullptr, nullptr);
  if (page != nullptr) {
    gsize n = 0;
    const char* d = static_cast<const char*>(g_bytes_get_data(page, &n));
    *pageOut = std::string(d, n);
    g_bytes_unref(page);
  }
  auto q = ParseQuery(url.substr(url.find('?') + 1)).value();
  auto param = [&](const char* k) {
    for (auto& [n, v] : q) {
      if (n == k) return v;
    }
    return std::string();
  };
  // The values come from the URL, not from the page, so these names must stay in step with the
  // form that OnAuthorize builds and reads.
  std::string body = FormEncode({{"redirect_uri", param("redirect_uri")},
                                 {"state", param("state")},
                                 {"code_challenge", param("code_challenge")},
                                 {"user", user},
                                 {"decision", decision}});
  std::string action = url.substr(0, url.find('?'));
  SoupMessage* post = soup_message_new("POST", action.c_str());
  GBytes* b = g_bytes_new(body.data(), body.size());
  soup_message_set_request_body_from_bytes(post, "application/x-www-form-urlencoded", b);
  // The message keeps its own reference to the bytes.
  g_bytes_unref(b);
  // The session follows the 302 by default, so this call also requests the redirect address and
  // thereby delivers the code or the error to the client waiting there.
  GBytes* done = soup_session_send_and_read(s, post, nullptr, nullptr);
  if (done != nullptr) g_bytes_unref(done);
  g_object_unref(get);
  g_object_unref(post);
  g_object_unref(s);
}

}  // namespace vellumark::oauth::testing
