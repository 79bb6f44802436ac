/*
 * Writes time-stamped lines to standard error or hands them to a replaceable sink. One mutex
 * guards both the sink and the output, so a sink runs with the lock held and must not log itself.
 */
#include "base/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>

namespace vellumark::base {
namespace {

std::mutex& LogMutex() {
  static std::mutex mu;
  return mu;
}

std::function<void(std::string_view)>& Sink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

}  // namespace

void LogLine(std::string_view message) {
  std::lock_guard lock(LogMutex());
  if (Sink()) {
    Sink()(message);
    return;
  }
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line;
  line.reserve(message.size() + 24);
  line.append(stamp).append(message);
  if (line.empty() || line.back() != '\n') line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

ScopedLogCapture::ScopedLogCapture(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(LogMutex());
  // The former sink is put back on destruction, so nested captures must end in reverse order.
  previous_ = std::move(Sink());
  Sink() = std::move(sink);
}

ScopedLogCapture::~ScopedLogCapture() {
  std::lock_guard lock(LogMutex());
  Sink() = std::move(previous_);
}

}  // namespace vellumark::base
