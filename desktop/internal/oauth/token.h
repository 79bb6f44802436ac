// The provider's token endpoint: the authorization code exchanged for a grant, a
// refresh token for new access tokens, and the grant revoked.
//
// Tokens never appear in error texts or logs: an error names the endpoint's error code
// (when it is a plain RFC 6749 code), the HTTP status, or what was malformed.
#pragma once

#include <chrono>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "desktop/internal/oauth/providers.h"

namespace vellumark::oauth {

// The grant is gone (revoked, expired, or the password changed): only a new sign-in
// helps. Retrying the same refresh token never does.
inline constexpr base::Sentinel ErrSignInAgain{"sign in again"};

// What a token endpoint answered.
struct Grant {
  std::string accessToken;
  std::string refreshToken;           // empty when the endpoint kept the previous one
  std::chrono::seconds expiresIn{0};  // 0 when the endpoint did not say
  std::string scope;
};

// Reads a token endpoint's reply. Status 200 with a bearer access token succeeds; an
// {"error": "invalid_grant"} reply fails with ErrSignInAgain; anything else fails with
// "oauth: token endpoint: ..." naming the status and the error code.
base::Result<Grant> ParseTokenReply(int status, std::string_view body);

// The token endpoint of one provider. Thread-safe.
class TokenEndpoint {
 public:
  virtual ~TokenEndpoint() = default;
  // grant_type=authorization_code with the PKCE verifier.
  virtual base::Result<Grant> Exchange(const base::Context& ctx, std::string_view code,
                                       std::string_view verifier, std::string_view redirectURI) = 0;
  // grant_type=refresh_token.
  virtual base::Result<Grant> Refresh(const base::Context& ctx, std::string_view refreshToken) = 0;
  // RFC 7009 revocation of the refresh token; succeeds without a request when the
  // provider has no revocation endpoint.
  virtual base::Status Revoke(const base::Context& ctx, std::string_view refreshToken) = 0;
};

// The real endpoint over HTTPS (or HTTP on loopback for tests), at the provider's
// configured addresses.
std::shared_ptr<TokenEndpoint> NewHttpTokenEndpoint(const Provider& provider);

// "a=b&c=d" with both sides percent-encoded (unreserved characters kept).
std::string FormEncode(std::initializer_list<std::pair<std::string_view, std::string_view>> kv);

}  // namespace vellumark::oauth
