// The sealed-object format produced and opened piece by piece, for objects too large to
// hold in memory (stored files). The bytes are exactly those of `Seal`: one
// XChaCha20-Poly1305 message whose associated data is the header, so a blob sealed here
// opens with `Open` and the other way round.
//
// Opening in pieces hands out plaintext before the tag at the end has been checked:
// callers must treat it as unverified until `Finish` succeeds (write it somewhere
// private and publish it only then).
//
// Not thread-safe: one object per stream.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "crypto/crypto.h"

namespace vellumark::crypto {

// Incremental SHA-256.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void Update(base::ByteView data);
  std::array<uint8_t, 32> Final();

 private:
  struct State;
  std::unique_ptr<State> st_;
};

// The largest plaintext one sealed object can hold (the cipher's block counter).
inline constexpr uint64_t kMaxSealedPlaintext = (uint64_t{1} << 38) - 64;

// The size of the sealed blob of a plaintext of `plaintext_size` bytes.
int64_t SealedSize(std::string_view kind, std::string_view object_id, int64_t plaintext_size);
// The inverse: the plaintext size of a sealed object of `sealed_size` bytes (0 when the
// size is too small to be one).
int64_t PlaintextSize(std::string_view kind, std::string_view object_id, int64_t sealed_size);

// Seals a plaintext of a size known in advance: `Prefix` (header and nonce), then the
// ciphertext of each `Update` in order, then `Finish` (the tag).
class SealStream {
 public:
  // Kind and id at most 255 bytes each; the size must not be negative.
  static base::Result<SealStream> New(const ObjectCipher& cipher, std::string_view kind,
                                      std::string_view object_id, int64_t plaintext_size);
  // With a caller-chosen nonce (known-answer tests only).
  static base::Result<SealStream> NewWithNonce(const ObjectCipher& cipher, std::string_view kind,
                                               std::string_view object_id, int64_t plaintext_size,
                                               std::span<const uint8_t, kNonceSize> nonce);
  SealStream(SealStream&&) noexcept;
  SealStream& operator=(SealStream&&) noexcept;
  ~SealStream();

  // Header and nonce: the first bytes of the blob.
  base::ByteView Prefix() const { return prefix_; }
  // Encrypts `in` into `out` (same size). Fails when more plaintext arrives than was
  // announced.
  base::Status Update(base::ByteView in, std::span<uint8_t> out);
  // The 16-byte tag: the last bytes of the blob. Fails unless exactly the announced
  // plaintext size went through Update.
  base::Result<std::array<uint8_t, kTagSize>> Finish();

 private:
  SealStream();
  struct State;
  std::unique_ptr<State> st_;
  base::Bytes prefix_;
};

// Opens a blob sealed as exactly this kind and id as it arrives: `Write` takes the blob's
// bytes in any pieces and hands the plaintext to `out` as soon as it is decrypted;
// `Finish` checks the tag (ErrAuthentication) and that the blob was complete. Header
// problems are reported as `Open` reports them.
class OpenStream {
 public:
  using Sink = std::function<base::Status(base::ByteView plaintext)>;
  static base::Result<OpenStream> New(const ObjectCipher& cipher, std::string_view kind,
                                      std::string_view object_id, Sink out);
  OpenStream(OpenStream&&) noexcept;
  OpenStream& operator=(OpenStream&&) noexcept;
  ~OpenStream();

  base::Status Write(base::ByteView blob_piece);
  base::Status Finish();

 private:
  OpenStream();
  struct State;
  std::unique_ptr<State> st_;
};

}  // namespace vellumark::crypto
