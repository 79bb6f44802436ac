/*
 * Pins the challenge to known SHA-256 vectors and checks that fresh verifiers have the right
 * length and alphabet and do not repeat.
 */
#include "desktop/internal/oauth/pkce.h"

#include <set>

#include "base/testing.h"

namespace vellumark::oauth {
namespace {

TEST(Pkce, ChallengeS256) {
  struct Case {
    const char* verifier;
    const char* challenge;
  } cases[] = {
      // RFC 7636, appendix B.
      {"dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk",
       "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"},
      // SHA-256 of the empty text, 47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU.
      {"", "47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU"},
  };
  for (const auto& c : cases) EXPECT_EQ(ChallengeS256(c.verifier), c.challenge) << c.verifier;
}

TEST(Pkce, NewVerifiersAreWellFormedAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    Pkce p = NewPkce();
    // RFC 7636: 43 to 128 characters of [A-Za-z0-9-._~].
    ASSERT_EQ(p.verifier.size(), 43u);
    EXPECT_EQ(p.verifier.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~"),
              std::string::npos);
    EXPECT_EQ(p.challenge, ChallengeS256(p.verifier));
    EXPECT_TRUE(seen.insert(p.verifier).second);
    // States and verifiers share one set, so 40 insertions over the 20 rounds must all be new. A
    // state has 22 characters and a verifier 43, so a clash can only be between two values of the
    // same kind.
    EXPECT_TRUE(seen.insert(NewState()).second);
  }
}

}  // namespace
}  // namespace vellumark::oauth
