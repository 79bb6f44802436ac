// Limits on the texts that a message's header contributes to its `msg_added` record.
// The record is replicated to every device and sealed under a fixed size limit, so a
// header of any size must not make it unappendable; the full message is in its object.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vellumark::app {

inline constexpr size_t kMaxSubjectBytes = 4096;
inline constexpr size_t kMaxSenderBytes = 2048;
inline constexpr size_t kMaxSnippetBytes = 4096;

// Shown at the end of a text that was cut.
inline constexpr std::string_view kTruncatedMarker = "\u2026";

// `text` when it has at most `max` bytes; otherwise its longest prefix that ends on a
// UTF-8 character boundary and leaves room for the marker, followed by the marker.
std::string BoundText(std::string_view text, size_t max);

}  // namespace vellumark::app
