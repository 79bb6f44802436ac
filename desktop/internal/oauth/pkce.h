// Proof Key for Code Exchange with the S256 method, and the random `state` of a sign-in.
#pragma once

#include <string>
#include <string_view>

namespace vellumark::oauth {

struct Pkce {
  std::string verifier;   // 43 characters of the URL-safe alphabet (32 random bytes)
  std::string challenge;  // ChallengeS256(verifier)
};

// A new verifier from the kernel's random source and its challenge.
Pkce NewPkce();

// BASE64URL(SHA-256(ASCII(verifier))) without padding.
std::string ChallengeS256(std::string_view verifier);

// A new unguessable `state` value (URL-safe, 22 characters).
std::string NewState();

}  // namespace vellumark::oauth
