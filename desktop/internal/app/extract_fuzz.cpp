// libFuzzer target: document text on arbitrary bytes, read as each kind of document
// (the ZIP-based ones reach their XML only through a valid archive, so most runs test
// the ZIP and PDF readers' refusals; seeds from the tests' fixtures go further).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "desktop/internal/app/extract.h"

namespace app = vellumark::app;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  app::ExtractLimits limits;
  limits.MaxInflated = 1 << 20;
  limits.MaxText = 64 << 10;
  for (app::DocumentKind kind :
       {app::DocumentKind::PDF, app::DocumentKind::OpenDocument, app::DocumentKind::WordML,
        app::DocumentKind::SpreadsheetML, app::DocumentKind::PresentationML}) {
    (void)app::DocumentText(kind, bytes, limits);
  }
  return 0;
}
