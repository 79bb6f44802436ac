// A small authorization server for tests, on loopback: the stand-in for a provider.
//
//   GET  /authorize   the consent page (a form with "Allow" and "Deny" buttons)
//   POST /authorize   the user's decision: a redirect to redirect_uri with a code or
//                     error=access_denied, and the request's state
//   POST /token       authorization_code (PKCE S256 checked) and refresh_token grants;
//                     refresh tokens rotate when the option says so
//   POST /introspect  RFC 7662 for the IMAP server: {"active": true, "email": ...}
//                     (the token as a form field, or as a bearer Authorization header)
//   POST /revoke      RFC 7009: ends the grant of a refresh or access token
//   POST /test/expire, /test/revoke-all, /test/lifetime (form field "seconds"): what
//                     ExpireAccessTokens, RevokeAll and SetAccessLifetime do, for tests
//                     that drive the server as a separate process; /test/requests
//                     answers the token endpoint's request counts by grant type
//                     ({"refresh_token": 2, ...}), what Requests tells
//   GET  /<domain>/v2.0/.well-known/openid-configuration
//                     a tenant's OpenID configuration: 200 for the tenant domains of
//                     the options, 400 for any other domain
//
// The server runs its own loop thread; every method is thread-safe.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <libsoup/soup.h>

#include "base/error.h"
#include "desktop/internal/oauth/providers.h"

namespace vellumark::oauth::testing {

struct AuthServerOptions {
  std::string clientId = "vellumark-test";
  std::chrono::seconds accessLifetime{3600};
  bool rotateRefreshTokens = true;
  int port = 0;                      // 0: a free port
  std::vector<std::string> tenants;  // domains with a tenant configuration
};

class AuthServer {
 public:
  static base::Result<std::unique_ptr<AuthServer>> Start(AuthServerOptions options = {});
  ~AuthServer();
  AuthServer(const AuthServer&) = delete;
  AuthServer& operator=(const AuthServer&) = delete;

  std::string BaseURL() const;  // "http://127.0.0.1:<port>"
  // A provider entry whose endpoints are this server's.
  Provider MakeProvider(std::string imapHost, int imapPort, Mechanism mechanism) const;

  // Every access token issued so far expires now (their grants stay valid).
  void ExpireAccessTokens();
  // Ends every grant: refresh and access tokens stop working.
  void RevokeAll();
  void SetAccessLifetime(std::chrono::seconds lifetime);
  // Token endpoint requests answered, by grant type.
  int Requests(const std::string& grantType) const;
  // Issues a grant for `user` directly (as if the user had consented and the code been
  // exchanged): {access token, refresh token}.
  std::pair<std::string, std::string> IssueGrant(const std::string& user);

 private:
  struct Code {
    std::string user, challenge, redirectURI;
  };
  struct GrantState {
    std::string user;
    std::string refresh;
    bool revoked = false;
  };
  struct Access {
    int grant;
    std::chrono::system_clock::time_point expires;
  };

  explicit AuthServer(AuthServerOptions o) : opts_(std::move(o)) {}
  static void OnAuthorize(SoupServer*, SoupServerMessage* msg, const char*, GHashTable* query,
                          gpointer self);
  static void OnToken(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer self);
  static void OnIntrospect(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*,
                           gpointer self);
  static void OnRevoke(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*,
                       gpointer self);
  static void OnTenant(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*,
                       gpointer self);
  static void OnTestControl(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*,
                            gpointer self);
  // With mu_ held: a new access token for grant `g`, in a token endpoint reply.
  std::string TokenReply(int g, bool withRefresh);

  AuthServerOptions opts_;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  SoupServer* soup_ = nullptr;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mu_;
  std::map<std::string, Code> codes_;
  std::map<int, GrantState> grants_;
  std::map<std::string, int> refresh_;  // refresh token -> grant
  std::map<std::string, Access> access_;
  std::map<std::string, int> requests_;
  int nextGrant_ = 1;
};

// The browser's part of a sign-in at this server: loads the consent page at `url` (into
// `*page`), presses "Allow" (decision "allow") or "Deny" as `user`, and follows the
// redirect to the program's listener.
void Consent(const std::string& url, const std::string& decision, const std::string& user,
             std::string* page);

}  // namespace vellumark::oauth::testing
