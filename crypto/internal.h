// Building blocks of the crypto package, exposed for its own tests, fuzz targets and
// benchmarks. Other packages use crypto.h, record.h and snapshot.h.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "crypto/crypto.h"

namespace vellumark::crypto::internal {

// Initialises libsodium once (CPU feature detection picks the fast code paths).
void EnsureSodium();

// HKDF-SHA-256 (RFC 5869): extract with `salt` (empty = 32 zero bytes), then expand `info`
// into out.size() bytes (at most 255 * 32).
base::Status Hkdf(base::ByteView ikm, base::ByteView salt, base::ByteView info,
                  std::span<uint8_t> out);

// A fresh random nonce for one seal: taken from a per-thread buffer of kernel random
// bytes, refilled when used up and in the child of a fork.
base::Status RandomNonce(std::span<uint8_t, kNonceSize> out);

// Raw Argon2id, version 0x13, with `parallelism` lanes and as many threads.
base::Status Argon2id(base::ByteView password, base::ByteView salt, base::ByteView secret,
                      base::ByteView associated_data, uint32_t time_cost, uint32_t memory_kib,
                      uint32_t parallelism, std::span<uint8_t> out);

// The parsed header of a sealed-object blob; views point into the blob.
struct SealedHeader {
  uint8_t Version = 0;
  std::string_view Kind;
  std::string_view ObjectID;
  size_t Size = 0;  // header bytes: 3 + |kind| + |id|
};
// The header bytes; fails when the kind or the id is longer than 255 bytes (kind first).
base::Result<base::Bytes> EncodeHeader(uint8_t version, std::string_view kind,
                                       std::string_view object_id);
// Parses the length-prefixed header; the version is not checked here.
base::Result<SealedHeader> DecodeHeader(base::ByteView blob);

// The wrap blob with a caller-chosen nonce (known-answer tests only).
base::Result<WrappedADK> WrapADKWithNonce(base::ByteView adk, base::ByteView kek,
                                          std::string_view factor_tag,
                                          std::span<const uint8_t, kNonceSize> nonce);

// The phrase KEK: HKDF-SHA-256(entropy, info "vellumark-archive/v1/phrase_kek").
base::Result<base::Bytes> KEKFromEntropy(base::ByteView entropy);

// BIP-39 with the English word list. Entropy of 16, 20, 24, 28 or 32 bytes to words joined
// by single spaces, and back: the phrase is split at runs of white space; every word must
// be in the list exactly and the checksum must hold.
base::Result<std::string> MnemonicFromEntropy(base::ByteView entropy);
base::Result<base::Bytes> EntropyFromMnemonic(std::string_view phrase);
// The 2048 words of the English list in order.
std::span<const std::string_view> EnglishWords();

}  // namespace vellumark::crypto::internal
