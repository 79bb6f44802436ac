// libFuzzer target: the reader of token endpoint replies, on any status and body.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "desktop/internal/oauth/token.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks a status: mostly 200, else one of the error statuses.
  static constexpr int kStatus[] = {200, 200, 200, 400, 401, 403, 500, 302};
  int status = kStatus[data[0] % 8];
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  (void)vellumark::oauth::ParseTokenReply(status, body);
  return 0;
}
