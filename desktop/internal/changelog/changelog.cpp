/*
 * Seals and signs new log records, and turns received batches back into plaintext. Make works from
 * the payload outwards: UUID, sealing, signature, envelope. VerifyAndDecrypt goes the other way
 * and checks the text limits and the whole chain before it decrypts anything. Both it and
 * ChainHash read envelopes through ToHeader, whose views point into the envelope and must not
 * outlive it.
 */
#include "desktop/internal/changelog/changelog.h"

#include "base/format.h"
#include "base/uuid.h"
#include "crypto/record.h"

namespace vellumark::changelog {
namespace {

// The envelope as a header (after the envelope text check). The envelope keeps its byte
// fields decoded, so the header borrows them instead of copying.
base::Result<crypto::LogRecordView> ToHeader(const proto::RecordEnvelope& env) {
  VL_TRY(proto::CheckEnvelopeText(env));
  return crypto::LogRecordView{env.Seq,
                               env.RecordUUID,
                               env.Op,
                               env.PrevHash,
                               env.PayloadHash,
                               env.CreatedDeviceID,
                               env.PayloadCiphertext,
                               env.DeviceSignature};
}

base::Result<std::string> NewRecordUUID() {
  std::array<uint8_t, 16> b;
  VL_TRY(crypto::RandomFill(b));
  // Sets the version digit to 4, as for a random UUID: 0xF7 becomes 0x47.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  // Sets the top two bits to 10, the standard variant: 0xFF becomes 0xBF, so the digit is 8, 9, a
  // or b.
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  return base::UUIDText(b);
}

}  // namespace

base::Result<proto::RecordEnvelope> Make(base::ByteView device_private_key,
                                         std::string_view created_device_id, std::string_view op,
                                         const MakeInput& in) {
  if (device_private_key.size() != crypto::kPrivateKeySize) {
    return base::Fail(base::Errorf("changelog: device private key must be %d bytes, got %d",
                                   crypto::kPrivateKeySize, device_private_key.size()));
  }
  crypto::LogRecordHeader h;
  h.RecordUUID = VL_TRY(NewRecordUUID());
  // The UUID has to exist first, because the payload is sealed under it and opens only with the
  // same one.
  h.PayloadCiphertext = VL_TRY(crypto::Seal(crypto::kKindLog, h.RecordUUID, in.Payload, in.ADK));
  h.Op = op;
  h.PrevHash.assign(in.PrevHash.begin(), in.PrevHash.end());
  h.CreatedDeviceID = created_device_id;
  // Comes after the other fields are set, since it signs them. It also fills in PayloadHash and
  // DeviceSignature.
  VL_TRY(crypto::SignRecord(device_private_key, in.Payload, h));
  return proto::RecordEnvelope{0,
                               std::move(h.RecordUUID),
                               std::move(h.Op),
                               std::move(h.PrevHash),
                               std::move(h.PayloadHash),
                               std::move(h.CreatedDeviceID),
                               std::move(h.PayloadCiphertext),
                               std::move(h.DeviceSignature)};
}

base::Result<Verified> VerifyAndDecrypt(std::span<const proto::RecordEnvelope> envelopes,
                                        uint64_t start_seq, base::ByteView prev_hash,
                                        std::span<const crypto::DeviceKey> trusted,
                                        base::ByteView adk) {
  std::vector<crypto::LogRecordView> headers;
  headers.reserve(envelopes.size());
  for (size_t i = 0; i < envelopes.size(); ++i) {
    headers.push_back(VL_TRYF(ToHeader(envelopes[i]), "changelog: record %d: %w", i));
  }
  Verified out;
  out.ChainHash = VL_TRY(crypto::VerifyChain(headers, start_seq, prev_hash, trusted));
  // An empty batch ends here with the hash from VerifyChain, before `adk` is looked at and before
  // headers[0] is read.
  if (headers.empty()) return out;

  crypto::ObjectCipher cipher =
      VL_TRYF(crypto::ObjectCipher::New(adk), "changelog: decrypt seq %d: %w", headers[0].Seq);
  out.Records.reserve(headers.size());
  for (const crypto::LogRecordView& h : headers) {
    base::Bytes payload = VL_TRYF(cipher.Open(crypto::kKindLog, h.RecordUUID, h.PayloadCiphertext),
                                  "changelog: decrypt seq %d: %w", h.Seq);
    auto digest = crypto::Sha256(payload);
    // A signed record can still carry a hash of the wrong length, such as 31 bytes. That counts as
    // a mismatch.
    if (h.PayloadHash.size() != digest.size() ||
        !crypto::ConstantTimeEqual(digest, h.PayloadHash)) {
      return base::Fail(base::Errorf("changelog: payload hash mismatch at seq %d", h.Seq));
    }
    // Copies the strings, so the result stays valid after the envelopes are gone.
    out.Records.push_back(
        Decoded{h.Seq, std::string(h.RecordUUID), std::string(h.Op), std::move(payload)});
  }
  return out;
}

base::Result<base::Bytes> ChainHash(const proto::RecordEnvelope& env) {
  if (env.Seq == 0) {
    return base::Fail(
        base::Error::New("changelog: ChainHash requires a backend-assigned Seq (got 0)"));
  }
  crypto::LogRecordView h = VL_TRY(ToHeader(env));
  return crypto::ChainHash(h);
}

}  // namespace vellumark::changelog
