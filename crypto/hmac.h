// HMAC-SHA-256 over OpenSSL's SHA-256, whose hardware (SHA extensions) code paths make key
// derivation a small part of sealing even for small objects. Private to this package.
#pragma once

#include <cstdint>
#include <span>

#include <openssl/sha.h>

#include "base/bytes.h"

namespace vellumark::crypto::internal {

// An HMAC-SHA-256 computation in progress. A keyed state may be copied and finished
// several times, which is how a PRK is reused for many HKDF expansions.
class HmacSha256 {
 public:
  explicit HmacSha256(base::ByteView key);
  ~HmacSha256();
  HmacSha256(const HmacSha256&) = default;
  HmacSha256& operator=(const HmacSha256&) = default;

  // The keyed state as bytes, and back: for holders that must not name OpenSSL types.
  static constexpr size_t kStateSize = 2 * sizeof(SHA256_CTX);
  void Save(std::span<uint8_t, kStateSize> out) const;
  static HmacSha256 Restore(std::span<const uint8_t, kStateSize> in);

  void Update(base::ByteView data) { SHA256_Update(&inner_, data.data(), data.size()); }
  // Writes the 32-byte MAC; the state is consumed.
  void Final(uint8_t out[32]);

 private:
  HmacSha256() = default;
  SHA256_CTX inner_;
  SHA256_CTX outer_;
};

}  // namespace vellumark::crypto::internal
