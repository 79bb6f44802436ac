// libFuzzer target: the reader of MX answers, on any reply a DNS server could send.
#include <cstddef>
#include <cstdint>

#include "desktop/internal/oauth/discover.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)vellumark::oauth::ParseMXReply(data, size);
  return 0;
}
