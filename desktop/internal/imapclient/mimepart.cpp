/*
 * Sorts a leaf MIME part into inline or attachment from its lower-cased disposition and media
 * type, and sets up GMime once per process.
 */
#include "desktop/internal/imapclient/mimepart.h"

#include <cctype>
#include <mutex>

namespace vellumark::imapclient {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast matters: tolower is undefined for negative char values.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

void InitGMime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

bool IsInlinePart(std::string_view disposition, std::string_view media_type) {
  // So text/csv without a disposition is inline, image/png is not.
  return disposition == "inline" ||
         (disposition != "attachment" && media_type.substr(0, 5) == "text/");
}

PartKind ClassifyPart(GMimeObject* part) {
  PartKind k;
  if (GMimeContentDisposition* d = g_mime_object_get_content_disposition(part)) {
    if (const char* s = g_mime_content_disposition_get_disposition(d)) k.Disposition = Lower(s);
  }
  k.MediaType = "text/plain";
  if (GMimeContentType* ct = g_mime_object_get_content_type(part)) {
    if (char* t = g_mime_content_type_get_mime_type(ct)) {
      k.MediaType = Lower(t);
      // GMime allocates this string for the caller, unlike the disposition above.
      g_free(t);
    }
  }
  k.Inline = IsInlinePart(k.Disposition, k.MediaType);
  return k;
}

}  // namespace vellumark::imapclient
