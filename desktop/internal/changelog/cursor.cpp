/*
 * Computes the genesis hash on first use and hands out one shared copy.
 */
#include "desktop/internal/changelog/cursor.h"

#include "crypto/record.h"

namespace vellumark::changelog {

const base::Bytes& GenesisHash() {
  static const base::Bytes hash = crypto::GenesisHash();
  return hash;
}

}  // namespace vellumark::changelog
