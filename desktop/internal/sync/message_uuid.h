// Message UUIDs derived from the account and the Message-ID, so that every device and
// every archiving run gives the same message the same UUID.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vellumark::sync {

// SHA-256 of account id, one zero byte and message id; the first 16 bytes with the
// version-4 and variant bits set, as 36 lower-case characters. Both inputs must be
// non-empty. Pure; any thread.
base::Result<std::string> DeriveMessageUUID(std::string_view account_id,
                                            std::string_view message_id);

}  // namespace vellumark::sync
