// Error values of the sync engine that callers test for through any wrapping.
#pragma once

#include "base/error.h"

namespace vellumark::sync {

// The device's chain head is behind the server's log: the record was built on a stale
// head, or the server placed (or would place) it anywhere but directly after the head.
// Pulling and applying the log moves the head forward; then the append can be retried.
inline constexpr base::Sentinel ErrChainConflict{
    "sync: chain conflict (assigned seq is not contiguous)"};

// A pulled record failed verification (gap, rollback, broken chain, unknown or revoked
// signer, bad signature, failed decryption, payload hash mismatch, malformed device
// record). Tells a forged or broken log apart from a network failure.
inline constexpr base::Sentinel ErrVerification{"sync: change log verification failed"};

// A record payload that, once sealed, would exceed the one limit every device's verifier
// enforces (crypto::kMaxPayloadCiphertext). Such a record is never appended: one record
// over the limit would stop every device's pull at it for good.
inline constexpr base::Sentinel ErrRecordTooLarge{"sync: record payload too large"};

// The server holds no snapshot of the archive.
inline constexpr base::Sentinel ErrNoSnapshot{"sync: no snapshot available"};

// The snapshot body is larger than a bootstrap accepts (512 MiB).
inline constexpr base::Sentinel ErrSnapshotTooLarge{"sync: snapshot body exceeds maximum size"};

}  // namespace vellumark::sync
