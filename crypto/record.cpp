/*
 * Turns log records into signed bytes, signs them with a device key and links them into a SHA-256
 * chain that a reader can check. Signing and verification build those bytes with the same encoder,
 * so a change to the layout there invalidates existing signatures and chain hashes alike.
 * Verification walks a batch in order, carries the latest chain hash from one record to the next
 * and stops at the first failure. PrevHash and the other signed fields must be final before
 * signing; PayloadHash is filled in by the signing step itself.
 */
#include "crypto/record.h"

#include <cstring>
#include <unordered_map>

#include <openssl/sha.h>
#include <sodium.h>

#include "base/format.h"
#include "crypto/internal.h"

namespace vellumark::crypto {
namespace {

// These prefixes come first in their input, so bytes made for one purpose cannot pass as the
// other. The code takes them with sizeof because the zero byte is part of the format.
constexpr char kRecordDomain[] = "rec/v1";   // plus its zero byte: 7 bytes
constexpr char kChainDomain[] = "chain/v1";  // plus its zero byte: 9 bytes
// As a string_view this leaves out the terminator, so exactly 16 bytes are hashed.
constexpr std::string_view kGenesisInput = "chain/v1/genesis";

// Big-endian, low 32 bits of n: 300 becomes 00 00 01 2C. Returns the position after the four bytes
// so that calls can be strung together.
uint8_t* PutU32(uint8_t* p, size_t n) {
  for (int i = 3; i >= 0; --i) *p++ = static_cast<uint8_t>(n >> (8 * i));
  return p;
}

// The length in front keeps field boundaries distinct: "ab" then "c" encodes differently from "a"
// then "bc". An empty field is four zero bytes, and its copy is skipped because its data pointer
// may be null.
uint8_t* PutField(uint8_t* p, base::ByteView field) {
  p = PutU32(p, field.size());
  if (!field.empty()) std::memcpy(p, field.data(), field.size());
  return p + field.size();
}

// Replaces the contents of `out` with the signed bytes of `h`, reusing its capacity.
void BuildSignedBytes(const LogRecordView& h, base::Bytes& out) {
  // Must equal what is written below, as the writes are not bounds-checked. Fields of 36, 3, 32,
  // 32, 10 and 100 bytes give 7 + 24 + 213 = 244.
  size_t n = sizeof kRecordDomain + 6 * 4 + h.RecordUUID.size() + h.Op.size() + h.PrevHash.size() +
             h.PayloadHash.size() + h.CreatedDeviceID.size() + h.PayloadCiphertext.size();
  // Growing a reused buffer zero-fills only the new tail; every byte is written below.
  out.resize(n);
  uint8_t* p = out.data();
  std::memcpy(p, kRecordDomain, sizeof kRecordDomain);
  p += sizeof kRecordDomain;
  // The field order is part of the signed format.
  p = PutField(p, base::AsBytes(h.RecordUUID));
  p = PutField(p, base::AsBytes(h.Op));
  p = PutField(p, h.PrevHash);
  p = PutField(p, h.PayloadHash);
  p = PutField(p, base::AsBytes(h.CreatedDeviceID));
  PutField(p, h.PayloadCiphertext);
}

// Takes the signed bytes ready-made so that verification encodes a record once for both the
// signature and the hash. For 244 signed bytes and a 64-byte signature it hashes 9 + 8 + 4 + 244 +
// 4 + 64 = 333 bytes.
void ChainHashOf(uint64_t seq, base::ByteView signed_bytes, base::ByteView signature,
                 uint8_t out[32]) {
  SHA256_CTX st;
  SHA256_Init(&st);
  SHA256_Update(&st, kChainDomain, sizeof kChainDomain);
  uint8_t buf[8];
  // Most significant byte first: seq 258 ends in 01 02.
  for (int i = 0; i < 8; ++i) buf[i] = static_cast<uint8_t>(seq >> (56 - 8 * i));
  SHA256_Update(&st, buf, 8);
  auto put_len = [&](size_t n) {
    uint8_t b[4];
    PutU32(b, n);
    SHA256_Update(&st, b, 4);
  };
  put_len(signed_bytes.size());
  SHA256_Update(&st, signed_bytes.data(), signed_bytes.size());
  put_len(signature.size());
  SHA256_Update(&st, signature.data(), signature.size());
  SHA256_Final(out, &st);
}

base::Status TooLong(const char* field, size_t got, size_t max) {
  return base::Fail(base::Errorf("crypto: %s too long (%d > %d)", field, got, max));
}

}  // namespace

LogRecordView View(const LogRecordHeader& h) {
  return {h.Seq,
          h.RecordUUID,
          h.Op,
          h.PrevHash,
          h.PayloadHash,
          h.CreatedDeviceID,
          h.PayloadCiphertext,
          h.DeviceSignature};
}

base::Bytes GenesisHash() {
  auto d = Sha256(base::AsBytes(kGenesisInput));
  return base::Bytes(d.begin(), d.end());
}

base::Bytes SignedBytes(const LogRecordView& h) {
  base::Bytes out;
  BuildSignedBytes(h, out);
  return out;
}

base::Bytes ChainHash(const LogRecordView& h) {
  internal::EnsureSodium();
  base::Bytes signed_bytes = SignedBytes(h);
  base::Bytes out(32);
  ChainHashOf(h.Seq, signed_bytes, h.DeviceSignature, out.data());
  return out;
}

base::Status SignRecord(base::ByteView device_private_key, base::ByteView payload,
                        LogRecordHeader& header) {
  // Checked before the header is touched, because libsodium gets a bare pointer and reads 64 bytes
  // from it.
  if (device_private_key.size() != kPrivateKeySize) {
    return base::Fail(base::Errorf("crypto: device private key must be %d bytes, got %d",
                                   kPrivateKeySize, device_private_key.size()));
  }
  internal::EnsureSodium();
  auto digest = Sha256(payload);
  // Has to precede SignedBytes, since PayloadHash is one of the signed fields.
  header.PayloadHash.assign(digest.begin(), digest.end());
  base::Bytes signed_bytes = SignedBytes(View(header));
  header.DeviceSignature.resize(kSignatureSize);
  crypto_sign_detached(header.DeviceSignature.data(), nullptr, signed_bytes.data(),
                       signed_bytes.size(), device_private_key.data());
  return base::Ok();
}

// Limits are inclusive, and apart from the signature just upper bounds are tested, so empty fields
// pass. Seq is not looked at.
base::Status ValidateLogRecordHeader(const LogRecordView& h) {
  if (h.RecordUUID.size() > kMaxHeaderField) {
    return TooLong("RecordUUID", h.RecordUUID.size(), kMaxHeaderField);
  }
  if (h.Op.size() > kMaxHeaderField) return TooLong("Op", h.Op.size(), kMaxHeaderField);
  if (h.PrevHash.size() > kMaxHeaderField) {
    return TooLong("PrevHash", h.PrevHash.size(), kMaxHeaderField);
  }
  if (h.PayloadHash.size() > kMaxHeaderField) {
    return TooLong("PayloadHash", h.PayloadHash.size(), kMaxHeaderField);
  }
  if (h.CreatedDeviceID.size() > kMaxHeaderField) {
    return TooLong("CreatedDeviceID", h.CreatedDeviceID.size(), kMaxHeaderField);
  }
  if (h.PayloadCiphertext.size() > kMaxPayloadCiphertext) {
    return TooLong("PayloadCiphertext", h.PayloadCiphertext.size(), kMaxPayloadCiphertext);
  }
  if (!h.DeviceSignature.empty() && h.DeviceSignature.size() != kSignatureSize) {
    return base::Fail(base::Errorf("crypto: DeviceSignature must be %d bytes, got %d",
                                   kSignatureSize, h.DeviceSignature.size()));
  }
  return base::Ok();
}

base::Result<base::Bytes> VerifyChain(std::span<const LogRecordView> headers, uint64_t start_seq,
                                      base::ByteView prev_hash,
                                      std::span<const DeviceKey> trusted) {
  internal::EnsureSodium();
  std::unordered_map<std::string_view, const uint8_t*> keys;
  for (const DeviceKey& d : trusted) {
    // The map borrows IDs and key bytes from `trusted`. If an ID occurs twice with valid key
    // sizes, the later entry wins.
    if (d.Pub.size() == kPublicKeySize) keys[d.DeviceID] = d.Pub.data();
  }

  uint64_t expected = start_seq;
  uint8_t running[32];
  base::ByteView running_view = prev_hash;
  base::Bytes signed_bytes;  // reused for every header
  for (const LogRecordView& h : headers) {
    if (auto st = ValidateLogRecordHeader(h); !st) {
      return base::Fail(base::Errorf("crypto: at seq %d: %w", h.Seq, st.error()));
    }
    // With start_seq 5 and records 5 and 7, the second fails here: 6 expected, 7 received.
    if (h.Seq != expected) {
      return base::Fail(
          base::Errorf("crypto: gap or rollback at seq %d (got %d)", expected, h.Seq));
    }
    if (!ConstantTimeEqual(h.PrevHash, running_view)) {
      return base::Fail(base::Errorf("crypto: broken chain at seq %d", h.Seq));
    }
    auto key = keys.find(h.CreatedDeviceID);
    if (key == keys.end()) {
      return base::Fail(
          base::Errorf("crypto: unknown signer device %q at seq %d", h.CreatedDeviceID, h.Seq));
    }
    // The header check lets an empty signature through, but the verify call reads 64 bytes from
    // the pointer.
    if (h.DeviceSignature.size() != kSignatureSize) {
      return base::Fail(base::Errorf("crypto: missing or wrong-size signature at seq %d", h.Seq));
    }
    BuildSignedBytes(h, signed_bytes);
    if (crypto_sign_verify_detached(h.DeviceSignature.data(), signed_bytes.data(),
                                    signed_bytes.size(), key->second) != 0) {
      return base::Fail(base::Errorf("crypto: bad device signature at seq %d", h.Seq));
    }
    // Overwrites the bytes running_view points at from the second record on, so it must follow the
    // PrevHash comparison.
    ChainHashOf(h.Seq, signed_bytes, h.DeviceSignature, running);
    running_view = base::ByteView(running, sizeof running);
    ++expected;
  }
  // Copied out because `running` is local to this call.
  return base::Bytes(running_view.begin(), running_view.end());
}

base::Result<base::Bytes> VerifyChain(std::span<const LogRecordHeader> headers, uint64_t start_seq,
                                      base::ByteView prev_hash,
                                      std::span<const DeviceKey> trusted) {
  std::vector<LogRecordView> views;
  views.reserve(headers.size());
  for (const LogRecordHeader& h : headers) views.push_back(View(h));
  return VerifyChain(views, start_seq, prev_hash, trusted);
}

}  // namespace vellumark::crypto
