/*
 * Measures a change-log record by the length its fields have as wire text, computed without
 * encoding anything, and checks such lengths against the envelope limits. The check takes lengths
 * alone, so it works equally on received strings that are still undecoded. The device id test
 * stands apart from both.
 */
#include "proto/record.h"

#include "base/format.h"

namespace vellumark::proto {
namespace {

// Base64 with padding is canonical, so a decoded field's text length is known exactly.
size_t Base64Len(size_t n) { return (n + 2) / 3 * 4; }

}  // namespace

EnvelopeTextSizes TextSizes(const RecordEnvelope& env) {
  // Filled by position: the order must match EnvelopeTextSizes, where every member is a size_t and
  // a swap would still compile.
  return {Base64Len(env.PayloadCiphertext.size()),
          Base64Len(env.PrevHash.size()),
          Base64Len(env.PayloadHash.size()),
          Base64Len(env.DeviceSignature.size()),
          env.Op.size(),
          env.RecordUUID.size(),
          env.CreatedDeviceID.size()};
}

base::Status CheckEnvelopeText(const EnvelopeTextSizes& s) {
  if (s.PayloadCiphertext > kMaxPayloadCiphertextText) {
    return base::Fail(base::Errorf("changelog: payload_ciphertext too large (%d > %d)",
                                   s.PayloadCiphertext, kMaxPayloadCiphertextText));
  }
  const struct {
    const char* label;
    size_t len;
  } fields[] = {{"prev_hash", s.PrevHash},
                {"payload_hash", s.PayloadHash},
                {"device_signature", s.DeviceSignature},
                {"op", s.Op},
                {"record_uuid", s.RecordUUID},
                {"created_device", s.CreatedDeviceID}};
  // Array order decides which error is reported when several fields are too long; exactly 684
  // passes.
  for (const auto& f : fields) {
    if (f.len > kMaxEnvelopeFieldText) {
      return base::Fail(base::Errorf("changelog: field %s too large (%d > %d)", f.label, f.len,
                                     kMaxEnvelopeFieldText));
    }
  }
  return base::Ok();
}

bool IsValidDeviceID(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    // Explicit ranges keep the result independent of the locale and reject the bytes of non-ASCII
    // characters.
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace vellumark::proto
