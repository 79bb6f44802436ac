// The ADK, the archive salt, the password's master key and auth secret, and wraps of the
// ADK:  0x01 | nonce (24) | XChaCha20-Poly1305(ADK) (48), associated data
// "wrap/v1" 0x00 factor-tag.
#include <cstring>

#include <sodium.h>

#include "base/format.h"
#include "crypto/crypto.h"
#include "crypto/internal.h"

namespace vellumark::crypto {
namespace {

// Produces the archive's random and derived secrets and stores the ADK encrypted under other keys.
// A password and salt pass through the parameter check and Argon2id to give a master key, from
// which HKDF derives the auth secret; a phrase key gets its verifier the same way under another
// label. WrapADK draws a nonce and hands over to WrapADKWithNonce, and UnwrapADK reverses the
// result only for the same factor tag and key.
constexpr uint8_t kWrapVersion = 1;
constexpr std::string_view kAuthSecretInfo = "vellumark-archive/v1/auth_secret";
constexpr std::string_view kPhraseVerifierInfo = "vellumark-archive/v1/phrase_verifier";
constexpr size_t kMinWrapBlob = 1 + kNonceSize + kTagSize;  // 41

// The libsodium calls below take the key as a bare pointer and read 32 bytes, so a shorter key
// would be read past its end.
base::Status CheckCipherKey(base::ByteView key) {
  if (key.size() != kKeySize) {
    return base::Fail(base::Errorf("crypto: new XChaCha20-Poly1305: %w",
                                   base::Error::New("chacha20poly1305: bad key length")));
  }
  return base::Ok();
}

// Binding the tag means a blob wrapped for one factor fails authentication under another, even
// with the same key. For "password" the result is 8 + 8 = 16 bytes.
base::Bytes WrapAD(std::string_view factor_tag) {
  // "wrap/v1" plus its terminating zero byte, then the tag.
  std::string ad("wrap/v1", sizeof "wrap/v1");
  ad.append(factor_tag);
  return base::Bytes(ad.begin(), ad.end());
}

}  // namespace

base::Result<ADK> NewADK() {
  ADK adk(kKeySize);
  VL_TRYF(RandomFill(adk), "crypto: read random adk: %w");
  return adk;
}

base::Result<base::Bytes> NewArchiveSalt() {
  base::Bytes salt(kSaltSize);
  VL_TRYF(RandomFill(salt), "crypto: read random salt: %w");
  return salt;
}

base::Status ValidateKDFParams(const KDFParams& p) {
  if (p.Version != 1) {
    return base::Fail(base::Errorf("crypto: unsupported KDFParams version %d", p.Version));
  }
  if (p.KeyLen != 32) {
    return base::Fail(base::Errorf("crypto: KDFParams.KeyLen must be 32, got %d", p.KeyLen));
  }
  if (p.TimeCost < 1 || p.TimeCost > 64) {
    return base::Fail(
        base::Errorf("crypto: KDFParams.TimeCost must be in [%d, %d], got %d", 1, 64, p.TimeCost));
  }
  // The bounds are 8 MiB and 2 GiB. Argon2 needs at least 8 KiB per lane, so even 16 lanes (128
  // KiB) fit the lower bound.
  if (p.MemoryKiB < 8192 || p.MemoryKiB > 2097152) {
    return base::Fail(base::Errorf("crypto: KDFParams.MemoryKiB must be in [%d, %d] KiB, got %d",
                                   8192, 2097152, p.MemoryKiB));
  }
  if (p.Parallelism < 1 || p.Parallelism > 16) {
    return base::Fail(base::Errorf("crypto: KDFParams.Parallelism must be in [%d, %d], got %d", 1,
                                   16, p.Parallelism));
  }
  return base::Ok();
}

base::Result<MasterKey> DeriveMasterKey(base::ByteView password, base::ByteView salt,
                                        const KDFParams& params) {
  if (salt.size() != kSaltSize) {
    return base::Fail(base::Error::New("crypto: salt must be 32 bytes"));
  }
  // Must come before the allocation and Argon2id, since KeyLen sizes the buffer and the costs
  // decide how much memory and time are spent.
  VL_TRY(ValidateKDFParams(params));
  MasterKey mk(params.KeyLen);
  VL_TRY(internal::Argon2id(password, salt, {}, {}, params.TimeCost, params.MemoryKiB,
                            params.Parallelism, mk));
  return mk;
}

base::Result<AuthSecret> DeriveAuthSecret(base::ByteView master_key) {
  AuthSecret out(kKeySize);
  // The info label keeps this output independent of others derived from the same key, and HKDF
  // cannot be run backwards to the master key.
  VL_TRY(internal::Hkdf(master_key, {}, base::AsBytes(kAuthSecretInfo), out));
  return out;
}

base::Result<base::Bytes> DerivePhraseVerifier(base::ByteView phrase_kek) {
  if (phrase_kek.size() != kKeySize) {
    return base::Fail(
        base::Errorf("crypto: phrase kek must be %d bytes, got %d", kKeySize, phrase_kek.size()));
  }
  base::Bytes out(kKeySize);
  VL_TRY(internal::Hkdf(phrase_kek, {}, base::AsBytes(kPhraseVerifierInfo), out));
  return out;
}

namespace internal {

base::Result<WrappedADK> WrapADKWithNonce(base::ByteView adk, base::ByteView kek,
                                          std::string_view factor_tag,
                                          std::span<const uint8_t, kNonceSize> nonce) {
  if (factor_tag.empty()) {
    return base::Fail(base::Error::New("crypto: WrapADK requires a non-empty FactorTag"));
  }
  if (adk.size() != kKeySize) {
    return base::Fail(base::Errorf("crypto: adk must be %d bytes, got %d", kKeySize, adk.size()));
  }
  VL_TRY(CheckCipherKey(kek));
  EnsureSodium();
  base::Bytes ad = WrapAD(factor_tag);
  // Version, nonce, encrypted key and tag fill 1 + 24 + 32 + 16 = 73 bytes; the encrypt call
  // writes through a bare pointer and relies on that room.
  WrappedADK w{std::string(factor_tag), base::Bytes(kWrapBlobSize)};
  w.Blob[0] = kWrapVersion;
  std::memcpy(w.Blob.data() + 1, nonce.data(), kNonceSize);
  crypto_aead_xchacha20poly1305_ietf_encrypt(w.Blob.data() + 1 + kNonceSize, nullptr, adk.data(),
                                             adk.size(), ad.data(), ad.size(), nullptr,
                                             nonce.data(), kek.data());
  return w;
}

}  // namespace internal

base::Result<WrappedADK> WrapADK(base::ByteView adk, base::ByteView kek,
                                 std::string_view factor_tag) {
  // Checked here too so that an empty tag fails before random bytes are drawn; the key lengths are
  // left to WrapADKWithNonce.
  if (factor_tag.empty()) {
    return base::Fail(base::Error::New("crypto: WrapADK requires a non-empty FactorTag"));
  }
  std::array<uint8_t, kNonceSize> nonce;
  VL_TRYF(RandomFill(nonce), "crypto: read random nonce: %w");
  return internal::WrapADKWithNonce(adk, kek, factor_tag, nonce);
}

base::Result<ADK> UnwrapADK(std::string_view factor_tag, base::ByteView blob, base::ByteView kek) {
  if (factor_tag.empty()) {
    return base::Fail(base::Error::New("crypto: WrappedADK has empty FactorTag"));
  }
  // Keeps the tag subtraction below from wrapping: 41 bytes leave 16 of ciphertext and an empty
  // plaintext.
  if (blob.size() < kMinWrapBlob) {
    return base::Fail(base::Error::New("crypto: wrapped adk too short"));
  }
  if (blob[0] != kWrapVersion) {
    return base::Fail(base::Errorf("crypto: unsupported wrap version %d", blob[0]));
  }
  VL_TRY(CheckCipherKey(kek));
  internal::EnsureSodium();
  base::Bytes ad = WrapAD(factor_tag);
  base::ByteView ciphertext = blob.subspan(1 + kNonceSize);
  ADK adk(ciphertext.size() - kTagSize);
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(adk.data(), nullptr, nullptr, ciphertext.data(),
                                                 ciphertext.size(), ad.data(), ad.size(),
                                                 blob.data() + 1, kek.data()) != 0) {
    return base::Fail(base::Errorf("crypto: unwrap adk: %w", base::Error::From(ErrAuthentication)));
  }
  // The authentication tag proves the key, not the length: a 60-byte blob sealed with the right
  // key yields 60 - 25 - 16 = 19 bytes and is refused here.
  if (adk.size() != kKeySize) {
    sodium_memzero(adk.data(), adk.size());
    return base::Fail(base::Error::New("crypto: unwrapped adk has wrong length"));
  }
  return adk;
}

}  // namespace vellumark::crypto
