// libFuzzer target: the MIME reading of archived messages on arbitrary bytes — the
// viewer's parse (text, HTML with inlined images, attachment list), the extraction of
// each listed attachment, the reply form, and the header reading of the archiving run.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "base/json.h"
#include "base/userfiles.h"
#include "desktop/internal/app/message.h"
#include "desktop/internal/imapclient/headers.h"

namespace app = vellumark::app;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vellumark::base::ByteView raw(data, size);
  app::MessageBody body = app::ParseMessage(raw);
  // As the local API writes it (invalid UTF-8 becomes U+FFFD there).
  (void)vellumark::base::EncodeJSON(app::MessageBodyJSON(body));
  const size_t n = std::min<size_t>(body.Attachments.size(), 8);
  for (size_t i = 0; i < n; ++i) {
    auto att = app::ExtractAttachment(raw, static_cast<int64_t>(i));
    if (att) (void)vellumark::base::SafeFileName(att->Filename, "attachment");
  }
  (void)app::ExtractAttachment(raw, static_cast<int64_t>(body.Attachments.size()));
  vellumark::imapclient::FetchedMessage fetched;
  (void)vellumark::imapclient::ParseHeaders(raw, fetched);
  return 0;
}
