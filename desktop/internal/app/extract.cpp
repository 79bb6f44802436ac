// Document text for the search index. ZIP-based documents are read part by part with
// libzip straight from the attachment's bytes and their XML is parsed as it inflates
// (GLib's GMarkup), so memory stays at one chunk plus the text; PDF goes through poppler
// page by page.
#include "desktop/internal/app/extract.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <vector>

#include <glib.h>
#include <poppler.h>
#include <zip.h>

namespace vellumark::app {
namespace {

using Clock = std::chrono::steady_clock;

// Lowers only ASCII letters and ignores the locale, so a type or file name compares the same on
// every machine; bytes of UTF-8 characters pass through as they are.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = g_ascii_tolower(c);
  return out;
}

// Text gathered from a document, up to a bound.
struct Text {
  // Never grows past max, which add() relies on when it subtracts the size from it.
  std::string out;
  size_t max = 0;
  // Set by the first add() that has to drop something. Text that ends exactly at max leaves it
  // false until more comes.
  bool cut = false;  // the bound was reached
  bool full() const { return cut; }
  void add(std::string_view s) {
    if (cut) return;
    size_t n = std::min(s.size(), max - out.size());
    if (n < s.size()) {
      while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;  // whole characters
      cut = true;
    }
    out.append(s.substr(0, n));
  }
  // Drops the separator left by the last paragraph or page. The buffer is moved out, so this is
  // the last call on a Text.
  std::string take() {
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return std::move(out);
  }
  // Adds a separator only where one is missing: none at the start, after a newline, or a second
  // space. A newline replaces one space before it, so "swims " at a paragraph's end becomes
  // "swims\n". Nested elements that end together, such as a paragraph in a table cell, thus give
  // one line break.
  void separate(char c) {
    if (out.empty() || out.back() == '\n' || (c == ' ' && out.back() == ' ')) return;
    if (c == '\n' && out.back() == ' ') out.pop_back();
    add(std::string_view(&c, 1));
  }
};

// GMarkup doesn't resolve namespaces and hands over "w:t" or "a:t" as written. Dropping the prefix
// lets one set of names serve the word processor, slide and spreadsheet formats.
std::string_view LocalName(const char* name) {
  std::string_view n(name);
  if (auto colon = n.rfind(':'); colon != std::string_view::npos) n.remove_prefix(colon + 1);
  return n;
}

// Which text of an XML part is the document's: OpenDocument keeps its words in the
// body's character data; Office Open XML in "t" elements (the rest is markup, field
// codes, deleted text).
struct XMLReader {
  bool ooxml = false;
  Text* text = nullptr;
  // Counts the body element and each element open inside it, so it returns to 0 just when the body
  // closes.
  int inBody = 0;  // OpenDocument: depth inside office:body
  int inText = 0;  // Office Open XML: depth inside t elements

  // Elements whose end closes a line: paragraphs, headings, shared strings, table cells and list
  // items.
  static bool Breaks(std::string_view n) {
    return n == "p" || n == "h" || n == "si" || n == "tc" || n == "table-cell" || n == "list-item";
  }
  // Empty elements that stand for white space. Each gives at most one space, even a line break, so
  // the words around them stay apart.
  static bool Spaces(std::string_view n) {
    return n == "tab" || n == "br" || n == "cr" || n == "s" || n == "line-break";
  }

  // The body is matched by its full name, "office:body", while other elements go by local name.
  // Once inside, every start tag raises the depth, because End lowers it for every end tag.
  static void Start(GMarkupParseContext*, const char* element, const char**, const char**,
                    gpointer user, GError**) {
    auto* r = static_cast<XMLReader*>(user);
    std::string_view n = LocalName(element);
    if (r->ooxml && n == "t") ++r->inText;
    if (!r->ooxml && (r->inBody > 0 || std::string_view(element) == "office:body")) ++r->inBody;
    if (Spaces(n) && r->reading()) r->text->separate(' ');
  }
  static void End(GMarkupParseContext*, const char* element, gpointer user, GError**) {
    auto* r = static_cast<XMLReader*>(user);
    std::string_view n = LocalName(element);
    if (Breaks(n) && r->reading()) r->text->separate('\n');
    if (r->ooxml && n == "t" && r->inText > 0) --r->inText;
    if (!r->ooxml && r->inBody > 0) --r->inBody;
  }
  // Pieces are appended with nothing between them, so a word split across runs, as "pla" and
  // "typus", comes out whole. Separators come only from Start and End.
  static void Chars(GMarkupParseContext*, const char* s, gsize len, gpointer user, GError**) {
    auto* r = static_cast<XMLReader*>(user);
    if (r->ooxml ? r->inText > 0 : r->inBody > 0) r->text->add(std::string_view(s, len));
  }
  // Whether separators count here. Office Open XML puts tabs and paragraph ends outside its t
  // elements, so testing inText would lose them; OpenDocument needs the body check to keep out
  // what its styles hold.
  bool reading() const { return ooxml || inBody > 0; }
};

// The archive is only read, so it is discarded; zip_close would be the call that writes changes
// back.
struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

class ZipDocument {
 public:
  // Borrows everything: data isn't copied (the 0 tells libzip not to free it), and limits and text
  // are kept by reference and pointer, so all three must outlive this object. The clock starts
  // here, so opening the archive uses up part of MaxTime.
  ZipDocument(std::string_view data, const ExtractLimits& limits, Text* text)
      : limits_(limits), text_(text), deadline_(Clock::now() + limits.MaxTime) {
    zip_error_t ze;
    zip_error_init(&ze);
    zip_source_t* src = zip_source_buffer_create(data.data(), data.size(), 0, &ze);
    if (src != nullptr) {
      zip_.reset(zip_open_from_source(src, ZIP_RDONLY, &ze));
      // An opened archive owns the source; after a failed open it is still ours to free.
      if (!zip_) zip_source_free(src);
    }
    zip_error_fini(&ze);
  }
  bool opened() const { return zip_ != nullptr; }

  // The entry's index, for read(). Like numbered() and read(), it needs opened() to be true.
  std::optional<zip_int64_t> find(const char* name) const {
    zip_int64_t i = zip_name_locate(zip_.get(), name, 0);
    if (i < 0) return std::nullopt;
    return i;
  }

  // The entries named prefix<N>.xml, by N.
  std::vector<zip_int64_t> numbered(std::string_view prefix) const {
    std::vector<std::pair<long, zip_int64_t>> found;
    zip_int64_t n = zip_get_num_entries(zip_.get(), 0);
    for (zip_int64_t i = 0; i < n; ++i) {
      const char* name = zip_get_name(zip_.get(), static_cast<zip_uint64_t>(i), 0);
      if (name == nullptr) continue;
      std::string_view s(name);
      if (!s.starts_with(prefix) || !s.ends_with(".xml")) continue;
      std::string_view digits = s.substr(prefix.size(), s.size() - prefix.size() - 4);
      // At most six digits keep the number within a long. "ppt/slides/slide.xml" leaves no digits
      // and is skipped, as is a name with letters after the prefix.
      if (digits.empty() || digits.size() > 6 ||
          !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        continue;
      }
      found.emplace_back(std::strtol(std::string(digits).c_str(), nullptr, 10), i);
    }
    // Sorts by number, not by name, so slide2 comes before slide10; entries with equal numbers
    // keep the archive's order.
    std::sort(found.begin(), found.end());
    std::vector<zip_int64_t> out;
    for (const auto& f : found) out.push_back(f.second);
    return out;
  }

  // Parses one XML entry into the text. False when it cannot be read or a bound is passed.
  bool read(zip_int64_t index, bool ooxml) {
    std::unique_ptr<zip_file_t, ZipFileCloser> f(
        zip_fopen_index(zip_.get(), static_cast<zip_uint64_t>(index), 0));
    if (!f) return false;
    XMLReader reader{.ooxml = ooxml, .text = text_};
    // The two null callbacks are for comments and processing instructions, and for errors. CDATA
    // would go to the first of them and be lost, hence the flag that treats it as text.
    GMarkupParser parser{&XMLReader::Start, &XMLReader::End, &XMLReader::Chars, nullptr, nullptr};
    std::unique_ptr<GMarkupParseContext, decltype(&g_markup_parse_context_free)> ctx(
        g_markup_parse_context_new(&parser, G_MARKUP_TREAT_CDATA_AS_TEXT, &reader, nullptr),
        &g_markup_parse_context_free);
    std::array<char, 64 << 10> buf;
    for (;;) {
      // A full text ends the read as a success: the rest of the part is neither inflated nor
      // checked, so damage behind the cut goes unnoticed.
      if (text_->full()) return true;
      // Tested before every chunk, the first included, so a MaxTime of 0 reads nothing.
      if (Clock::now() >= deadline_) return false;
      zip_int64_t n = zip_fread(f.get(), buf.data(), buf.size());
      if (n < 0) return false;
      if (n == 0) break;
      // The sum runs over all parts of the document. It is checked before the chunk is parsed, so
      // no more than one buffer is inflated beyond the bound.
      inflated_ += n;
      if (inflated_ > limits_.MaxInflated) return false;
      GError* err = nullptr;
      if (!g_markup_parse_context_parse(ctx.get(), buf.data(), n, &err)) {
        g_clear_error(&err);
        return false;
      }
    }
    GError* err = nullptr;
    // Finds what no single chunk can show, such as elements still open when the part ends.
    if (!g_markup_parse_context_end_parse(ctx.get(), &err)) {
      g_clear_error(&err);
      return false;
    }
    // Keeps the last word of this part from running into the first of the next.
    text_->separate('\n');
    return true;
  }

 private:
  std::unique_ptr<zip_t, ZipCloser> zip_;
  const ExtractLimits& limits_;
  Text* text_;
  Clock::time_point deadline_;
  int64_t inflated_ = 0;
};

// Picks the parts that hold the words and reads them in order into one Text, sharing the time and
// size bounds. One unreadable part gives up the whole document, with the text already gathered.
std::optional<std::string> ZipText(DocumentKind kind, std::string_view data,
                                   const ExtractLimits& limits) {
  Text text{.max = limits.MaxText};
  ZipDocument doc(data, limits, &text);
  if (!doc.opened()) return std::nullopt;
  std::vector<zip_int64_t> parts;
  // Decides what no parts means: nullopt for a text document without its main part, but an empty
  // text for a workbook or presentation whose main part is there.
  bool required = true;  // the document has no text without the part
  switch (kind) {
    case DocumentKind::OpenDocument:
      if (auto i = doc.find("content.xml")) parts.push_back(*i);
      break;
    case DocumentKind::WordML:
      if (auto i = doc.find("word/document.xml")) parts.push_back(*i);
      break;
    case DocumentKind::SpreadsheetML:
      // A workbook of numbers only has no shared strings.
      required = !doc.find("xl/workbook.xml");
      if (auto i = doc.find("xl/sharedStrings.xml")) parts.push_back(*i);
      break;
    case DocumentKind::PresentationML:
      required = !doc.find("ppt/presentation.xml");  // one without slides is empty
      parts = doc.numbered("ppt/slides/slide");
      break;
    default:
      return std::nullopt;
  }
  if (parts.empty() && required) return std::nullopt;
  for (zip_int64_t p : parts) {
    if (!doc.read(p, kind != DocumentKind::OpenDocument)) return std::nullopt;
  }
  return text.take();
}

// The bytes are wrapped without a copy, so data must stay valid until the document is released on
// return. No password is given, so a file that needs one to open yields nullopt.
std::optional<std::string> PDFText(std::string_view data, const ExtractLimits& limits) {
  const auto deadline = Clock::now() + limits.MaxTime;
  GBytes* bytes = g_bytes_new_static(data.data(), data.size());
  GError* err = nullptr;
  PopplerDocument* doc = poppler_document_new_from_bytes(bytes, nullptr, &err);
  // The document holds its own reference to the bytes, so ours can go whether or not it opened.
  g_bytes_unref(bytes);
  if (doc == nullptr) {
    g_clear_error(&err);
    return std::nullopt;
  }
  std::unique_ptr<PopplerDocument, decltype(&g_object_unref)> owner(doc, &g_object_unref);
  Text text{.max = limits.MaxText};
  const int pages = poppler_document_get_n_pages(doc);
  for (int i = 0; i < pages && !text.full(); ++i) {
    // Running out of time discards the pages already read, while reaching MaxText ends the loop
    // and keeps them.
    if (Clock::now() >= deadline) return std::nullopt;
    PopplerPage* page = poppler_document_get_page(doc, i);
    // A page that can't be loaded is skipped and the others still count.
    if (page == nullptr) continue;
    char* t = poppler_page_get_text(page);
    if (t != nullptr) {
      text.add(t);
      text.separate('\n');
      g_free(t);
    }
    g_object_unref(page);
  }
  return text.take();
}

}  // namespace

// Expects the bare media type, without parameters, since it is compared whole. A specific type
// decides alone; the file name is asked only for the generic ones.
DocumentKind DocumentKindOf(std::string_view mime, std::string_view filename) {
  const std::string m = Lower(mime);
  if (m == "application/pdf" || m == "application/x-pdf") return DocumentKind::PDF;
  if (m == "application/vnd.oasis.opendocument.text" ||
      m == "application/vnd.oasis.opendocument.spreadsheet" ||
      m == "application/vnd.oasis.opendocument.presentation") {
    return DocumentKind::OpenDocument;
  }
  constexpr std::string_view ooxml = "application/vnd.openxmlformats-officedocument.";
  if (m == std::string(ooxml) + "wordprocessingml.document") return DocumentKind::WordML;
  if (m == std::string(ooxml) + "spreadsheetml.sheet") return DocumentKind::SpreadsheetML;
  if (m == std::string(ooxml) + "presentationml.presentation") return DocumentKind::PresentationML;
  if (!m.empty() && m != "application/octet-stream" && m != "application/zip" &&
      m != "application/x-zip-compressed" && m != "binary/octet-stream") {
    return DocumentKind::None;
  }
  const std::string name = Lower(filename);
  auto dot = name.rfind('.');
  if (dot == std::string::npos) return DocumentKind::None;
  // A view into name, which has to live as long as ext. The last dot counts, so "a.b.odp" gives
  // "odp".
  const std::string_view ext = std::string_view(name).substr(dot + 1);
  if (ext == "pdf") return DocumentKind::PDF;
  if (ext == "odt" || ext == "ods" || ext == "odp") return DocumentKind::OpenDocument;
  if (ext == "docx") return DocumentKind::WordML;
  if (ext == "xlsx") return DocumentKind::SpreadsheetML;
  if (ext == "pptx") return DocumentKind::PresentationML;
  return DocumentKind::None;
}

// The four ZIP-based kinds share ZipText, which tells them apart by the parts they keep their
// words in.
std::optional<std::string> DocumentText(DocumentKind kind, std::string_view data,
                                        const ExtractLimits& limits) {
  switch (kind) {
    case DocumentKind::None:
      return std::nullopt;
    case DocumentKind::PDF:
      return PDFText(data, limits);
    default:
      return ZipText(kind, data, limits);
  }
}

}  // namespace vellumark::app
