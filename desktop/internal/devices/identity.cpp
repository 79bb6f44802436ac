/*
 * Creates a signing key pair with libsodium and names it by a hash of its public half. NewIdentity
 * initialises the library, fills both key buffers and then calls DeriveID, so a holder of the
 * public key can recompute the id.
 */
#include "desktop/internal/devices/identity.h"

#include <sodium.h>

#include "base/format.h"
#include "crypto/crypto.h"
#include "proto/record.h"

namespace vellumark::devices {

base::Result<Identity> NewIdentity() {
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure.
  if (sodium_init() < 0) {
    return base::Fail(base::Errorf("devices: generate signing key: %w",
                                   base::Error::New("libsodium initialisation failed")));
  }
  Identity id;
  // crypto_sign_keypair writes through raw pointers, so both buffers need their full size first.
  id.Pub.resize(crypto_sign_PUBLICKEYBYTES);
  id.Priv.resize(crypto_sign_SECRETKEYBYTES);
  if (crypto_sign_keypair(id.Pub.data(), id.Priv.data()) != 0) {
    return base::Fail(base::Errorf("devices: generate signing key: %w",
                                   base::Error::New("crypto_sign_keypair failed")));
  }
  id.ID = DeriveID(id.Pub);
  return id;
}

std::string DeriveID(base::ByteView public_key) {
  auto digest = crypto::Sha256(public_key);
  // 12 bytes are 96 bits, at 6 bits a character exactly 16 characters with no padding.
  return base::Base64URLEncode(base::ByteView(digest.data(), 12));
}

bool ValidID(std::string_view id) { return proto::IsValidDeviceID(id); }

}  // namespace vellumark::devices
