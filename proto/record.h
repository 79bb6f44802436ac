// The wire and storage form of one change-log record.
#pragma once

#include <cstdint>
#include <string>

#include "base/bytes.h"

namespace vellumark::proto {

// One record as the server stores and serves it; JSON keys are the snake_case field
// names, byte fields travel as standard padded Base64.
struct RecordEnvelope {
  uint64_t Seq = 0;  // assigned by the server; 0 until appended
  std::string RecordUUID;
  std::string Op;
  base::Bytes PrevHash;
  base::Bytes PayloadHash;
  std::string CreatedDeviceID;
  base::Bytes PayloadCiphertext;
  base::Bytes DeviceSignature;

  bool operator==(const RecordEnvelope&) const = default;
};

}  // namespace vellumark::proto
