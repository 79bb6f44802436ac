// An archived message opened for reading: what the viewer shows of it (subject, sender,
// date, text and HTML bodies, the list of attachments) and the bytes of one attachment.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/json.h"
#include "desktop/internal/statedb/db.h"

namespace vellumark::app {

struct Attachment {
  int64_t Index = 0;     // 0-based position among the message's attachment parts
  std::string Filename;  // "attachment-<Index + 1>" when the part names none
  std::string Mime;      // media type, lower case
  int64_t Size = 0;      // decoded size in bytes
  bool operator==(const Attachment&) const = default;
};

struct MessageBody {
  std::string UUID;
  std::string Subject;  // encoded words decoded
  std::string From;     // first address of From: display name (encoded where needed) <addr>
  // The mailboxes of To and Cc as written ("Name <addr>", names decoded), in order.
  std::vector<std::string> To, Cc;
  int64_t Date = 0;  // Unix seconds; 0 when absent or unparseable
  std::string Text;  // first non-empty inline text/plain part, as UTF-8
  // First non-empty inline text/html part, as UTF-8. References to images the message
  // carries itself ("cid:" URLs) are replaced by data: URLs of those images, so the
  // viewer shows them without loading anything.
  std::string HTML;
  std::vector<Attachment> Attachments;  // in message order
  base::Bytes Raw;                      // the opened message; never sent to the interface
};

// The reply form: uuid, subject, from, date, text, html, attachments (null when none).
base::OrderedJson MessageBodyJSON(const MessageBody& body);

// Reads an opened message. Never fails: a message that is not valid MIME is read as a
// plain header and body (subject and sender then as written), and one whose header
// cannot be read either is shown whole as text. UUID and Raw are left to the caller.
MessageBody ParseMessage(base::ByteView raw);

struct AttachmentContent {
  std::string Filename;  // "attachment-<index + 1>" when the part names none
  std::string Mime;
  base::Bytes Data;  // decoded
};

// The attachment at `index` (counted as in ParseMessage). Fails with "app: message has
// no attachments" when the message cannot be read as MIME, "app: attachment %d not
// found" when there is no attachment at that index.
base::Result<AttachmentContent> ExtractAttachment(base::ByteView raw, int64_t index);

// Bounds of what is read of one message for the search index.
struct TextLimits {
  size_t MaxText = 1 << 20;               // text of all parts together
  int64_t MaxAttachmentBytes = 20 << 20;  // larger attachments are not read
  // The text of one attachment (media type, file name, decoded bytes, already UTF-8 for
  // text/ types): empty when it has none to give (an image), nullopt when it cannot be
  // read. Unset: attachments give their names only.
  std::function<std::optional<std::string>(std::string_view, std::string_view, std::string_view)>
      Attachments;
};

// What the search index holds of a message besides its record: the To and Cc headers,
// the attachments' names, the text of its text parts and HTML parts, and what
// `limits.Attachments` makes of each attachment. Attachments that give no text
// (too large, unreadable) are counted in FailedParts.
statedb::MessageText MessageTextOf(base::ByteView raw, const TextLimits& limits = {});

// The file name an attachment is listed and written under when its part names none.
std::string DefaultAttachmentName(int64_t index);

}  // namespace vellumark::app
