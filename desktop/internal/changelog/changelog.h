// Building, verifying and decrypting change-log records in their wire form.
//
// All functions are pure computations over their arguments (plus the random source when
// building) and may run on any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "crypto/crypto.h"
#include "desktop/internal/changelog/decoded.h"
#include "proto/record.h"

namespace vellumark::changelog {

struct MakeInput {
  base::ByteView ADK;       // seals the payload
  base::ByteView PrevHash;  // the chain hash the record commits to
  base::ByteView Payload;   // plaintext JSON payload
};

// A new record with Seq 0: a fresh record UUID, the payload sealed as kind "log" under it,
// signed with the device's 64-byte Ed25519 private key. Applies no size check.
base::Result<proto::RecordEnvelope> Make(base::ByteView device_private_key,
                                         std::string_view created_device_id, std::string_view op,
                                         const MakeInput& in);

struct Verified {
  std::vector<Decoded> Records;  // in log order
  base::Bytes ChainHash;         // after the last record
};

// Verifies a batch as the continuation of the chain whose next sequence is `start_seq` and
// whose last chain hash is `prev_hash`, then decrypts every payload and checks it against
// its PayloadHash. A batch is accepted or refused whole: any failure returns only the
// error ("changelog: record %d: ..." for an envelope at batch index %d that fails the text
// check; the chain verification's own error; "changelog: decrypt seq %d: ..."; "changelog:
// payload hash mismatch at seq %d").
base::Result<Verified> VerifyAndDecrypt(std::span<const proto::RecordEnvelope> envelopes,
                                        uint64_t start_seq, base::ByteView prev_hash,
                                        std::span<const crypto::DeviceKey> trusted,
                                        base::ByteView adk);

// The chain hash of one appended envelope (Seq not 0).
base::Result<base::Bytes> ChainHash(const proto::RecordEnvelope& env);

}  // namespace vellumark::changelog
