/*
 * Turns the raw bytes of a message into the fields kept beside it. ParseHeaders lets GMime parse
 * the message, copies the Message-ID, subject, sender and date, then walks the MIME parts with
 * VisitPart. Each leaf is judged by ClassifyPart: an attachment sets a flag, and an inline
 * plain-text part is decoded by ReadSnippetBytes and shortened by MakeSnippet. ParseHeaders runs
 * InitGMime first, so the helpers rely on being called through it.
 */
#include "desktop/internal/imapclient/headers.h"

#include <cctype>
#include <memory>

#include <gmime/gmime.h>

#include "base/format.h"
#include "base/utf8.h"
#include "desktop/internal/imapclient/mimepart.h"
#include "desktop/internal/imapclient/wire.h"

namespace vellumark::imapclient {
namespace {

struct GObjectUnref {
  void operator()(void* p) const {
    if (p != nullptr) g_object_unref(p);
  }
};
template <typename T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

// Unicode white space, not only ASCII, so no-break and ideographic spaces collapse too. The range
// ends at U+200A; the zero-width space U+200B is kept as a character.
bool IsSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xa0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202f:
    case 0x205f:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200a;
  }
}

// The raw value of a header with folding removed, trimmed.
std::string RawHeader(GMimeObject* obj, const char* name) {
  GMimeHeaderList* list = g_mime_object_get_header_list(obj);
  GMimeHeader* h = list != nullptr ? g_mime_header_list_get_header(list, name) : nullptr;
  const char* raw = h != nullptr ? g_mime_header_get_raw_value(h) : nullptr;
  if (raw == nullptr) return {};
  std::string out;
  for (const char* p = raw; *p != '\0'; ++p) {
    // Only the line break goes. The blank that starts a continuation line stays, so "a", a fold
    // and " b" become "a b".
    if (*p == '\r' || *p == '\n') continue;
    out.push_back(*p);
  }
  return std::string(base::TrimSpace(out));
}

std::string DecodeWords(std::string_view text) {
  if (text.empty()) return {};
  std::string in(text);
  char* decoded = g_mime_utils_header_decode_text(nullptr, in.c_str());
  if (decoded == nullptr) return in;
  std::string out(base::TrimSpace(decoded));
  g_free(decoded);
  return out;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Up to kSnippetReadBytes of a part's body, transfer encoding removed and converted to
// UTF-8 from its declared character set (left as it is when the set is unknown).
std::string ReadSnippetBytes(GMimePart* part) {
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (content == nullptr) return {};
  GMimeStream* source = g_mime_data_wrapper_get_stream(content);
  if (source == nullptr) return {};
  // The stream may have been read before; without the reset the snippet could start in the middle
  // of the part.
  g_mime_stream_reset(source);
  GPtr<GMimeStream> filtered(g_mime_stream_filter_new(source));
  auto* fs = GMIME_STREAM_FILTER(filtered.get());
  GMimeContentEncoding enc = g_mime_data_wrapper_get_encoding(content);
  // This filter is added before the character set one, and they run in that order: the set
  // describes the bytes as they are after the transfer encoding is undone.
  if (enc == GMIME_CONTENT_ENCODING_BASE64 || enc == GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE ||
      enc == GMIME_CONTENT_ENCODING_UUENCODE) {
    GPtr<GMimeFilter> basic(g_mime_filter_basic_new(enc, FALSE));
    g_mime_stream_filter_add(fs, basic.get());
  }
  GMimeContentType* ct = g_mime_object_get_content_type(GMIME_OBJECT(part));
  const char* charset = ct != nullptr ? g_mime_content_type_get_parameter(ct, "charset") : nullptr;
  if (charset != nullptr) {
    std::string cs = Lower(charset);
    if (cs != "utf-8" && cs != "utf8" && cs != "us-ascii") {
      GPtr<GMimeFilter> conv(g_mime_filter_charset_new(charset, "UTF-8"));
      if (conv) g_mime_stream_filter_add(fs, conv.get());
    }
  }
  std::string out;
  char buf[kSnippetReadBytes];
  // The limit counts converted bytes. 200 characters of four bytes each take 800, which fits in
  // 864.
  while (out.size() < kSnippetReadBytes) {
    ssize_t n = g_mime_stream_read(filtered.get(), buf, kSnippetReadBytes - out.size());
    // Zero is the end and a negative value an error; either way what was read so far is used.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

struct Walk {
  FetchedMessage* msg;
};

void VisitPart(GMimeObject*, GMimeObject* part, gpointer data) {
  auto* walk = static_cast<Walk*>(data);
  // A container has no text of its own; its children are visited one by one.
  if (GMIME_IS_MULTIPART(part)) return;
  PartKind kind = ClassifyPart(part);
  const std::string& type = kind.MediaType;
  bool isInline = kind.Inline;
  if (!isInline) {
    walk->msg->HasAttachment = true;
    return;
  }
  // The emptiness test makes the first part that yields text win: a plain-text part holding only
  // white space leaves the snippet empty for a later one.
  if (type == "text/plain" && walk->msg->Snippet.empty() && GMIME_IS_PART(part)) {
    walk->msg->Snippet = MakeSnippet(ReadSnippetBytes(GMIME_PART(part)));
  }
}

}  // namespace

std::string MakeSnippet(std::string_view text) {
  std::string out;
  size_t count = 0;
  bool pendingSpace = false;
  size_t i = 0;
  while (i < text.size() && count < kSnippetChars) {
    char32_t cp = NextCodePoint(text, i);
    if (IsSpace(cp)) {
      // Remembered rather than written, so a run gives one space and leading white space gives
      // none.
      pendingSpace = count > 0;
      continue;
    }
    if (pendingSpace) {
      out.push_back(' ');
      pendingSpace = false;
      // The space counts as a character. After 199 characters it is the 200th, the loop ends, and
      // the trim below removes it again.
      if (++count == kSnippetChars) break;
    }
    base::AppendUTF8(out, cp);
    ++count;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

base::Status ParseHeaders(base::ByteView raw, FetchedMessage& out) {
  InitGMime();
  // Cleared before parsing, so a failure leaves no values from an earlier message. UID, Raw and
  // Flags are not touched.
  out.MessageID.clear();
  out.Subject.clear();
  out.From.clear();
  out.Date = {};
  out.HasAttachment = false;
  out.Snippet.clear();

  GPtr<GMimeStream> stream(
      g_mime_stream_mem_new_with_buffer(reinterpret_cast<const char*>(raw.data()), raw.size()));
  GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  GPtr<GMimeMessage> msg(g_mime_parser_construct_message(parser.get(), nullptr));
  if (!msg) {
    return base::Fail(base::Error::New("imapclient: parse headers: no message header"));
  }
  GMimeObject* obj = GMIME_OBJECT(msg.get());

  std::string idText = RawHeader(obj, "Message-Id");
  std::string_view id = base::TrimSpace(idText);
  // Each bracket is removed on its own, so an ID with only one of them, or none, still comes
  // through.
  if (!id.empty() && id.front() == '<') id.remove_prefix(1);
  if (!id.empty() && id.back() == '>') id.remove_suffix(1);
  out.MessageID = std::string(base::TrimSpace(id));

  out.Subject = DecodeWords(RawHeader(obj, "Subject"));
  out.From = DecodeWords(RawHeader(obj, "From"));
  if (GDateTime* date = g_mime_message_get_date(msg.get())) {
    out.Date = std::chrono::sys_seconds(std::chrono::seconds(g_date_time_to_unix(date)));
  }

  Walk walk{&out};
  if (g_mime_message_get_mime_part(msg.get()) != nullptr) {
    g_mime_message_foreach(msg.get(), VisitPart, &walk);
  }
  return base::Ok();
}

}  // namespace vellumark::imapclient
