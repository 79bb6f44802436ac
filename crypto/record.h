// Change-log record headers: signing, the header check and chain verification.
//
// A record's signature covers its signed bytes (every field but Seq and the signature,
// each length-prefixed); its chain hash covers the server-assigned Seq, the signed bytes
// and the signature, and is the next record's PrevHash. All functions are pure and may run
// on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "crypto/crypto.h"

namespace vellumark::crypto {

inline constexpr size_t kSignatureSize = 64;   // Ed25519 signature
inline constexpr size_t kPublicKeySize = 32;   // Ed25519 public key
inline constexpr size_t kPrivateKeySize = 64;  // Ed25519 seed followed by public key
inline constexpr size_t kMaxHeaderField = 64;  // RecordUUID, Op, hashes, CreatedDeviceID
inline constexpr size_t kMaxPayloadCiphertext = 1048576;

// The signed and chained fields of one record.
struct LogRecordHeader {
  uint64_t Seq = 0;  // assigned by the server; 0 until appended
  std::string RecordUUID;
  std::string Op;
  base::Bytes PrevHash;
  base::Bytes PayloadHash;  // SHA-256 of the plaintext payload
  std::string CreatedDeviceID;
  base::Bytes PayloadCiphertext;  // the payload sealed as kind "log" under RecordUUID
  base::Bytes DeviceSignature;

  bool operator==(const LogRecordHeader&) const = default;
};

// The same fields borrowed from wherever they are stored (a header or a wire envelope), so
// verification needs no copy. Valid while the storage lives.
struct LogRecordView {
  uint64_t Seq = 0;
  std::string_view RecordUUID;
  std::string_view Op;
  base::ByteView PrevHash;
  base::ByteView PayloadHash;
  std::string_view CreatedDeviceID;
  base::ByteView PayloadCiphertext;
  base::ByteView DeviceSignature;
};
LogRecordView View(const LogRecordHeader& h);

// The chain hash before the first record: SHA-256("chain/v1/genesis").
base::Bytes GenesisHash();

// Sets PayloadHash to SHA-256 of `payload`, then DeviceSignature to the Ed25519 signature
// of the header's signed bytes under the 64-byte private key.
base::Status SignRecord(base::ByteView device_private_key, base::ByteView payload,
                        LogRecordHeader& header);

// The size limits of a decoded header; the first violated one is returned. An empty
// signature passes (chain verification refuses it).
base::Status ValidateLogRecordHeader(const LogRecordView& h);
inline base::Status ValidateLogRecordHeader(const LogRecordHeader& h) {
  return ValidateLogRecordHeader(View(h));
}

// Verifies headers h1..hn as the continuation of a chain whose next sequence is
// `start_seq` and whose last chain hash is `prev_hash`: header limits, consecutive
// sequence numbers, each PrevHash, a signer among `trusted` (keys not 32 bytes long are
// ignored) and its signature. Returns the chain hash after the last header (`prev_hash`
// for an empty list), or the first failure.
base::Result<base::Bytes> VerifyChain(std::span<const LogRecordView> headers, uint64_t start_seq,
                                      base::ByteView prev_hash, std::span<const DeviceKey> trusted);
base::Result<base::Bytes> VerifyChain(std::span<const LogRecordHeader> headers, uint64_t start_seq,
                                      base::ByteView prev_hash, std::span<const DeviceKey> trusted);

// The bytes a record's signature covers, in a fresh buffer.
base::Bytes SignedBytes(const LogRecordView& h);
// The record's chain hash (which covers h.Seq).
base::Bytes ChainHash(const LogRecordView& h);

}  // namespace vellumark::crypto
