// Byte buffers and their text encodings: Base64 (standard with padding; URL-safe
// without padding), lower-case hex. Decoders are strict: characters outside the
// alphabet, wrong padding, stray white space and non-zero unused bits are errors.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vellumark::base {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string_view AsText(ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
inline std::string ToText(ByteView b) { return std::string(AsText(b)); }

std::string Base64Encode(ByteView data);
Result<Bytes> Base64Decode(std::string_view text);
std::string Base64URLEncode(ByteView data);  // URL-safe alphabet, no padding
Result<Bytes> Base64URLDecode(std::string_view text);

std::string HexEncode(ByteView data);  // lower case
Result<Bytes> HexDecode(std::string_view text);

// Overwrites the buffer with zeros in a way the compiler keeps.
void Wipe(Bytes& b);

// Wipes the named buffers when it goes out of scope, whichever way the scope is left.
class WipeOnExit {
 public:
  WipeOnExit(std::initializer_list<Bytes*> buffers) : buffers_(buffers) {}
  ~WipeOnExit() {
    for (Bytes* b : buffers_) Wipe(*b);
  }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  std::vector<Bytes*> buffers_;
};

}  // namespace vellumark::base
