// UTF-8 code points: strict decoding and encoding.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vellumark::base {

// Decodes the code point at s[i] (i < s.size()) into `*out` and returns its length in
// bytes, or 0 for an invalid or truncated sequence (overlong forms, surrogates and
// values above U+10FFFF count as invalid).
size_t DecodeRune(std::string_view s, size_t i, char32_t* out);

// Appends the UTF-8 form of `cp` (at most U+10FFFF) to `out`.
void AppendUTF8(std::string& out, char32_t cp);

}  // namespace vellumark::base
