/*
 * Makes the random values of a sign-in from base::RandomBytes, encoded as URL-safe text.
 */
#include "desktop/internal/oauth/pkce.h"

#include "base/bytes.h"
#include "base/uuid.h"
#include "crypto/crypto.h"

namespace vellumark::oauth {

std::string ChallengeS256(std::string_view verifier) {
  // The hash covers the verifier's encoded characters, not the 32 random bytes behind them, so it
  // matches what the token endpoint recomputes.
  auto digest = crypto::Sha256(base::AsBytes(verifier));
  return base::Base64URLEncode(base::ByteView(digest.data(), digest.size()));
}

Pkce NewPkce() {
  Pkce p;
  p.verifier = base::Base64URLEncode(base::RandomBytes(32));
  p.challenge = ChallengeS256(p.verifier);
  return p;
}

std::string NewState() { return base::Base64URLEncode(base::RandomBytes(16)); }

}  // namespace vellumark::oauth
