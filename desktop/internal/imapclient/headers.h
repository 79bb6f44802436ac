// What the archive keeps of a fetched message besides its bytes: a few header fields
// and a short plain-text preview, read with GMime.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace vellumark::imapclient {

struct FetchedMessage {
  uint32_t UID = 0;
  base::Bytes Raw;        // the message exactly as the server stores it
  std::string MessageID;  // without angle brackets; empty when absent
  std::string Subject;    // RFC 2047 words decoded
  std::string From;       // RFC 2047 words decoded, otherwise as written
  // The Date header; the epoch (the default value) when absent or unparseable.
  std::chrono::sys_seconds Date{};
  bool HasAttachment = false;
  std::string Snippet;  // at most 200 characters of the first plain-text part
  // The message's flags as the server sent them with it (FETCH FLAGS); empty when none.
  std::vector<std::string> Flags;
};

// Snippet limits: bytes read from the part, characters kept.
inline constexpr size_t kSnippetReadBytes = 864;
inline constexpr size_t kSnippetChars = 200;

// Fills every field of `out` but UID and Raw from the raw message. Fails with
// "imapclient: parse headers: ..." when the header cannot be read; `out` then keeps
// empty fields. Safe from any thread.
base::Status ParseHeaders(base::ByteView raw, FetchedMessage& out);

// The preview rule on decoded text: white space is dropped, a run of it between two kept
// characters becomes one space, at most kSnippetChars characters (invalid UTF-8 counts
// as one U+FFFD each), trimmed.
std::string MakeSnippet(std::string_view text);

}  // namespace vellumark::imapclient
