// How a leaf part of a MIME message is shown: inline in the body, or as an attachment.
// The archiving side (has the message attachments?) and the reader (which parts are
// the body, which are listed as files) use this one rule.
#pragma once

#include <string>
#include <string_view>

#include <gmime/gmime.h>

namespace vellumark::imapclient {

// GMime's one-time set-up; call before any other GMime function. Safe from any thread.
void InitGMime();

// A leaf part's disposition and media type, both lower case.
struct PartKind {
  std::string Disposition;  // "" when the part has none
  std::string MediaType;    // "type/subtype"; "text/plain" when the part declares none
  bool Inline = false;
};

// Inline when the disposition is "inline", or when it is not "attachment" and the
// media type begins with "text/"; every other leaf part is an attachment.
bool IsInlinePart(std::string_view disposition, std::string_view media_type);

PartKind ClassifyPart(GMimeObject* part);

}  // namespace vellumark::imapclient
