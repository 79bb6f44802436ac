// Primitives over libsodium and libargon2: initialisation, SHA-256, the random source,
// HKDF-SHA-256 and Argon2id.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <argon2.h>
#include <sodium.h>
#include <sys/random.h>

#include "base/format.h"
#include "crypto/crypto.h"
#include "crypto/internal.h"

namespace vellumark::crypto {
namespace internal {

void EnsureSodium() {
  // sodium_init is idempotent and thread-safe; the static only saves the call.
  static const bool ok = [] { return sodium_init() >= 0; }();
  if (!ok) std::abort();  // only when the library cannot initialise at all
}

base::Status Hkdf(base::ByteView ikm, base::ByteView salt, base::ByteView info,
                  std::span<uint8_t> out) {
  constexpr size_t kHashLen = crypto_auth_hmacsha256_BYTES;
  if (out.size() > 255 * kHashLen) {
    return base::Fail(base::Errorf("crypto: hkdf output of %d bytes is too long", out.size()));
  }
  EnsureSodium();
  uint8_t prk[kHashLen];
  crypto_auth_hmacsha256_state st;
  // An empty salt is a zero-length HMAC key, which pads to the same block as 32 zeros.
  static constexpr uint8_t kNoSalt[kHashLen] = {};
  if (salt.empty()) salt = kNoSalt;
  crypto_auth_hmacsha256_init(&st, salt.data(), salt.size());
  crypto_auth_hmacsha256_update(&st, ikm.data(), ikm.size());
  crypto_auth_hmacsha256_final(&st, prk);

  uint8_t t[kHashLen];
  size_t done = 0;
  for (uint8_t counter = 1; done < out.size(); ++counter) {
    crypto_auth_hmacsha256_init(&st, prk, sizeof prk);
    if (counter > 1) crypto_auth_hmacsha256_update(&st, t, sizeof t);
    crypto_auth_hmacsha256_update(&st, info.data(), info.size());
    crypto_auth_hmacsha256_update(&st, &counter, 1);
    crypto_auth_hmacsha256_final(&st, t);
    size_t n = std::min(kHashLen, out.size() - done);
    std::memcpy(out.data() + done, t, n);
    done += n;
  }
  sodium_memzero(prk, sizeof prk);
  sodium_memzero(t, sizeof t);
  sodium_memzero(&st, sizeof st);
  return base::Ok();
}

base::Status Argon2id(base::ByteView password, base::ByteView salt, base::ByteView secret,
                      base::ByteView associated_data, uint32_t time_cost, uint32_t memory_kib,
                      uint32_t parallelism, std::span<uint8_t> out) {
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = static_cast<uint32_t>(out.size());
  // libargon2 takes non-const pointers but only reads these inputs (no clearing flags).
  ctx.pwd = const_cast<uint8_t*>(password.data());
  ctx.pwdlen = static_cast<uint32_t>(password.size());
  ctx.salt = const_cast<uint8_t*>(salt.data());
  ctx.saltlen = static_cast<uint32_t>(salt.size());
  ctx.secret = secret.empty() ? nullptr : const_cast<uint8_t*>(secret.data());
  ctx.secretlen = static_cast<uint32_t>(secret.size());
  ctx.ad = associated_data.empty() ? nullptr : const_cast<uint8_t*>(associated_data.data());
  ctx.adlen = static_cast<uint32_t>(associated_data.size());
  ctx.t_cost = time_cost;
  ctx.m_cost = memory_kib;
  ctx.lanes = parallelism;
  ctx.threads = parallelism;
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  int rc = argon2_ctx(&ctx, Argon2_id);
  if (rc != ARGON2_OK) {
    sodium_memzero(out.data(), out.size());
    return base::Fail(base::Errorf("crypto: argon2id: %s", argon2_error_message(rc)));
  }
  return base::Ok();
}

}  // namespace internal

std::array<uint8_t, 32> Sha256(base::ByteView data) {
  internal::EnsureSodium();
  std::array<uint8_t, 32> out;
  crypto_hash_sha256(out.data(), data.data(), data.size());
  return out;
}

base::Status RandomFill(std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    ssize_t r = getrandom(out.data() + got, out.size() - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      return base::Fail(base::Errorf("getrandom: %s", std::strerror(err)));
    }
    got += static_cast<size_t>(r);
  }
  return base::Ok();
}

bool ConstantTimeEqual(base::ByteView a, base::ByteView b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  internal::EnsureSodium();
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vellumark::crypto
