// Log lines on standard error, each preceded by the local date and time
// ("2026/12/15 08:18:10 "). Lines from different threads never interleave.
// Never log secrets: passwords, keys, tokens, phrases.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/format.h"

namespace vellumark::base {

void LogLine(std::string_view message);

template <typename... Args>
void Logf(std::string_view fmt, const Args&... args) {
  LogLine(Sprintf(fmt, args...));
}

// While alive, log lines (without the time prefix) go to `sink` instead of standard
// error. For tests that check what was logged.
class ScopedLogCapture {
 public:
  explicit ScopedLogCapture(std::function<void(std::string_view)> sink);
  ~ScopedLogCapture();
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

 private:
  std::function<void(std::string_view)> previous_;
};

}  // namespace vellumark::base
