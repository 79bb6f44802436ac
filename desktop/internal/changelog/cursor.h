// The apply position of the state database.
#pragma once

#include <cstdint>

#include "base/bytes.h"

namespace vellumark::changelog {

// How far the log has been applied: the last applied sequence number and the chain
// hash after it. Before the first record: sequence 0 and the genesis hash.
// The chain hash before the first record, SHA-256 of "chain/v1/genesis" (computed once
// by crypto::GenesisHash).
const base::Bytes& GenesisHash();

struct Cursor {
  uint64_t Seq = 0;
  base::Bytes ChainHash;

  bool operator==(const Cursor&) const = default;
};

}  // namespace vellumark::changelog
