/*
 * Draws bytes from the kernel and formats or checks them as UUID text. NewUUID takes 16 random
 * bytes, fixes the version and variant bits, and passes them to UUIDText.
 */
#include "base/uuid.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <sys/random.h>

namespace vellumark::base {

Bytes RandomBytes(size_t n) {
  Bytes out(n);
  size_t got = 0;
  while (got < n) {
    // A call may return fewer bytes than asked, so the loop continues at the offset reached.
    ssize_t r = getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      std::perror("getrandom");
      std::abort();
    }
    got += static_cast<size_t>(r);
  }
  return out;
}

std::string UUIDText(ByteView b) {
  // The view must hold at least 16 bytes.
  std::string hex = HexEncode(b.first(16));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

std::string NewUUID() {
  Bytes b = RandomBytes(16);
  // The high nibble becomes 4: 0xab turns into 0x4b.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  // The top two bits become 10: 0xff turns into 0xbf.
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  return UUIDText(b);
}

bool IsUUID(std::string_view t) {
  if (t.size() != 36) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

}  // namespace vellumark::base
