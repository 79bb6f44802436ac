/*
 * Converts device payloads between structs and JSON text and folds device records into the
 * trusted-device map. UpdateTrusted picks a decoder by op, checks the decoded fields and touches
 * the map only after those checks have passed, so no error path leaves it half changed.
 */
#include "desktop/internal/devices/devices.h"

#include "base/format.h"
#include "base/json.h"

namespace vellumark::devices {

std::string Encode(const PairedPayload& p) {
  base::OrderedJson j = {{"device_id", p.DeviceID}, {"public_key", p.PublicKey}};
  if (!p.Name.empty()) j["name"] = p.Name;
  if (p.PairedAt != 0) j["paired_at"] = p.PairedAt;
  std::string out = base::EncodeJSON(j);
  out.pop_back();  // the line feed
  return out;
}

std::string Encode(const RevokedPayload& p) {
  std::string out = base::EncodeJSON(base::OrderedJson{{"device_id", p.DeviceID}});
  out.pop_back();
  return out;
}

base::Result<PairedPayload> DecodePaired(base::ByteView payload) {
  auto reader = VL_TRY(base::FieldReader::Parse(base::AsText(payload)));
  PairedPayload p;
  // The reads are chained and end in Done, so a single VL_TRY covers the whole payload and p is
  // returned only if it succeeds.
  VL_TRY(reader.Str("device_id", &p.DeviceID)
             .Str("public_key", &p.PublicKey)
             .Str("name", &p.Name)
             .Int("paired_at", &p.PairedAt)
             .Done());
  return p;
}

base::Result<RevokedPayload> DecodeRevoked(base::ByteView payload) {
  auto reader = VL_TRY(base::FieldReader::Parse(base::AsText(payload)));
  RevokedPayload p;
  VL_TRY(reader.Str("device_id", &p.DeviceID).Done());
  return p;
}

base::Status UpdateTrusted(TrustedMap& trusted, std::string_view op, base::ByteView payload) {
  if (op == kOpPaired) {
    auto p = VL_TRYF(DecodePaired(payload), "devices: decode paired payload: %w");
    // A missing key reads as empty, so this also refuses a payload without "device_id".
    if (p.DeviceID.empty()) {
      return base::Fail(base::Error::New("devices: paired payload has empty device id"));
    }
    auto key = VL_TRYF(base::Base64Decode(p.PublicKey), "devices: paired pubkey not base64: %w");
    // Valid Base64 may still hold a key of the wrong length, such as 31 bytes.
    if (key.size() != 32) {
      return base::Fail(
          base::Errorf("devices: paired pubkey must be %d bytes, got %d", 32, key.size()));
    }
    trusted.insert_or_assign(std::move(p.DeviceID), std::move(key));
    return base::Ok();
  }
  if (op == kOpRevoked) {
    auto p = VL_TRYF(DecodeRevoked(payload), "devices: decode revoked payload: %w");
    if (p.DeviceID.empty()) {
      return base::Fail(base::Error::New("devices: revoked payload has empty device id"));
    }
    auto it = trusted.find(p.DeviceID);
    // With two entries the first revocation erases one; a second finds size() at 1, keeps the
    // entry and still returns Ok. Revoking an unknown id is Ok too.
    if (it != trusted.end() && trusted.size() > 1) trusted.erase(it);
    return base::Ok();
  }
  return base::Ok();
}

}  // namespace vellumark::devices
