// Progress of a transfer of mail in or out of the archive (an import, an export, a
// restore) as /status shows it: bytes and messages done, the rate since the start and
// the time left at that rate.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "base/json.h"

namespace vellumark::clientapi {

class TransferMeter {
 public:
  using Clock = std::chrono::steady_clock;

  // A new transfer of `kind` ("import", "export", "restore"); `resumed_bytes` were done
  // by an earlier run and do not count towards the rate.
  void Start(std::string kind, int64_t resumed_bytes = 0, Clock::time_point now = Clock::now());
  // Where a resumed run began, once it tells.
  void Resumed(int64_t bytes);
  // `total_messages` 0: not known.
  void Update(int64_t bytes, int64_t total_bytes, int64_t messages, int64_t total_messages);
  void Finish();

  // {"active", "kind", "bytes", "totalBytes", "messages", "totalMessages",
  //  "bytesPerSecond", "secondsLeft"}; the rate and time left are 0 until known. The time
  //  left follows the bytes, or the messages of a transfer that counts no bytes.
  base::Json JSON(Clock::time_point now = Clock::now()) const;

 private:
  mutable std::mutex mu_;
  bool active_ = false;
  std::string kind_;
  Clock::time_point started_{};
  int64_t resumed_ = 0;
  int64_t bytes_ = 0, totalBytes_ = 0, messages_ = 0, totalMessages_ = 0;
};

}  // namespace vellumark::clientapi
