// Random identifiers and secure random bytes from the kernel.
#pragma once

#include <string>
#include <string_view>

#include "base/bytes.h"

namespace vellumark::base {

// `n` bytes from the kernel's random source (getrandom). Aborts if the kernel cannot
// provide them: no caller can do anything sensible without randomness.
Bytes RandomBytes(size_t n);

// A random version-4 UUID as 36 lower-case characters.
std::string NewUUID();

// True for the 36-character 8-4-4-4-12 layout with lower-case hex digits.
bool IsUUID(std::string_view text);

// The 16 bytes as UUID text (no version bits are changed).
std::string UUIDText(ByteView sixteen);

}  // namespace vellumark::base
