// The wire and storage form of one change-log record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace vellumark::proto {

// One record as the server stores and serves it; JSON keys are the snake_case field
// names, byte fields travel as standard padded Base64.
struct RecordEnvelope {
  uint64_t Seq = 0;  // assigned by the server; 0 until appended
  std::string RecordUUID;
  std::string Op;
  base::Bytes PrevHash;
  base::Bytes PayloadHash;
  std::string CreatedDeviceID;
  base::Bytes PayloadCiphertext;
  base::Bytes DeviceSignature;

  bool operator==(const RecordEnvelope&) const = default;
};

// The envelope text check: limits on the JSON strings of a received envelope, applied
// before any Base64 decoding. `payload_ciphertext` may have at most 1,398,444 characters
// (the padded Base64 of 1 MiB + 256 bytes); every other field at most 684 (that of 512
// bytes).
inline constexpr size_t kMaxPayloadCiphertextText = 1398444;
inline constexpr size_t kMaxEnvelopeFieldText = 684;

// The limits on the decoded fields that every verifier enforces (the header check): a
// record is accepted by the server, and built by a writer, only within them, since a
// stored record that a verifier refuses would stop every device's pull at it.
inline constexpr size_t kMaxPayloadCiphertextBytes = 1048576;
inline constexpr size_t kMaxHeaderFieldBytes = 64;  // record_uuid, op, hashes, device id
inline constexpr size_t kSignatureBytes = 64;

// Lengths in characters of an envelope's JSON strings.
struct EnvelopeTextSizes {
  size_t PayloadCiphertext = 0;
  size_t PrevHash = 0;
  size_t PayloadHash = 0;
  size_t DeviceSignature = 0;
  size_t Op = 0;
  size_t RecordUUID = 0;
  size_t CreatedDeviceID = 0;
};

// The lengths the envelope's fields have on the wire (byte fields as padded Base64).
EnvelopeTextSizes TextSizes(const RecordEnvelope& env);

// Fails with "changelog: payload_ciphertext too large (%d > %d)" or "changelog: field %s
// too large (%d > %d)" (labels prev_hash, payload_hash, device_signature, op, record_uuid,
// created_device), checking payload_ciphertext first, then the others in that order.
base::Status CheckEnvelopeText(const EnvelopeTextSizes& sizes);
inline base::Status CheckEnvelopeText(const RecordEnvelope& env) {
  return CheckEnvelopeText(TextSizes(env));
}

// Device ids that a device unlocks with, joins with or receives in a join request must
// match this pattern. Record signers are not matched against it.
inline constexpr std::string_view kDeviceIDPattern = "^[A-Za-z0-9_-]{1,64}$";
// True when `id` matches kDeviceIDPattern.
bool IsValidDeviceID(std::string_view id);

}  // namespace vellumark::proto
