/*
 * Converts bytes to and from Base64 and hex text, and overwrites buffers with zeros. Both Base64
 * forms share one encoder and one decoder, which get their alphabet and padding flag from thin
 * public wrappers. Base64 decoding accepts exactly one spelling per byte string, so re-encoding a
 * decoded text gives the same text back. Hex is looser and takes letters of either case.
 */
#include "base/bytes.h"

#include <algorithm>
#include <array>

#include "base/format.h"

namespace vellumark::base {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Encode(ByteView in, const char* alphabet, bool pad) {
  std::string out;
  // Four characters per started group of three bytes, which is up to two more than needed without
  // padding.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  size_t rest = in.size() - i;
  // One leftover byte gives two characters, two give three. The byte 0x41 makes v 0x410000, so
  // both indexes are 16 and the text is "QQ", plus "==" when padded.
  if (rest > 0) {
    uint32_t v = uint32_t{in[i]} << 16;
    if (rest == 2) v |= uint32_t{in[i + 1]} << 8;
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) out += alphabet[(v >> 6) & 63];
    if (pad) out.append(3 - rest, '=');
  }
  return out;
}

Result<Bytes> Decode(std::string_view in, const char* alphabet, bool padded) {
  std::array<int8_t, 256> rev;
  rev.fill(-1);
  for (int k = 0; k < 64; ++k)
    rev[static_cast<unsigned char>(alphabet[k])] = static_cast<int8_t>(k);
  auto illegal = [](size_t at) { return Fail(Errorf("illegal base64 data at input byte %d", at)); };

  // Data characters run up to the first "=" (padded form) or the end.
  size_t len = padded ? std::min(in.find('='), in.size()) : in.size();
  Bytes out;
  out.reserve(len * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < len; ++i) {
    int8_t v = rev[static_cast<unsigned char>(in[i])];
    if (v < 0) return illegal(i);
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      // Drops the bits just written, so after the loop acc holds only the unused low bits that the
      // final check looks at.
      acc &= (1u << bits) - 1;
    }
  }
  size_t rest = len % 4;
  // A lone last character carries six bits, too few for a byte.
  if (rest == 1) return illegal(len - 1);
  if (padded) {
    // Exactly the padding that completes the last quantum, and nothing after it.
    size_t want = rest == 0 ? 0 : 4 - rest;
    for (size_t i = len; i < in.size(); ++i) {
      if (i - len >= want || in[i] != '=') return illegal(i);
    }
    // Reached with too little padding, as in "QQ=", where want is 2; the position reported is then
    // the end of the text.
    if (in.size() - len != want) return illegal(in.size());
  }
  // "QR" leaves 1041 & 15 = 1 and fails, while "QQ" leaves 0; without the check both would decode
  // to 0x41.
  if (acc != 0) return illegal(len - 1);  // unused bits must be zero
  return out;
}

}  // namespace

std::string Base64Encode(ByteView data) { return Encode(data, kStd, true); }
Result<Bytes> Base64Decode(std::string_view text) { return Decode(text, kStd, true); }
std::string Base64URLEncode(ByteView data) { return Encode(data, kURL, false); }
Result<Bytes> Base64URLDecode(std::string_view text) { return Decode(text, kURL, false); }

std::string HexEncode(ByteView data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

Result<Bytes> HexDecode(std::string_view text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // The loop below reads digits in pairs, so an odd length has to be refused first.
  if (text.size() % 2 != 0) return Fail(Error::New("encoding/hex: odd length hex string"));
  Bytes out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = nibble(text[2 * i]);
    int lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      // When both digits are bad, the first one is reported.
      char bad = hi < 0 ? text[2 * i] : text[2 * i + 1];
      return Fail(Errorf("encoding/hex: invalid byte: %q", std::string_view(&bad, 1)));
    }
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

void Wipe(Bytes& b) {
  // Writing through a volatile pointer keeps the stores even if the buffer is never read again.
  volatile uint8_t* p = b.data();
  for (size_t i = 0; i < b.size(); ++i) p[i] = 0;
}

}  // namespace vellumark::base
