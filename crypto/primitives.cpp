// Primitives over libsodium and libargon2: initialisation, SHA-256, the random source,
// HKDF-SHA-256 and Argon2id.
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <argon2.h>
#include <pthread.h>
#include <sodium.h>
#include <sys/random.h>

#include "base/format.h"
#include "crypto/crypto.h"
#include "crypto/hmac.h"
#include "crypto/internal.h"

namespace vellumark::crypto {
namespace internal {

// Implements HMAC and HKDF over OpenSSL's SHA-256, and wraps Argon2id, the kernel's random source
// and a constant-time comparison. An HMAC object absorbs the padded key into two hash states when
// built, takes message bytes into the inner one, and joins both at the end. HKDF relies on that
// split: it keys one state with the extracted key and copies it for each output block. Fallible
// operations return a status, while a libsodium that cannot start ends the process.
HmacSha256::HmacSha256(base::ByteView key) {
  uint8_t block[SHA256_CBLOCK] = {};
  if (key.size() > sizeof block) {
    // A key over 64 bytes is replaced by its 32-byte hash; the rest of the block stays zero, as it
    // does for short keys.
    SHA256(key.data(), key.size(), block);
  } else if (!key.empty()) {
    std::memcpy(block, key.data(), key.size());
  }
  for (uint8_t& b : block) b ^= 0x36;
  SHA256_Init(&inner_);
  SHA256_Update(&inner_, block, sizeof block);
  // Removes the inner pad and applies the outer one in a single pass, so the key need not be kept:
  // a zero key byte goes from 0x36 to 0x5c.
  for (uint8_t& b : block) b ^= 0x36 ^ 0x5c;
  SHA256_Init(&outer_);
  SHA256_Update(&outer_, block, sizeof block);
  sodium_memzero(block, sizeof block);
}

// Both states depend on the key, so each copy clears its own when it goes away.
HmacSha256::~HmacSha256() {
  sodium_memzero(&inner_, sizeof inner_);
  sodium_memzero(&outer_, sizeof outer_);
}

// The output is a raw memory image, inner state first, so it only suits a program with the same
// SHA256_CTX layout. It can stand in for the key when computing MACs and needs the same care.
void HmacSha256::Save(std::span<uint8_t, kStateSize> out) const {
  std::memcpy(out.data(), &inner_, sizeof inner_);
  std::memcpy(out.data() + sizeof inner_, &outer_, sizeof outer_);
}

// Nothing is validated: the bytes must come from Save.
HmacSha256 HmacSha256::Restore(std::span<const uint8_t, kStateSize> in) {
  HmacSha256 h;
  std::memcpy(&h.inner_, in.data(), sizeof h.inner_);
  std::memcpy(&h.outer_, in.data() + sizeof h.inner_, sizeof h.outer_);
  return h;
}

// Both contexts are finished here, so a further MAC under the same key needs a copy taken
// beforehand.
void HmacSha256::Final(uint8_t out[32]) {
  uint8_t inner_hash[SHA256_DIGEST_LENGTH];
  SHA256_Final(inner_hash, &inner_);
  SHA256_Update(&outer_, inner_hash, sizeof inner_hash);
  SHA256_Final(out, &outer_);
}

void EnsureSodium() {
  // sodium_init is idempotent and thread-safe; the static only saves the call.
  static const bool ok = [] { return sodium_init() >= 0; }();
  if (!ok) std::abort();  // only when the library cannot initialise at all
}

base::Status Hkdf(base::ByteView ikm, base::ByteView salt, base::ByteView info,
                  std::span<uint8_t> out) {
  constexpr size_t kHashLen = SHA256_DIGEST_LENGTH;
  // The block counter is one byte starting at 1, which caps the output at 255 * 32 = 8160 bytes.
  // Without this limit it would wrap and the loop would reuse counter values.
  if (out.size() > 255 * kHashLen) {
    return base::Fail(base::Errorf("crypto: hkdf output of %d bytes is too long", out.size()));
  }
  // An empty salt is a zero-length HMAC key, which pads to the same block as 32 zeros.
  uint8_t prk[kHashLen];
  HmacSha256 extract(salt);
  extract.Update(ikm);
  extract.Final(prk);

  const HmacSha256 keyed(base::ByteView(prk, sizeof prk));
  uint8_t t[kHashLen];
  size_t done = 0;
  for (uint8_t counter = 1; done < out.size(); ++counter) {
    // Copying the keyed state avoids hashing the two key pads again for each block.
    HmacSha256 st = keyed;
    // Each block chains on the previous one; the first has no predecessor.
    if (counter > 1) st.Update(base::ByteView(t, sizeof t));
    st.Update(info);
    st.Update(base::ByteView(&counter, 1));
    st.Final(t);
    // The last block may be cut: 40 bytes take 32 from the first block and 8 from the second.
    size_t n = std::min(kHashLen, out.size() - done);
    std::memcpy(out.data() + done, t, n);
    done += n;
  }
  sodium_memzero(prk, sizeof prk);
  sodium_memzero(t, sizeof t);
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
  // Lanes are part of the Argon2 result, so changing them changes the key; threads affect only the
  // speed.
  ctx.lanes = parallelism;
  ctx.threads = parallelism;
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  int rc = argon2_ctx(&ctx, Argon2_id);
  if (rc != ARGON2_OK) {
    // Clears whatever the failed call may have left, so no partial key stays in the caller's
    // buffer.
    sodium_memzero(out.data(), out.size());
    return base::Fail(base::Errorf("crypto: argon2id: %s", argon2_error_message(rc)));
  }
  return base::Ok();
}

}  // namespace internal

std::array<uint8_t, 32> Sha256(base::ByteView data) {
  std::array<uint8_t, 32> out;
  SHA256(data.data(), data.size(), out.data());
  return out;
}

base::Status RandomFill(std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    // getrandom may return fewer bytes than asked, so the loop continues from what it has. With
    // flags 0 it waits until the kernel's pool is initialised.
    ssize_t r = getrandom(out.data() + got, out.size() - got, 0);
    if (r < 0) {
      // A signal arrived before any bytes were delivered; nothing is lost by asking again.
      if (errno == EINTR) continue;
      int err = errno;
      return base::Fail(base::Errorf("getrandom: %s", std::strerror(err)));
    }
    got += static_cast<size_t>(r);
  }
  return base::Ok();
}

namespace internal {
namespace {

// Bumped in every child of a fork, so that a child never hands out nonces its parent
// also holds.
std::atomic<uint64_t> g_fork_generation{0};

struct NonceBuffer {
  std::array<uint8_t, 170 * kNonceSize> bytes{};
  size_t used = 0;
  uint64_t generation = ~uint64_t{0};
};

}  // namespace

base::Status RandomNonce(std::span<uint8_t, kNonceSize> out) {
  static std::once_flag at_fork;
  std::call_once(at_fork,
                 [] { pthread_atfork(nullptr, nullptr, [] { g_fork_generation.fetch_add(1); }); });
  // Random bytes read once per 170 nonces: one system call per seal would cost a tenth
  // of sealing a small object. Each byte is handed out once.
  thread_local NonceBuffer buf;
  uint64_t gen = g_fork_generation.load();
  if (buf.generation != gen || buf.used + kNonceSize > buf.bytes.size()) {
    VL_TRY(RandomFill(buf.bytes));
    buf.used = 0;
    buf.generation = gen;
  }
  std::memcpy(out.data(), buf.bytes.data() + buf.used, kNonceSize);
  sodium_memzero(buf.bytes.data() + buf.used, kNonceSize);
  buf.used += kNonceSize;
  return base::Ok();
}

}  // namespace internal

// Unequal lengths return at once, so only the contents are compared in constant time, not the
// length hidden.
bool ConstantTimeEqual(base::ByteView a, base::ByteView b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  internal::EnsureSodium();
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vellumark::crypto
