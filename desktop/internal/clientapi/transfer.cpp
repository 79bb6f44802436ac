/*
 * Writers overwrite the stored counters under mu_, and JSON derives rate and time left from them
 * on each call, so Update takes running totals, not increments.
 */
#include "desktop/internal/clientapi/transfer.h"

#include <algorithm>
#include <cmath>

namespace vellumark::clientapi {

void TransferMeter::Start(std::string kind, int64_t resumed_bytes, Clock::time_point now) {
  std::lock_guard lock(mu_);
  active_ = true;
  kind_ = std::move(kind);
  started_ = now;
  resumed_ = resumed_bytes;
  bytes_ = resumed_bytes;
  totalBytes_ = messages_ = totalMessages_ = 0;
}

// Moves only the baseline JSON subtracts from bytes_; until bytes_ passes it, no byte rate is
// reported.
void TransferMeter::Resumed(int64_t bytes) {
  std::lock_guard lock(mu_);
  resumed_ = bytes;
}

void TransferMeter::Update(int64_t bytes, int64_t total_bytes, int64_t messages,
                           int64_t total_messages) {
  std::lock_guard lock(mu_);
  bytes_ = bytes;
  totalBytes_ = total_bytes;
  messages_ = messages;
  // A negative total becomes 0, the value for not known.
  totalMessages_ = std::max<int64_t>(total_messages, 0);
}

void TransferMeter::Finish() {
  std::lock_guard lock(mu_);
  // The counters stay readable; JSON then gives 0 for rate and time left.
  active_ = false;
}

base::Json TransferMeter::JSON(Clock::time_point now) const {
  std::lock_guard lock(mu_);
  double seconds = std::chrono::duration<double>(now - started_).count();
  int64_t rate = 0, left = 0;
  int64_t moved = bytes_ - resumed_;
  // A rate needs a moment of work behind it to mean anything.
  if (active_ && seconds >= 0.5 && moved > 0) {
    // Resumed at 500, now at 4500 of 10000 after 3 s: r is 1333.3, rate 1333, left 4.125 rounded
    // up to 5.
    double r = static_cast<double>(moved) / seconds;
    rate = static_cast<int64_t>(r);
    if (totalBytes_ > bytes_) {
      // Divides by r because rate truncates to 0 below one byte per second.
      left = static_cast<int64_t>(std::ceil(static_cast<double>(totalBytes_ - bytes_) / r));
    }
  } else if (active_ && seconds >= 0.5 && totalBytes_ == 0 && messages_ > 0 &&
             totalMessages_ > messages_) {
    double per = seconds / static_cast<double>(messages_);
    left = static_cast<int64_t>(std::ceil(per * static_cast<double>(totalMessages_ - messages_)));
  }
  return base::Json{{"active", active_},      {"kind", kind_},
                    {"bytes", bytes_},        {"totalBytes", totalBytes_},
                    {"messages", messages_},  {"totalMessages", totalMessages_},
                    {"bytesPerSecond", rate}, {"secondsLeft", left}};
}

}  // namespace vellumark::clientapi
