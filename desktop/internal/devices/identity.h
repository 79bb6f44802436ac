// This device's signing identity: an Ed25519 key pair and the short id derived from its
// public key, which names the device in records, wraps and secret-store items.
#pragma once

#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace vellumark::devices {

inline constexpr size_t kPublicKeySize = 32;
inline constexpr size_t kPrivateKeySize = 64;  // 32-byte seed followed by the public key

struct Identity {
  base::Bytes Pub;   // 32 bytes
  base::Bytes Priv;  // 64 bytes
  std::string ID;    // DeriveID(Pub)
};

// A fresh key pair from the kernel's random source and its id. Fails with
// "devices: generate signing key: %w".
base::Result<Identity> NewIdentity();

// The first 12 bytes of SHA-256 of the public key, URL-safe Base64 without padding:
// always 16 characters of [A-Za-z0-9_-].
std::string DeriveID(base::ByteView public_key);

// Whether an id received from elsewhere has the accepted shape (the rule the change log
// applies to signer ids): 1 to 64 characters of [A-Za-z0-9_-].
bool ValidID(std::string_view id);

}  // namespace vellumark::devices
