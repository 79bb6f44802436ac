// The archive's key hierarchy and its one sealed-object format.
//
// The archive data key (ADK) seals every object under a per-object key
// HKDF-SHA-256(ADK, info = kind [":" id]). The ADK itself leaves a device only wrapped
// (XChaCha20-Poly1305) under the key-encryption key of an unlock factor: the Argon2id
// master key of the password, the KEK of the BIP-39 recovery phrase, or a device KEK.
//
// Every function is a pure function of its arguments and the kernel's random source: all
// are reentrant and may run on any thread at once. Failures are error values whose texts
// never contain key material.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace vellumark::crypto {

inline constexpr size_t kKeySize = 32;    // ADK, KEKs, master key, per-object keys
inline constexpr size_t kSaltSize = 32;   // archive salt
inline constexpr size_t kNonceSize = 24;  // XChaCha20-Poly1305 nonce
inline constexpr size_t kTagSize = 16;    // Poly1305 tag
inline constexpr size_t kWrapBlobSize = 1 + kNonceSize + kKeySize + kTagSize;  // 73

// 32 random bytes, created once per archive; in plain form only in an unlocked device's
// memory.
using ADK = base::Bytes;
// Argon2id output of the password: the KEK of the "password" wrap.
using MasterKey = base::Bytes;
// HKDF output of the master key that proves knowledge of the password to the server.
using AuthSecret = base::Bytes;
// A 12-word BIP-39 mnemonic (English list), words separated by single spaces.
using RecoveryPhrase = std::string;

// Kinds of sealed objects, with the object id that goes with each.
inline constexpr std::string_view kKindMsg = "msg";                    // message UUID
inline constexpr std::string_view kKindFile = "file";                  // file UUID
inline constexpr std::string_view kKindLog = "log";                    // record UUID
inline constexpr std::string_view kKindMetaDB = "metadb";              // snapshot UUID
inline constexpr std::string_view kKindIMAPCreds = "imapcreds";        // empty id
inline constexpr std::string_view kKindDeviceAnchor = "deviceanchor";  // join request id

// Factor tags of wraps (the device tag is kFactorDevicePrefix + device id).
inline constexpr std::string_view kFactorPassword = "password";
inline constexpr std::string_view kFactorPhrase = "phrase";
inline constexpr std::string_view kFactorDevicePrefix = "device:";

// Argon2id parameters of an archive.
struct KDFParams {
  uint8_t Version = 0;
  uint32_t TimeCost = 0;
  uint32_t MemoryKiB = 0;
  uint8_t Parallelism = 0;
  uint32_t KeyLen = 0;

  bool operator==(const KDFParams&) const = default;
};

// The parameters every new archive and every password reset gets: version 1, 3 passes,
// 256 MiB, 4 lanes, 32-byte key.
inline constexpr KDFParams kDefaultKDFParams{1, 3, 262144, 4, 32};

// The ADK wrapped under one unlock factor. The tag is not inside the blob: it must be
// supplied again to unwrap.
struct WrappedADK {
  std::string FactorTag;
  base::Bytes Blob;

  bool operator==(const WrappedADK&) const = default;
};

// A trusted device: its id and its 32-byte Ed25519 public key.
struct DeviceKey {
  std::string DeviceID;
  base::Bytes Pub;

  bool operator==(const DeviceKey&) const = default;
};

// The authentication failure of XChaCha20-Poly1305 (wrong key, wrong associated data or
// altered ciphertext). `Open` returns it as is; `UnwrapADK` wraps it.
inline constexpr base::Sentinel ErrAuthentication{
    "chacha20poly1305: message authentication failed"};

// Any phrase that is not a valid BIP-39 mnemonic of the English list.
inline constexpr base::Sentinel ErrInvalidRecoveryPhrase{"crypto: invalid recovery phrase"};

// 32 bytes from the random source.
base::Result<ADK> NewADK();
base::Result<base::Bytes> NewArchiveSalt();

// Checks Version, KeyLen, TimeCost, MemoryKiB, Parallelism in that order and returns the
// first violated rule.
base::Status ValidateKDFParams(const KDFParams& params);

// Argon2id (version 0x13) of the password bytes exactly as given. The salt must be 32
// bytes (checked before the parameters). Spends MemoryKiB of memory and Parallelism
// threads for the duration of the call.
base::Result<MasterKey> DeriveMasterKey(base::ByteView password, base::ByteView salt,
                                        const KDFParams& params);

// HKDF-SHA-256(master key, info "vellumark-archive/v1/auth_secret"), 32 bytes.
base::Result<AuthSecret> DeriveAuthSecret(base::ByteView master_key);

struct NewPhrase {
  RecoveryPhrase Phrase;
  base::Bytes KEK;  // the phrase KEK, 32 bytes
};
// A fresh 12-word phrase (128 bits of entropy) and its KEK.
base::Result<NewPhrase> NewRecoveryPhrase();
// The KEK of any valid BIP-39 phrase (12 to 24 words, any runs of white space between
// them, words exactly as in the English list, valid checksum); "crypto: invalid recovery
// phrase" (ErrInvalidRecoveryPhrase) otherwise. The KEK depends on the entropy only.
base::Result<base::Bytes> RecoveryPhraseKEK(std::string_view phrase);
// HKDF-SHA-256(phrase KEK, info "vellumark-archive/v1/phrase_verifier"), 32 bytes: what
// the server keeps (hashed) to check that a password reset comes from the phrase's
// holder. It reveals nothing about the KEK.
base::Result<base::Bytes> DerivePhraseVerifier(base::ByteView phrase_kek);

// Wraps the ADK under a 32-byte KEK; the result carries `factor_tag`, which must not be
// empty.
base::Result<WrappedADK> WrapADK(base::ByteView adk, base::ByteView kek,
                                 std::string_view factor_tag);
// Unwraps a 73-byte wrap blob made with the same tag and KEK. A wrong KEK or tag fails
// with "crypto: unwrap adk: " + ErrAuthentication.
base::Result<ADK> UnwrapADK(std::string_view factor_tag, base::ByteView blob, base::ByteView kek);

// Seals `plaintext` as an object of `kind` and `object_id` (each at most 255 bytes) under
// the 32-byte ADK. The blob is 43 + |kind| + |id| + |plaintext| bytes.
base::Result<base::Bytes> Seal(std::string_view kind, std::string_view object_id,
                               base::ByteView plaintext, base::ByteView adk);
// Opens a blob sealed as exactly this kind and id. Header problems are reported before any
// decryption; an authentication failure is ErrAuthentication, unwrapped.
base::Result<base::Bytes> Open(std::string_view kind, std::string_view object_id,
                               base::ByteView blob, base::ByteView adk);

// Seal and Open bound to one ADK, with the ADK-dependent half of the key derivation done
// once: for callers that seal or open many objects under the same ADK (log batches).
// Results are byte for byte those of the free functions. Holds key material, which it
// wipes when destroyed. Const methods may run on several threads at once.
class ObjectCipher {
 public:
  // The ADK must be 32 bytes.
  static base::Result<ObjectCipher> New(base::ByteView adk);
  ~ObjectCipher();
  ObjectCipher(const ObjectCipher&);
  ObjectCipher& operator=(const ObjectCipher&);

  base::Result<base::Bytes> Seal(std::string_view kind, std::string_view object_id,
                                 base::ByteView plaintext) const;
  base::Result<base::Bytes> Open(std::string_view kind, std::string_view object_id,
                                 base::ByteView blob) const;

  // The per-object key: HKDF-SHA-256 expand of the ADK's pseudo-random key with info
  // kind, or kind ":" id when the id is not empty.
  std::array<uint8_t, kKeySize> ObjectKey(std::string_view kind, std::string_view object_id) const;

  // Seal with a caller-chosen nonce. Reusing a nonce under the same key destroys
  // confidentiality: only for known-answer tests.
  base::Result<base::Bytes> SealWithNonce(std::string_view kind, std::string_view object_id,
                                          base::ByteView plaintext,
                                          std::span<const uint8_t, kNonceSize> nonce) const;

 private:
  ObjectCipher() = default;
  // HMAC-SHA-256 keyed by the ADK's HKDF PRK (an opaque copy of the state).
  alignas(16) std::array<uint8_t, 256> prk_{};
};

// SHA-256 of `data`.
std::array<uint8_t, 32> Sha256(base::ByteView data);

// Fills `out` from the kernel's random source.
base::Status RandomFill(std::span<uint8_t> out);

// Equality of two byte strings without an early exit on the first difference (lengths are
// compared openly).
bool ConstantTimeEqual(base::ByteView a, base::ByteView b);

}  // namespace vellumark::crypto
