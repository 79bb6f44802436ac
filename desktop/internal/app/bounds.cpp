#include "desktop/internal/app/bounds.h"

namespace vellumark::app {

std::string BoundText(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  if (max < kTruncatedMarker.size()) return std::string(kTruncatedMarker.substr(0, 0));
  size_t cut = max - kTruncatedMarker.size();
  // Back up over continuation bytes so no character is split.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string out(text.substr(0, cut));
  out += kTruncatedMarker;
  return out;
}

}  // namespace vellumark::app
