// The SASL mechanisms that sign in with an OAuth 2.0 access token: XOAUTH2 (the
// providers' own) and OAUTHBEARER (RFC 7628).
#pragma once

#include <string>
#include <string_view>

namespace vellumark::imapclient {

enum class TokenMechanism { XOAuth2, OAuthBearer };

std::string_view TokenMechanismName(TokenMechanism m);  // "XOAUTH2" or "OAUTHBEARER"

// The client's first message (before Base64):
//   XOAUTH2:     "user=<user>\x01auth=Bearer <token>\x01\x01"
//   OAUTHBEARER: "n,a=<saslname(user)>,\x01host=<host>\x01port=<port>\x01auth=Bearer
//   <token>\x01\x01"
// where saslname writes "," as "=2C" and "=" as "=3D".
std::string TokenInitialResponse(TokenMechanism m, std::string_view user, std::string_view host,
                                 int port, std::string_view token);

// What the client sends after the server's error challenge so that the server can
// finish with its tagged NO: an empty response for XOAUTH2, the single byte 0x01 for
// OAUTHBEARER (RFC 7628 section 3.2.3).
std::string_view TokenErrorReply(TokenMechanism m);

}  // namespace vellumark::imapclient
