// The signed envelope of a state-database snapshot: which log position the image
// reflects, the hash of its sealed body, and the publishing device's signature. Pure
// functions; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "crypto/crypto.h"

namespace vellumark::crypto {

struct SnapshotEnvelope {
  std::string SnapshotUUID;           // also the object id the body is sealed under
  uint64_t SupersedesThroughSeq = 0;  // the log sequence the image reflects
  base::Bytes LastLogHash;            // chain hash after that sequence (32 bytes)
  base::Bytes BodyHash;               // SHA-256 of the sealed body as stored (32 bytes)
  std::string CreatedDeviceID;
  base::Bytes DeviceSignature;  // Ed25519 over SnapshotSignedBytes (64 bytes)

  bool operator==(const SnapshotEnvelope&) const = default;
};

// The bytes the signature covers: "snap/v1" 0x00, then the fields above but the signature,
// variable-length ones prefixed with their 32-bit big-endian length.
base::Bytes SnapshotSignedBytes(const SnapshotEnvelope& env);

// Sets env.DeviceSignature under the 64-byte private key.
base::Status SignSnapshot(base::ByteView device_private_key, SnapshotEnvelope& env);

// Checks, in order: a body is given, both hashes are 32 bytes, the signature is 64 bytes,
// the body hashes to BodyHash, LastLogHash equals `expected_last_log_hash`, and the first
// trusted device named CreatedDeviceID signed the envelope.
base::Status VerifySnapshot(base::ByteView body, base::ByteView expected_last_log_hash,
                            std::span<const DeviceKey> trusted, const SnapshotEnvelope& env);

// Refuses a snapshot older than what this device has applied (a server rolling back).
base::Status RequireFreshSnapshot(uint64_t local_applied_seq, const SnapshotEnvelope& env);

}  // namespace vellumark::crypto
