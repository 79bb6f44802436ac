/*
 * Builds, signs and checks the envelope that ties a snapshot body to a log position and a device.
 * Signer and verifier share one encoding, which leaves out the signature, so signing can fill that
 * field without changing what was signed. Verification takes the body and the expected chain hash
 * from the caller. It does not compare the sequence number with local progress;
 * RequireFreshSnapshot does that as a separate call.
 */
#include "crypto/snapshot.h"

#include <cstring>

#include <sodium.h>

#include "base/format.h"
#include "crypto/internal.h"
#include "crypto/record.h"

namespace vellumark::crypto {
namespace {

constexpr char kSnapshotDomain[] = "snap/v1";  // plus its zero byte: 8 bytes

// Writes the low 32 bits of `n`, high byte first: 300 becomes 00 00 01 2c. Returns the position
// after them.
uint8_t* PutU32(uint8_t* p, size_t n) {
  for (int i = 3; i >= 0; --i) *p++ = static_cast<uint8_t>(n >> (8 * i));
  return p;
}
// The length prefix fixes where a field ends, so "ab" then "c" encodes differently from "a" then
// "bc". An empty field is four zero bytes, and memcpy is skipped because its data pointer may be
// null.
uint8_t* PutField(uint8_t* p, base::ByteView field) {
  p = PutU32(p, field.size());
  if (!field.empty()) std::memcpy(p, field.data(), field.size());
  return p + field.size();
}

}  // namespace

base::Bytes SnapshotSignedBytes(const SnapshotEnvelope& env) {
  // Four 4-byte length prefixes plus the 8-byte sequence number: with 36-byte ids and 32-byte
  // hashes, 8 + 16 + 8 + 136 = 168. This sum must match the writes below, which do no bounds
  // checks.
  base::Bytes out(sizeof kSnapshotDomain + 4 * 4 + 8 + env.SnapshotUUID.size() +
                  env.LastLogHash.size() + env.BodyHash.size() + env.CreatedDeviceID.size());
  uint8_t* p = out.data();
  std::memcpy(p, kSnapshotDomain, sizeof kSnapshotDomain);
  p += sizeof kSnapshotDomain;
  p = PutField(p, base::AsBytes(env.SnapshotUUID));
  for (int i = 7; i >= 0; --i) *p++ = static_cast<uint8_t>(env.SupersedesThroughSeq >> (8 * i));
  p = PutField(p, env.LastLogHash);
  p = PutField(p, env.BodyHash);
  PutField(p, base::AsBytes(env.CreatedDeviceID));
  return out;
}

base::Status SignSnapshot(base::ByteView device_private_key, SnapshotEnvelope& env) {
  if (device_private_key.size() != kPrivateKeySize) {
    return base::Fail(base::Errorf("crypto: device private key must be %d bytes, got %d",
                                   kPrivateKeySize, device_private_key.size()));
  }
  internal::EnsureSodium();
  // The other fields must be final by now: changing one afterwards invalidates the signature.
  base::Bytes msg = SnapshotSignedBytes(env);
  env.DeviceSignature.resize(kSignatureSize);
  crypto_sign_detached(env.DeviceSignature.data(), nullptr, msg.data(), msg.size(),
                       device_private_key.data());
  return base::Ok();
}

base::Status VerifySnapshot(base::ByteView body, base::ByteView expected_last_log_hash,
                            std::span<const DeviceKey> trusted, const SnapshotEnvelope& env) {
  if (body.empty()) {
    return base::Fail(base::Error::New("crypto: snapshot body must be supplied for binding check"));
  }
  if (env.BodyHash.size() != 32 || env.LastLogHash.size() != 32) {
    return base::Fail(base::Error::New("crypto: snapshot envelope has wrong-size hash fields"));
  }
  if (env.DeviceSignature.size() != kSignatureSize) {
    return base::Fail(base::Error::New("crypto: snapshot signature has wrong length"));
  }
  auto digest = Sha256(body);
  if (!ConstantTimeEqual(digest, env.BodyHash)) {
    return base::Fail(base::Error::New(
        "crypto: snapshot body does not match signed BodyHash (server may be swapping bodies)"));
  }
  if (!ConstantTimeEqual(env.LastLogHash, expected_last_log_hash)) {
    return base::Fail(base::Errorf("crypto: snapshot LastLogHash does not match chain at seq %d",
                                   env.SupersedesThroughSeq));
  }
  const DeviceKey* signer = nullptr;
  for (const DeviceKey& d : trusted) {
    if (d.DeviceID == env.CreatedDeviceID) {
      signer = &d;
      break;
    }
  }
  if (signer == nullptr) {
    return base::Fail(base::Errorf("crypto: unknown snapshot signer %q", env.CreatedDeviceID));
  }
  // libsodium reads a fixed number of key bytes from a bare pointer, so the length must be checked
  // here.
  if (signer->Pub.size() != kPublicKeySize) {
    return base::Fail(base::Errorf("crypto: snapshot signer device %q has wrong-length pubkey",
                                   env.CreatedDeviceID));
  }
  internal::EnsureSodium();
  base::Bytes msg = SnapshotSignedBytes(env);
  if (crypto_sign_verify_detached(env.DeviceSignature.data(), msg.data(), msg.size(),
                                  signer->Pub.data()) != 0) {
    return base::Fail(
        base::Errorf("crypto: bad snapshot signature from device %q", env.CreatedDeviceID));
  }
  return base::Ok();
}

base::Status RequireFreshSnapshot(uint64_t local_applied_seq, const SnapshotEnvelope& env) {
  // Equal is accepted: with 10 applied locally, a snapshot at 10 passes and one at 9 fails.
  if (env.SupersedesThroughSeq < local_applied_seq) {
    return base::Fail(base::Errorf(
        "crypto: snapshot at seq %d would regress local high-water %d (server may be rolling back)",
        env.SupersedesThroughSeq, local_applied_seq));
  }
  return base::Ok();
}

}  // namespace vellumark::crypto
