// Device trust: the payloads of the device records and the trusted-device map that
// chain verification keeps while it walks a pulled page.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace vellumark::devices {

inline constexpr std::string_view kOpPaired = "device_paired";
inline constexpr std::string_view kOpRevoked = "device_revoked";

// Payload of `device_paired`: JSON keys "device_id", "public_key" (standard Base64 of
// the 32-byte Ed25519 key), "name" (omitted when empty), "paired_at" (when the device was
// linked, Unix seconds; omitted when 0, and absent from records of older writers).
struct PairedPayload {
  std::string DeviceID;
  std::string PublicKey;
  std::string Name;
  int64_t PairedAt = 0;
};

// Payload of `device_revoked`: JSON key "device_id".
struct RevokedPayload {
  std::string DeviceID;
};

// JSON text of the payloads, as records carry them.
std::string Encode(const PairedPayload& p);
std::string Encode(const RevokedPayload& p);
// Reads a payload; a missing key reads as empty. Fails on text that is not a JSON object
// or on a value of the wrong type.
base::Result<PairedPayload> DecodePaired(base::ByteView payload);
base::Result<RevokedPayload> DecodeRevoked(base::ByteView payload);

// Trusted devices by id, each with its Ed25519 public key.
using TrustedMap = std::map<std::string, base::Bytes, std::less<>>;

// Updates `trusted` for one verified record: `device_paired` adds or replaces the
// device's key, `device_revoked` removes it unless it is the only entry (the last
// trusted key is never removed); every other op leaves the map alone. On error the map
// is unchanged. Errors: "devices: decode paired payload: %w", "devices: paired payload
// has empty device id", "devices: paired pubkey not base64: %w", "devices: paired pubkey
// must be %d bytes, got %d", "devices: decode revoked payload: %w", "devices: revoked
// payload has empty device id".
base::Status UpdateTrusted(TrustedMap& trusted, std::string_view op, base::ByteView payload);

}  // namespace vellumark::devices
