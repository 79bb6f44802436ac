/*
 * Builds what a client sends to sign in with an access token, as plain functions of their
 * arguments that leave Base64 to the caller.
 */
#include "desktop/internal/imapclient/sasl.h"

#include "base/format.h"

namespace vellumark::imapclient {

std::string_view TokenMechanismName(TokenMechanism m) {
  return m == TokenMechanism::OAuthBearer ? "OAUTHBEARER" : "XOAUTH2";
}

std::string TokenInitialResponse(TokenMechanism m, std::string_view user, std::string_view host,
                                 int port, std::string_view token) {
  if (m == TokenMechanism::XOAuth2) {
    // The literal is split after \x01 because a hex escape takes in every hex digit that follows,
    // and the "a" of "auth" is one.
    return base::Sprintf(
        "user=%s\x01"
        "auth=Bearer %s\x01\x01",
        user, token);
  }
  std::string name;
  for (char c : user) {
    if (c == ',') {
      name += "=2C";
    } else if (c == '=') {
      name += "=3D";
    } else {
      name += c;
    }
  }
  return base::Sprintf(
      "n,a=%s,\x01host=%s\x01port=%d\x01"
      "auth=Bearer %s\x01\x01",
      name, host, port, token);
}

std::string_view TokenErrorReply(TokenMechanism m) {
  return m == TokenMechanism::OAuthBearer ? std::string_view("\x01", 1) : std::string_view();
}

}  // namespace vellumark::imapclient
