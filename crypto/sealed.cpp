// The sealed-object format, version 1:
//   0x01 | K | kind (K bytes) | U | object id (U bytes) | nonce (24) | ciphertext+tag
// The header (everything before the nonce) is the associated data, and kind and id select
// the per-object key.
#include <cstring>

#include <sodium.h>

#include "base/format.h"
#include "crypto/crypto.h"
#include "crypto/hmac.h"
#include "crypto/internal.h"

namespace vellumark::crypto {
namespace {

// Turns byte strings into blobs that name their own kind and id, and opens them again only when
// the caller expects that same kind and id. ObjectCipher::New reduces the ADK to a keyed HMAC
// state; each seal or open restores a copy of it to derive the key of one object. Sealing checks
// field lengths, writes header and nonce, then encrypts; opening checks the header first and
// returns plaintext only after the tag verifies. The free Seal and Open build a cipher for a
// single call.
constexpr uint8_t kSealedVersion = 1;
// Each length is stored in one byte.
constexpr size_t kMaxField = 255;
static_assert(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES == kNonceSize);
static_assert(crypto_aead_xchacha20poly1305_ietf_ABYTES == kTagSize);
static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == kKeySize);

// Has to run before WriteHeader, which narrows the lengths to a byte: a 256-byte kind would be
// recorded as length 0 and the header would decode as something else.
base::Status CheckHeaderFields(std::string_view kind, std::string_view object_id) {
  if (kind.size() > kMaxField) {
    return base::Fail(base::Errorf("crypto: kind %q exceeds 255 bytes", kind));
  }
  if (object_id.size() > kMaxField) {
    return base::Fail(base::Errorf("crypto: uuid exceeds 255 bytes (got %d)", object_id.size()));
  }
  return base::Ok();
}

// Writes the header at `out` (which has room for 3 + |kind| + |id| bytes).
uint8_t* WriteHeader(uint8_t* out, std::string_view kind, std::string_view object_id) {
  *out++ = kSealedVersion;
  *out++ = static_cast<uint8_t>(kind.size());
  // An empty string_view may hold a null pointer, which memcpy must not be given even for zero
  // bytes.
  if (!kind.empty()) std::memcpy(out, kind.data(), kind.size());
  out += kind.size();
  *out++ = static_cast<uint8_t>(object_id.size());
  if (!object_id.empty()) std::memcpy(out, object_id.data(), object_id.size());
  return out + object_id.size();
}

// The HMAC-SHA-256 state keyed by HKDF-Extract(salt = none, ikm = adk): the PRK.
internal::HmacSha256 KeyedPRK(base::ByteView adk) {
  // HKDF defines a missing salt as one hash length of zeros. HMAC pads its key with zeros to 64
  // bytes, so an empty key gives the same state.
  static constexpr uint8_t kNoSalt[32] = {};
  uint8_t prk[32];
  internal::HmacSha256 extract(kNoSalt);
  extract.Update(adk);
  extract.Final(prk);
  internal::HmacSha256 keyed(base::ByteView(prk, sizeof prk));
  sodium_memzero(prk, sizeof prk);
  return keyed;
}

// The header checks of Open, in their order, before any key is derived.
base::Result<internal::SealedHeader> CheckBlob(std::string_view kind, std::string_view object_id,
                                               base::ByteView blob) {
  internal::SealedHeader h = VL_TRY(internal::DecodeHeader(blob));
  if (h.Version != kSealedVersion) {
    return base::Fail(base::Errorf("crypto: unsupported sealed version %d", h.Version));
  }
  if (h.Kind != kind) {
    return base::Fail(base::Errorf("crypto: kind mismatch (got %q, want %q)", h.Kind, kind));
  }
  if (h.ObjectID != object_id) {
    return base::Fail(
        base::Errorf("crypto: uuid mismatch (got %q, want %q)", h.ObjectID, object_id));
  }
  // DecodeHeader guarantees h.Size <= blob.size(), so the subtraction cannot wrap. An empty
  // plaintext still needs 24 + 16 = 40 bytes here, and Open relies on that when it sizes its
  // output.
  if (blob.size() - h.Size < kNonceSize + kTagSize) {
    return base::Fail(base::Error::New("crypto: blob truncated"));
  }
  return h;
}

}  // namespace

namespace internal {

base::Result<base::Bytes> EncodeHeader(uint8_t version, std::string_view kind,
                                       std::string_view object_id) {
  VL_TRY(CheckHeaderFields(kind, object_id));
  base::Bytes out(3 + kind.size() + object_id.size());
  WriteHeader(out.data(), kind, object_id);
  // Replaces the version that WriteHeader has just stored with the requested one.
  out[0] = version;
  return out;
}

// Checks only that the fields fit; version, expected names and the bytes after the header are left
// to the callers. Each length is proved present before it is read. The bytes 01 03 "msg" 02 "id"
// give k = 3, u = blob[5] = 2 and Size = 8.
base::Result<SealedHeader> DecodeHeader(base::ByteView blob) {
  if (blob.size() < 3) return base::Fail(base::Error::New("crypto: blob too short for header"));
  size_t k = blob[1];
  if (blob.size() < k + 3) return base::Fail(base::Error::New("crypto: blob truncated in kind"));
  size_t u = blob[2 + k];
  if (blob.size() < k + u + 3) {
    return base::Fail(base::Error::New("crypto: blob truncated in uuid"));
  }
  SealedHeader h;
  h.Version = blob[0];
  h.Kind = base::AsText(blob.subspan(2, k));
  h.ObjectID = base::AsText(blob.subspan(3 + k, u));
  h.Size = 3 + k + u;
  return h;
}

}  // namespace internal

base::Result<ObjectCipher> ObjectCipher::New(base::ByteView adk) {
  if (adk.size() != kKeySize) {
    return base::Fail(base::Errorf("crypto: adk must be %d bytes, got %d", kKeySize, adk.size()));
  }
  internal::EnsureSodium();
  ObjectCipher c;
  static_assert(internal::HmacSha256::kStateSize <= sizeof c.prk_);
  // The saved state is as secret as the PRK, since it is enough to derive every object key; the
  // destructor therefore wipes it, and so does each copy's.
  KeyedPRK(adk).Save(std::span(c.prk_).first<internal::HmacSha256::kStateSize>());
  return c;
}

ObjectCipher::~ObjectCipher() { sodium_memzero(prk_.data(), prk_.size()); }
ObjectCipher::ObjectCipher(const ObjectCipher& o) : prk_(o.prk_) {}
ObjectCipher& ObjectCipher::operator=(const ObjectCipher& o) {
  prk_ = o.prk_;
  return *this;
}

std::array<uint8_t, kKeySize> ObjectCipher::ObjectKey(std::string_view kind,
                                                      std::string_view object_id) const {
  // HKDF-Expand for one block: T(1) = HMAC(PRK, info | 0x01). The keyed state is a plain
  // copyable value kept as bytes, so that the public header needs no OpenSSL types.
  internal::HmacSha256 st =
      internal::HmacSha256::Restore(std::span(prk_).first<internal::HmacSha256::kStateSize>());
  // The HKDF info is the kind, then a colon and the id unless the id is empty: "log" and "r1" feed
  // "log:r1" and the byte 0x01. Changing this layout would make existing blobs impossible to open.
  st.Update(base::AsBytes(kind));
  if (!object_id.empty()) {
    static constexpr uint8_t kColon = ':';
    st.Update(base::ByteView(&kColon, 1));
    st.Update(base::AsBytes(object_id));
  }
  static constexpr uint8_t kCounter = 1;
  st.Update(base::ByteView(&kCounter, 1));
  std::array<uint8_t, kKeySize> key;
  st.Final(key.data());
  return key;
}

// The nonce must not repeat for the same kind and id, because they share one key and a repeat
// would expose the XOR of the two plaintexts.
base::Result<base::Bytes> ObjectCipher::SealWithNonce(
    std::string_view kind, std::string_view object_id, base::ByteView plaintext,
    std::span<const uint8_t, kNonceSize> nonce) const {
  VL_TRY(CheckHeaderFields(kind, object_id));
  size_t header = 3 + kind.size() + object_id.size();
  // With kind "msg", a 36-byte id and 100 bytes of plaintext this is 42 + 24 + 100 + 16 = 182.
  base::Bytes out(header + kNonceSize + plaintext.size() + kTagSize);
  uint8_t* p = WriteHeader(out.data(), kind, object_id);
  std::memcpy(p, nonce.data(), kNonceSize);
  std::array<uint8_t, kKeySize> key = ObjectKey(kind, object_id);
  crypto_aead_xchacha20poly1305_ietf_encrypt(p + kNonceSize, nullptr, plaintext.data(),
                                             plaintext.size(), out.data(), header, nullptr,
                                             nonce.data(), key.data());
  sodium_memzero(key.data(), key.size());
  return out;
}

base::Result<base::Bytes> ObjectCipher::Seal(std::string_view kind, std::string_view object_id,
                                             base::ByteView plaintext) const {
  // Fails before a nonce is taken from the buffer; SealWithNonce repeats the check because it can
  // be called directly.
  VL_TRY(CheckHeaderFields(kind, object_id));
  std::array<uint8_t, kNonceSize> nonce;
  VL_TRYF(internal::RandomNonce(nonce), "crypto: read random nonce: %w");
  return SealWithNonce(kind, object_id, plaintext, nonce);
}

base::Result<base::Bytes> ObjectCipher::Open(std::string_view kind, std::string_view object_id,
                                             base::ByteView blob) const {
  internal::SealedHeader h = VL_TRY(CheckBlob(kind, object_id, blob));
  base::ByteView rest = blob.subspan(h.Size);
  base::ByteView ciphertext = rest.subspan(kNonceSize);
  base::Bytes plaintext(ciphertext.size() - kTagSize);
  std::array<uint8_t, kKeySize> key = ObjectKey(kind, object_id);
  int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(plaintext.data(), nullptr, nullptr,
                                                      ciphertext.data(), ciphertext.size(),
                                                      blob.data(), h.Size, rest.data(), key.data());
  // Wiped before rc is examined, so the failure path does not leave the key on the stack.
  sodium_memzero(key.data(), key.size());
  if (rc != 0) return base::Fail(ErrAuthentication);
  return plaintext;
}

base::Result<base::Bytes> Seal(std::string_view kind, std::string_view object_id,
                               base::ByteView plaintext, base::ByteView adk) {
  ObjectCipher c = VL_TRY(ObjectCipher::New(adk));
  return c.Seal(kind, object_id, plaintext);
}

base::Result<base::Bytes> Open(std::string_view kind, std::string_view object_id,
                               base::ByteView blob, base::ByteView adk) {
  // Run ahead of New so that a malformed blob is reported before a bad ADK length and costs no key
  // setup; c.Open checks again.
  VL_TRY(CheckBlob(kind, object_id, blob));
  ObjectCipher c = VL_TRY(ObjectCipher::New(adk));
  return c.Open(kind, object_id, blob);
}

}  // namespace vellumark::crypto
