// A verified, decrypted change-log record as handed to the state database.
#pragma once

#include <cstdint>
#include <string>

#include "base/bytes.h"

namespace vellumark::changelog {

struct Decoded {
  uint64_t Seq = 0;
  std::string RecordUUID;
  std::string Op;
  base::Bytes Payload;  // the plaintext JSON payload
};

}  // namespace vellumark::changelog
