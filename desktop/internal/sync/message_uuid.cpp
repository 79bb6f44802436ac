/*
 * Turns an account id and a message id into a UUID by hashing alone, with no randomness or stored
 * state, so changing any step would change the UUIDs it gives.
 */
#include "desktop/internal/sync/message_uuid.h"

#include <sodium.h>

#include "base/uuid.h"

namespace vellumark::sync {

base::Result<std::string> DeriveMessageUUID(std::string_view account_id,
                                            std::string_view message_id) {
  // An empty message id would otherwise give all such messages of one account the same UUID.
  if (account_id.empty() || message_id.empty()) {
    return base::Fail(
        base::Error::New("sync: DeriveMessageUUID requires non-empty account id and message id"));
  }
  static constexpr uint8_t kSeparator = 0;
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, reinterpret_cast<const uint8_t*>(account_id.data()),
                            account_id.size());
  crypto_hash_sha256_update(&st, &kSeparator, 1);
  crypto_hash_sha256_update(&st, reinterpret_cast<const uint8_t*>(message_id.data()),
                            message_id.size());
  uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&st, digest);
  // Only the high nibble is replaced: 0xB7 becomes 0x47, so the third group starts with 4.
  digest[6] = static_cast<uint8_t>((digest[6] & 0x0F) | 0x40);
  digest[8] = static_cast<uint8_t>((digest[8] & 0x3F) | 0x80);
  return base::UUIDText(base::ByteView(digest, 16));
}

}  // namespace vellumark::sync
