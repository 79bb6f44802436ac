/*
 * Reads the raw bytes of a mail message for three uses: showing it (ParseMessage), saving one
 * attachment (ExtractAttachment) and filling the search index (MessageTextOf). Each parses the
 * bytes anew with GMime and walks the same flat list of leaf parts, which ClassifyPart splits into
 * inline and attached ones. An attachment is known only by its place among the attached leaves, so
 * listing and extraction must count alike. When GMime gives no message, display and index fall
 * back to a simple header and body reader, while extraction fails.
 */
#include "desktop/internal/app/message.h"

#include <cctype>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string_view>

#include <gmime/gmime.h>

#include "base/format.h"
#include "base/userfiles.h"
#include "desktop/internal/imapclient/mimepart.h"

namespace vellumark::app {
namespace {

struct GObjectUnref {
  void operator()(void* p) const {
    if (p != nullptr) g_object_unref(p);
  }
};
// Owns one reference. Wrap only what GMime hands over, such as the result of a _new function. The
// getters used here lend their object, and a GPtr around one would release a reference the message
// still needs.
template <typename T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast matters: std::tolower is undefined for a negative char, which a byte above 0x7F is
  // where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Parses the raw bytes as a MIME message; null when GMime cannot read a header.
GPtr<GMimeMessage> OpenMIME(base::ByteView raw) {
  // Must come before the other GMime calls.
  imapclient::InitGMime();
  GPtr<GMimeStream> stream(
      g_mime_stream_mem_new_with_buffer(reinterpret_cast<const char*>(raw.data()), raw.size()));
  GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  // Not a GObject, so a GPtr cannot hold it; it is freed by hand once the parser is done with it.
  GMimeParserOptions* options = g_mime_parser_options_new();
  // Raw 8-bit headers: UTF-8 when they are valid UTF-8, else the common Western set.
  const char* fallback[] = {"UTF-8", "windows-1252", nullptr};
  g_mime_parser_options_set_fallback_charsets(options, fallback);
  GPtr<GMimeMessage> msg(g_mime_parser_construct_message(parser.get(), options));
  g_mime_parser_options_free(options);
  return msg;
}

// Makes text valid UTF-8: bytes that are not are read as windows-1252, which gives
// every byte a character.
std::string EnsureUTF8(std::string s) {
  // The choice is made for the whole string: one invalid byte has all of it read as windows-1252.
  // A lone 0xE9 fails the check and comes out as C3 A9, "é".
  if (g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr)) return s;
  gsize written = 0;
  char* conv = g_convert(s.data(), static_cast<gssize>(s.size()), "UTF-8", "WINDOWS-1252", nullptr,
                         &written, nullptr);
  if (conv == nullptr) return s;  // the reply encoder replaces what is left
  std::string out(conv, written);
  g_free(conv);
  return out;
}

// A stream that counts what is written to it and keeps nothing.
int64_t CountDecoded(GMimeDataWrapper* content, bool* ok) {
  GPtr<GMimeStream> null(g_mime_stream_null_new());
  *ok = g_mime_data_wrapper_write_to_stream(content, null.get()) >= 0;
  // The wrapper removes the transfer encoding as it writes, so this is the decoded size: base64
  // "TWFu" counts as 3.
  return static_cast<int64_t>(GMIME_STREAM_NULL(null.get())->written);
}

// The part's body with its transfer encoding removed; with `to_utf8` also converted
// from its declared character set. nullopt on a read error.
std::optional<std::string> ReadBody(GMimePart* part, bool to_utf8) {
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  // A part without content is an empty body, not a read error.
  if (content == nullptr) return std::string();
  GPtr<GMimeStream> mem(g_mime_stream_mem_new());
  // The decoded bytes are written to this stream, which passes them through the added filters into
  // `mem`.
  GPtr<GMimeStream> filtered(g_mime_stream_filter_new(mem.get()));
  if (to_utf8) {
    GMimeContentType* ct = g_mime_object_get_content_type(GMIME_OBJECT(part));
    const char* charset =
        ct != nullptr ? g_mime_content_type_get_parameter(ct, "charset") : nullptr;
    if (charset != nullptr) {
      std::string cs = Lower(charset);
      // These need no filter. Bytes that break the declaration, such as 0xE9 under us-ascii, are
      // left to EnsureUTF8 at the end.
      if (cs != "utf-8" && cs != "utf8" && cs != "us-ascii") {
        GPtr<GMimeFilter> conv(g_mime_filter_charset_new(charset, "UTF-8"));
        // GMime gives null for a character set it cannot convert. The bytes then pass unchanged
        // and EnsureUTF8 decides.
        if (conv) g_mime_stream_filter_add(GMIME_STREAM_FILTER(filtered.get()), conv.get());
      }
    }
  }
  if (g_mime_data_wrapper_write_to_stream(content, filtered.get()) < 0) return std::nullopt;
  // A filter may hold back the start of an unfinished character, so without the flush the end of
  // the body could be missing from `mem`.
  g_mime_stream_flush(filtered.get());
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem.get()));
  std::string out(reinterpret_cast<const char*>(bytes->data), bytes->len);
  return to_utf8 ? EnsureUTF8(std::move(out)) : out;
}

// An embedded message (message/rfc822) as its bytes, with the line ends of the message
// that carries it.
std::optional<std::string> ReadEmbedded(GMimeMessagePart* part, bool crlf) {
  GMimeMessage* inner = g_mime_message_part_get_message(part);
  if (inner == nullptr) return std::string();
  GPtr<GMimeStream> mem(g_mime_stream_mem_new());
  GMimeFormatOptions* format = g_mime_format_options_new();
  // The message is written out anew with one kind of line end. The size ParseMessage lists and the
  // bytes ExtractAttachment returns agree because both take `crlf` from UsesCRLF on the same raw
  // bytes.
  g_mime_format_options_set_newline_format(
      format, crlf ? GMIME_NEWLINE_FORMAT_DOS : GMIME_NEWLINE_FORMAT_UNIX);
  ssize_t written = g_mime_object_write_to_stream(GMIME_OBJECT(inner), format, mem.get());
  g_mime_format_options_free(format);
  if (written < 0) return std::nullopt;
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem.get()));
  return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

std::string PartFilename(GMimeObject* part) {
  const char* name = nullptr;
  if (GMIME_IS_PART(part)) {
    name = g_mime_part_get_filename(GMIME_PART(part));
  } else {
    // An embedded message is no GMimePart, so its name is looked up by hand, first in
    // Content-Disposition, then in Content-Type.
    name = g_mime_object_get_content_disposition_parameter(part, "filename");
    if (name == nullptr) name = g_mime_object_get_content_type_parameter(part, "name");
  }
  // Shown and written as it reads: no bidirectional controls or invisible characters.
  return name != nullptr ? std::string(base::TrimSpace(base::CleanName(name))) : std::string();
}

// The leaf parts in message order, each with how it is shown.
struct Leaf {
  // Borrowed from the message: a Leaf must not outlive the GMimeMessage it came from.
  GMimeObject* part;
  imapclient::PartKind kind;
};

void CollectLeaf(GMimeObject*, GMimeObject* part, gpointer data) {
  // The walk calls this for containers too, and only what they hold is wanted. An embedded message
  // counts as one leaf; its own parts are not visited.
  if (GMIME_IS_MULTIPART(part)) return;
  static_cast<std::vector<Leaf>*>(data)->push_back({part, imapclient::ClassifyPart(part)});
}

std::vector<Leaf> Leaves(GMimeMessage* msg) {
  std::vector<Leaf> out;
  if (g_mime_message_get_mime_part(msg) != nullptr) {
    g_mime_message_foreach(msg, CollectLeaf, &out);
  }
  return out;
}

// The "<display name> <addr>" form of the first mailbox of From; "" when there is none.
std::string FormatFrom(GMimeMessage* msg) {
  InternetAddressList* list = g_mime_message_get_from(msg);
  if (list == nullptr || internet_address_list_length(list) == 0) return {};
  InternetAddress* first = internet_address_list_get_address(list, 0);
  if (INTERNET_ADDRESS_IS_GROUP(first)) {
    // The first member stands for a group. An empty group, or one that starts with another group,
    // gives "".
    InternetAddressList* members =
        internet_address_group_get_members(INTERNET_ADDRESS_GROUP(first));
    if (members == nullptr || internet_address_list_length(members) == 0) return {};
    first = internet_address_list_get_address(members, 0);
    if (!INTERNET_ADDRESS_IS_MAILBOX(first)) return {};
  }
  const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(first));
  // GMime keeps a word without "@" as an address; it is none.
  std::string_view a = addr != nullptr ? addr : "";
  // There must be text on both sides of the last "@": "bob", "@copies.test" and "bob@" each give
  // "".
  size_t at = a.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == a.size()) return {};
  const char* name = internet_address_get_name(first);
  if (name == nullptr || *name == '\0') return "<" + std::string(addr) + ">";
  // TRUE asks for the form a header carries, where a non-ASCII name is written as encoded words.
  // Mailboxes and AddressesText give decoded names instead.
  char* text = internet_address_to_string(first, nullptr, TRUE);
  std::string out = text != nullptr ? text : "";
  g_free(text);
  return out;
}

// --- cid: references --------------------------------------------------------------------

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "a%40b" gives "a@b", since 4 * 16 + 0 is 0x40. A "%" without two hex digits after it is kept as
// it stands.
std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// A media type fit to sit in a data: URL.
bool SafeImageType(std::string_view type) {
  // A length of 6 is "image/" alone, without a subtype.
  if (type.substr(0, 6) != "image/" || type.size() == 6) return false;
  for (char c : type) {
    // The type is pasted into the HTML, where a quote or space could end the attribute and a ';'
    // or ',' change how the URL reads. "image/svg+xml" passes.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '/' && c != '.' && c != '+' &&
        c != '-') {
      return false;
    }
  }
  return true;
}

// Replaces every "cid:<content id>" that names an image part of the message with a data:
// URL of that image. Unknown references are left as they are (the frame loads nothing).
std::string InlineCidImages(const std::string& html, const std::vector<Leaf>& leaves) {
  std::map<std::string, const Leaf*> images;
  for (const Leaf& leaf : leaves) {
    if (!GMIME_IS_PART(leaf.part) || !SafeImageType(leaf.kind.MediaType)) continue;
    const char* id = g_mime_object_get_content_id(leaf.part);
    // When two parts share an id, emplace keeps the first.
    if (id != nullptr && *id != '\0') images.emplace(id, &leaf);
  }
  if (images.empty()) return html;
  std::map<std::string, std::string> urls;  // content id -> data: URL, made on first use
  std::string out;
  size_t i = 0;
  while (i < html.size()) {
    size_t at = i;
    // Finds "cid:" in any letter case and anywhere in the document, not just in attributes. With
    // none left, `at` stops where fewer than four bytes remain, and the test below ends the loop.
    while (at + 4 <= html.size() &&
           !(std::tolower(static_cast<unsigned char>(html[at])) == 'c' &&
             std::tolower(static_cast<unsigned char>(html[at + 1])) == 'i' &&
             std::tolower(static_cast<unsigned char>(html[at + 2])) == 'd' &&
             html[at + 3] == ':')) {
      ++at;
    }
    if (at + 4 > html.size()) break;
    size_t end = at + 4;
    // The id runs to a quote, a closing parenthesis, an angle bracket or white space, which covers
    // src="cid:a", src=cid:a and url(cid:a).
    while (end < html.size() && html[end] != '"' && html[end] != '\'' && html[end] != ')' &&
           html[end] != '>' && html[end] != '<' &&
           !std::isspace(static_cast<unsigned char>(html[end]))) {
      ++end;
    }
    out.append(html, i, at - i);
    // The reference is part of a URL and may be percent-encoded, while the map holds the ids as
    // GMime gives them: "logo%40mail" has to find "logo@mail".
    std::string id = PercentDecode(std::string_view(html).substr(at + 4, end - at - 4));
    auto found = images.find(id);
    if (found == images.end()) {
      out.append(html, at, end - at);
    } else {
      auto url = urls.find(id);
      if (url == urls.end()) {
        // Image bytes must not go through a character set conversion, hence false. A read error
        // gives a data: URL without data. Keeping the URL in `urls` means an image used twice is
        // read and encoded once.
        std::optional<std::string> data = ReadBody(GMIME_PART(found->second->part), false);
        std::string made = "data:" + found->second->kind.MediaType + ";base64," +
                           base::Base64Encode(base::AsBytes(data.value_or("")));
        url = urls.emplace(id, std::move(made)).first;
      }
      out += url->second;
    }
    i = end;
  }
  // What follows the last reference, or the whole document when it has none.
  out.append(html, std::min(i, html.size()), std::string::npos);
  return out;
}

// --- The fallback reading ---------------------------------------------------------------

struct PlainMessage {
  std::map<std::string, std::string> header;  // lower-case name -> first raw value
  std::string body;
};

// Reads "Name: value" lines (folded lines joined) up to the first empty line; the rest is
// the body. nullopt when a line of the header is not a header line.
std::optional<PlainMessage> ReadPlain(std::string_view raw) {
  PlainMessage m;
  std::string* last = nullptr;
  std::string repeated;  // folded lines of a repeated header, not kept
  size_t pos = 0;
  bool any = false;
  while (pos < raw.size()) {
    size_t nl = raw.find('\n', pos);
    size_t next = nl == std::string_view::npos ? raw.size() : nl + 1;
    std::string_view line = raw.substr(pos, next - pos);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    pos = next;
    if (line.empty()) {
      m.body = std::string(raw.substr(pos));
      // An empty line before the first header line means the input has no header at all, so it is
      // not taken for a message.
      return any ? std::optional(std::move(m)) : std::nullopt;
    }
    if (line.front() == ' ' || line.front() == '\t') {
      // A folded line needs a header above it to continue.
      if (last == nullptr) return std::nullopt;
      *last += " ";
      *last += base::TrimSpace(line);
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    for (char c : line.substr(0, colon)) {
      // A header name is printable ASCII without spaces, so a line such as "From bob Mon 10:00" is
      // refused in spite of its colon.
      if (c <= ' ' || c > '~') return std::nullopt;
    }
    any = true;
    auto [it, fresh] = m.header.emplace(Lower(line.substr(0, colon)),
                                        std::string(base::TrimSpace(line.substr(colon + 1))));
    // The first value of a repeated header wins, and folded lines of the later ones go to
    // `repeated`. The pointer into the map stays good because later inserts do not move its
    // elements. "Subject: a" followed by " b" ends up as "a b".
    last = fresh ? &it->second : &repeated;
  }
  if (!any) return std::nullopt;
  return m;  // a header without a body
}

int64_t ParseDate(const std::string& value) {
  // 0 stands both for a missing date and for one that cannot be read.
  if (value.empty()) return 0;
  GDateTime* date = g_mime_utils_header_decode_date(value.c_str());
  if (date == nullptr) return 0;
  int64_t out = g_date_time_to_unix(date);
  g_date_time_unref(date);
  return out;
}

MessageBody ParseFallback(base::ByteView raw) {
  MessageBody b;
  std::optional<PlainMessage> plain = ReadPlain(base::AsText(raw));
  // Without a readable header the whole input becomes the text, and subject, sender and date keep
  // their defaults.
  if (!plain) {
    b.Text = EnsureUTF8(std::string(base::AsText(raw)));
    return b;
  }
  auto value = [&](const char* name) {
    auto it = plain->header.find(name);
    return it == plain->header.end() ? std::string() : it->second;
  };
  b.Subject = EnsureUTF8(value("subject"));
  b.From = EnsureUTF8(value("from"));
  b.Date = ParseDate(value("date"));
  b.Text = EnsureUTF8(std::move(plain->body));
  return b;
}

// Whether the message's lines end in CRLF (judged by its first line).
bool UsesCRLF(base::ByteView raw) {
  std::string_view text = base::AsText(raw);
  size_t nl = text.find('\n');
  // A line feed as the very first byte has nothing before it to look at, hence nl > 0.
  return nl != std::string_view::npos && nl > 0 && text[nl - 1] == '\r';
}

// --- Text for the search index ----------------------------------------------------------

// Named character references: those of Latin-1 (U+00A0 to U+00FF, in order) and the
// punctuation mail writers use most.
constexpr const char* kLatin1Entities[96] = {
    "nbsp",   "iexcl",  "cent",   "pound",  "curren", "yen",    "brvbar", "sect",   "uml",
    "copy",   "ordf",   "laquo",  "not",    "shy",    "reg",    "macr",   "deg",    "plusmn",
    "sup2",   "sup3",   "acute",  "micro",  "para",   "middot", "cedil",  "sup1",   "ordm",
    "raquo",  "frac14", "frac12", "frac34", "iquest", "Agrave", "Aacute", "Acirc",  "Atilde",
    "Auml",   "Aring",  "AElig",  "Ccedil", "Egrave", "Eacute", "Ecirc",  "Euml",   "Igrave",
    "Iacute", "Icirc",  "Iuml",   "ETH",    "Ntilde", "Ograve", "Oacute", "Ocirc",  "Otilde",
    "Ouml",   "times",  "Oslash", "Ugrave", "Uacute", "Ucirc",  "Uuml",   "Yacute", "THORN",
    "szlig",  "agrave", "aacute", "acirc",  "atilde", "auml",   "aring",  "aelig",  "ccedil",
    "egrave", "eacute", "ecirc",  "euml",   "igrave", "iacute", "icirc",  "iuml",   "eth",
    "ntilde", "ograve", "oacute", "ocirc",  "otilde", "ouml",   "divide", "oslash", "ugrave",
    "uacute", "ucirc",  "uuml",   "yacute", "thorn",  "yuml",
};
constexpr std::pair<const char*, gunichar> kOtherEntities[] = {
    {"amp", '&'},      {"lt", '<'},       {"gt", '>'},        {"quot", '"'},     {"apos", '\''},
    {"ndash", 0x2013}, {"mdash", 0x2014}, {"lsquo", 0x2018},  {"rsquo", 0x2019}, {"ldquo", 0x201C},
    {"rdquo", 0x201D}, {"bull", 0x2022},  {"hellip", 0x2026}, {"euro", 0x20AC},  {"trade", 0x2122},
    {"OElig", 0x152},  {"oelig", 0x153},  {"Scaron", 0x160},  {"scaron", 0x161}, {"zwnj", 0x200C},
};

// Takes a reference without its "&" and ";" and returns its code point, or 0 when it is not known.
// Names are case-sensitive, as "Eacute" and "eacute" are different letters. "#x20AC" and "#8364"
// both give U+20AC.
gunichar EntityChar(std::string_view name) {
  if (name.size() > 1 && name[0] == '#') {
    bool hex = name[1] == 'x' || name[1] == 'X';
    std::string digits(name.substr(hex ? 2 : 1));
    if (digits.empty()) return 0;
    char* end = nullptr;
    unsigned long v = std::strtoul(digits.c_str(), &end, hex ? 16 : 10);
    // The digits must be used up to the end, so "#12a" is no reference.
    return *end == '\0' ? static_cast<gunichar>(v) : 0;
  }
  for (size_t i = 0; i < std::size(kLatin1Entities); ++i) {
    // The position gives the character: "copy" is at index 9, and 0xA0 + 9 is U+00A9. An entry
    // added or moved in the table would shift the ones after it.
    if (name == kLatin1Entities[i]) return static_cast<gunichar>(0xA0 + i);
  }
  for (const auto& [n, c] : kOtherEntities) {
    if (name == n) return c;
  }
  return 0;
}

// The text a reader sees of an HTML document: tags dropped (and what scripts and styles
// hold), the common character references decoded. Block ends become line breaks.
std::string HTMLText(std::string_view html) {
  std::string out;
  out.reserve(html.size() / 2);
  size_t i = 0;
  // `word` must be given in lower case, since only the document's side is lowered.
  auto starts = [&](size_t at, std::string_view word) {
    if (at + word.size() > html.size()) return false;
    for (size_t k = 0; k < word.size(); ++k) {
      if (std::tolower(static_cast<unsigned char>(html[at + k])) != word[k]) return false;
    }
    return true;
  };
  while (i < html.size()) {
    char c = html[i];
    if (c == '<') {
      for (std::string_view skip : {std::string_view("script"), std::string_view("style")}) {
        if (starts(i + 1, skip)) {
          size_t close = i + 1;
          for (; close < html.size(); ++close) {
            if (html[close] == '<' && html.size() > close + 1 && html[close + 1] == '/' &&
                starts(close + 2, skip)) {
              break;
            }
          }
          // Leaves `i` on the closing tag, which the code below drops like other tags. Without a
          // closing tag `i` is at the end, and the rest of the document is skipped.
          i = close;
          break;
        }
      }
      if (starts(i, "<!--")) {
        size_t end = html.find("-->", i + 4);
        // A comment leaves nothing behind, not even a space; one that is not closed runs to the
        // end.
        i = end == std::string_view::npos ? html.size() : end + 3;
        continue;
      }
      size_t end = html.find('>', i);
      if (end == std::string_view::npos) break;
      // The space keeps words apart in the index: "one</p><p>two" must not become "onetwo".
      out += ' ';
      i = end + 1;
      continue;
    }
    if (c == '&') {
      size_t semi = html.find(';', i);
      // Allows at most 9 characters between "&" and ";", so a loose "&" in running text is not
      // paired with a distant semicolon.
      if (semi != std::string_view::npos && semi - i <= 10) {
        gunichar ch = EntityChar(html.substr(i + 1, semi - i - 1));
        // A no-break space is indexed as an ordinary one.
        if (ch == 0xA0) ch = ' ';
        // Unknown references, surrogates and values above 0x10FFFF fall through, and the "&" is
        // copied as written.
        if (ch != 0 && g_unichar_validate(ch)) {
          char buf[6];
          out.append(buf, static_cast<size_t>(g_unichar_to_utf8(ch, buf)));
          i = semi + 1;
          continue;
        }
      }
    }
    out += c;
    ++i;
  }
  return out;
}

// Each mailbox of an address header (group members included) as "Name <addr>" or
// "<addr>", the name decoded.
std::vector<std::string> Mailboxes(InternetAddressList* list) {
  std::vector<std::string> out;
  if (list == nullptr) return out;
  for (int i = 0; i < internet_address_list_length(list); ++i) {
    InternetAddress* a = internet_address_list_get_address(list, i);
    if (INTERNET_ADDRESS_IS_GROUP(a)) {
      // Members take the group's place in the list; the group's own name is not shown.
      std::vector<std::string> members =
          Mailboxes(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(a)));
      out.insert(out.end(), members.begin(), members.end());
      continue;
    }
    const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a));
    const char* name = internet_address_get_name(a);
    std::string shown = name != nullptr && *name != '\0' ? EnsureUTF8(name) + " " : "";
    out.push_back(shown + "<" + (addr != nullptr ? std::string(addr) : "") + ">");
  }
  return out;
}

// The mailboxes of an address header as written: display names decoded, then the address.
std::string AddressesText(InternetAddressList* list) {
  if (list == nullptr || internet_address_list_length(list) == 0) return {};
  // FALSE asks for decoded names rather than encoded words.
  char* text = internet_address_list_to_string(list, nullptr, FALSE);
  std::string out = text != nullptr ? EnsureUTF8(text) : "";
  g_free(text);
  return out;
}

}  // namespace

std::string DefaultAttachmentName(int64_t index) {
  // Indexes count from 0 and names from 1, so index 0 gives "attachment-1".
  return base::Sprintf("attachment-%d", index + 1);
}

// Keeps one plain and one HTML body and lists the attached parts with their decoded sizes. A part
// that cannot be read ends the walk, and what was gathered before it is still returned.
MessageBody ParseMessage(base::ByteView raw) {
  GPtr<GMimeMessage> msg = OpenMIME(raw);
  if (!msg) return ParseFallback(raw);
  const bool crlf = UsesCRLF(raw);

  MessageBody b;
  if (const char* subject = g_mime_message_get_subject(msg.get())) {
    b.Subject = EnsureUTF8(std::string(base::TrimSpace(subject)));
  }
  b.From = FormatFrom(msg.get());
  b.To = Mailboxes(g_mime_message_get_addresses(msg.get(), GMIME_ADDRESS_TYPE_TO));
  b.Cc = Mailboxes(g_mime_message_get_addresses(msg.get(), GMIME_ADDRESS_TYPE_CC));
  if (GDateTime* date = g_mime_message_get_date(msg.get())) b.Date = g_date_time_to_unix(date);

  std::vector<Leaf> leaves = Leaves(msg.get());
  for (const Leaf& leaf : leaves) {
    if (leaf.kind.Inline) {
      if (!GMIME_IS_PART(leaf.part)) continue;
      bool html = leaf.kind.MediaType == "text/html";
      bool plain = leaf.kind.MediaType == "text/plain";
      // The first body of each type that is not empty wins. Other inline parts are passed over
      // without taking an attachment index.
      if (!(html && b.HTML.empty()) && !(plain && b.Text.empty())) continue;
      std::optional<std::string> body = ReadBody(GMIME_PART(leaf.part), true);
      if (!body) break;
      (html ? b.HTML : b.Text) = std::move(*body);
      continue;
    }
    Attachment a;
    a.Index = static_cast<int64_t>(b.Attachments.size());
    a.Filename = PartFilename(leaf.part);
    if (a.Filename.empty()) a.Filename = DefaultAttachmentName(a.Index);
    a.Mime = leaf.kind.MediaType;
    bool ok = true;
    if (GMIME_IS_PART(leaf.part)) {
      GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(leaf.part));
      a.Size = content != nullptr ? CountDecoded(content, &ok) : 0;
    } else if (GMIME_IS_MESSAGE_PART(leaf.part)) {
      std::optional<std::string> inner = ReadEmbedded(GMIME_MESSAGE_PART(leaf.part), crlf);
      ok = inner.has_value();
      a.Size = inner ? static_cast<int64_t>(inner->size()) : 0;
    }
    // Stopping, rather than skipping the part, keeps the indexes right: ExtractAttachment counts
    // unreadable parts too, so each later attachment would be listed one too low.
    if (!ok) break;
    b.Attachments.push_back(std::move(a));
  }
  // Done after the loop because the HTML part usually comes before its images. Without a colon
  // there can be no "cid:", which saves the scan.
  if (b.HTML.find(':') != std::string::npos) b.HTML = InlineCidImages(b.HTML, leaves);

  // A multipart whose boundary never occurs has no parts: show its body as text rather
  // than an empty message.
  if (b.Text.empty() && b.HTML.empty() && b.Attachments.empty()) {
    if (std::optional<PlainMessage> plain = ReadPlain(base::AsText(raw))) {
      std::string_view body = base::TrimSpace(plain->body);
      // Only when no leaf was found at all; a message whose parts were found but came out empty
      // stays empty. `body` points into plain->body and must not be used after the move.
      if (!body.empty() && leaves.empty()) b.Text = EnsureUTF8(std::move(plain->body));
    }
  }
  return b;
}

base::Result<AttachmentContent> ExtractAttachment(base::ByteView raw, int64_t index) {
  GPtr<GMimeMessage> msg = OpenMIME(raw);
  if (!msg) return base::Fail(base::Error::New("app: message has no attachments"));
  int64_t count = 0;
  for (const Leaf& leaf : Leaves(msg.get())) {
    if (leaf.kind.Inline) continue;
    // Counts attached leaves from 0 as ParseMessage does: for index 1 the first compares as 0 and
    // is passed, the second matches. A negative index or one past the end finds nothing.
    if (count++ != index) continue;
    std::optional<std::string> data;
    if (GMIME_IS_PART(leaf.part)) {
      data = ReadBody(GMIME_PART(leaf.part), false);
    } else if (GMIME_IS_MESSAGE_PART(leaf.part)) {
      data = ReadEmbedded(GMIME_MESSAGE_PART(leaf.part), UsesCRLF(raw));
    } else {
      data = std::string();
    }
    // A part that cannot be read is reported as not found.
    if (!data) break;
    AttachmentContent out;
    out.Filename = PartFilename(leaf.part);
    // The same default as in ParseMessage, so a nameless attachment is saved under the name it was
    // listed with.
    if (out.Filename.empty()) out.Filename = DefaultAttachmentName(index);
    out.Mime = leaf.kind.MediaType;
    out.Data = base::ToBytes(*data);
    return out;
  }
  return base::Fail(base::Errorf("app: attachment %d not found", index));
}

statedb::MessageText MessageTextOf(base::ByteView raw, const TextLimits& limits) {
  statedb::MessageText t;
  GPtr<GMimeMessage> msg = OpenMIME(raw);
  if (!msg) {
    MessageBody b = ParseFallback(raw);
    // MaxText counts bytes. Only the body is filled here; recipients, references and file names
    // stay empty.
    t.Body = b.Text.substr(0, limits.MaxText);
    return t;
  }
  t.To = AddressesText(g_mime_message_get_addresses(msg.get(), GMIME_ADDRESS_TYPE_TO));
  t.Cc = AddressesText(g_mime_message_get_addresses(msg.get(), GMIME_ADDRESS_TYPE_CC));
  // The messages it answers, for conversations: References, then In-Reply-To.
  for (const char* name : {"References", "In-Reply-To"}) {
    const char* value = g_mime_object_get_header(GMIME_OBJECT(msg.get()), name);
    if (value == nullptr) continue;
    GMimeReferences* refs = g_mime_references_parse(nullptr, value);
    if (refs == nullptr) continue;
    // The limit of 100 is shared by both headers, and References is read first, so its ids take
    // the places before those of In-Reply-To.
    for (int i = 0; i < g_mime_references_length(refs) && t.References.size() < 100; ++i) {
      const char* id = g_mime_references_get_message_id(refs, i);
      if (id == nullptr || *id == '\0') continue;
      // The id in In-Reply-To is commonly the last of References as well; each is kept once.
      if (std::find(t.References.begin(), t.References.end(), id) == t.References.end()) {
        t.References.emplace_back(id);
      }
    }
    g_mime_references_free(refs);
  }
  auto room = [&] { return t.Body.size() < limits.MaxText; };
  auto add = [&](std::string_view text) {
    if (!room()) return;
    if (!t.Body.empty()) t.Body += '\n';
    // room() has held before the line break was added, so the subtraction cannot go below zero.
    // With a limit of 10 and 9 bytes held, the line break fills the last place and no text
    // follows.
    t.Body.append(text.substr(0, limits.MaxText - t.Body.size()));
  };
  for (const Leaf& leaf : Leaves(msg.get())) {
    // Embedded messages add neither their text nor their file name.
    if (!GMIME_IS_PART(leaf.part)) continue;
    const std::string& type = leaf.kind.MediaType;
    if (leaf.kind.Inline) {
      if (type != "text/plain" && type != "text/html") continue;
      if (!room()) continue;
      std::optional<std::string> body = ReadBody(GMIME_PART(leaf.part), true);
      // An unreadable inline part ends the walk, whereas a failed attachment below is counted and
      // passed over.
      if (!body) break;
      add(type == "text/html" ? HTMLText(*body) : *body);
      continue;
    }
    std::string name = PartFilename(leaf.part);
    // Names are collected before the room check, so attachments stay findable by name after the
    // text limit is reached.
    if (!name.empty()) t.Filenames += (t.Filenames.empty() ? "" : "\n") + name;
    if (!room() || !limits.Attachments) continue;
    GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(leaf.part));
    if (content == nullptr) continue;
    bool ok = true;
    // Measures the decoded size before reading, so an attachment above the limit is never held in
    // memory. CountDecoded runs first and sets `ok` for the second test.
    if (CountDecoded(content, &ok) > limits.MaxAttachmentBytes || !ok) {
      ++t.FailedParts;
      continue;
    }
    // Only text types are converted to UTF-8; a conversion would damage the bytes of other
    // formats.
    std::optional<std::string> data = ReadBody(GMIME_PART(leaf.part), type.starts_with("text/"));
    if (!data) {
      ++t.FailedParts;
      continue;
    }
    auto text = limits.Attachments(type, name, *data);
    if (!text) {
      ++t.FailedParts;
      continue;
    }
    add(*text);
  }
  return t;
}

base::OrderedJson MessageBodyJSON(const MessageBody& body) {
  // Without attachments the field is null, not an empty array. Otherwise each entry describes a
  // part without its content, and "index" is the number ExtractAttachment takes.
  base::OrderedJson attachments = nullptr;
  if (!body.Attachments.empty()) {
    attachments = base::OrderedJson::array();
    for (const Attachment& a : body.Attachments) {
      attachments.push_back(
          {{"index", a.Index}, {"filename", a.Filename}, {"mime", a.Mime}, {"size", a.Size}});
    }
  }
  return base::OrderedJson{
      {"uuid", body.UUID}, {"subject", body.Subject}, {"from", body.From},
      {"to", body.To},     {"cc", body.Cc},           {"date", body.Date},
      {"text", body.Text}, {"html", body.HTML},       {"attachments", attachments}};
}

}  // namespace vellumark::app
