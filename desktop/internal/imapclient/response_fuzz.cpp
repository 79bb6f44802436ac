// libFuzzer target: the response parser and the ENVELOPE reader on arbitrary frames.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "desktop/internal/imapclient/wire.h"

namespace imap = vellumark::imapclient;

// Mailbox names are covered too: the same bytes go through the name decoder.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view frame(reinterpret_cast<const char*>(data), size);
  auto r = imap::ParseResponse(frame);
  if (r) {
    for (const auto& v : r->fields) {
      // Top-level lists are where FETCH items, and so envelopes, arrive.
      if (v.IsList()) {
        for (const auto& item : v.list) (void)imap::ParseEnvelope(item);
      }
    }
  }
  auto name = imap::DecodeMailboxName(frame);
  // Only names that decode are encoded again.
  if (name) (void)imap::EncodeMailboxName(*name);
  return 0;
}
