// Document attachments' text: fixtures are made here (ZIP documents with the project's
// ZIP writer, PDF with cairo), read back, and found through the archive's search.
#include "desktop/internal/app/extract.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <glib.h>

#include "base/testing.h"
#include "desktop/internal/app/app.h"
#include "desktop/internal/app/app_testing.h"
#include "desktop/internal/app/message.h"
#include "desktop/internal/statedb/sql_testing.h"
#include "desktop/internal/ziparchive/ziparchive.h"

namespace vellumark::app {
namespace {

using apptest::Append;
using apptest::Ctx;
using apptest::Login;
using apptest::NewMailUser;

// The writer hands its output to the lambda piece by piece, and Finish adds the last of it, so out
// is complete only after that call. Entries keep the order given, which the slide test depends on.
std::string Zip(std::initializer_list<std::pair<std::string, std::string>> entries) {
  std::string out;
  ziparchive::ZipWriter w([&](base::ByteView b) -> base::Status {
    out.append(reinterpret_cast<const char*>(b.data()), b.size());
    return {};
  });
  for (const auto& [name, data] : entries) {
    EXPECT_TRUE(w.Add(name, base::AsBytes(data), 1700000000).has_value());
  }
  EXPECT_TRUE(w.Finish().has_value());
  return out;
}

// Leaves office:body open for the caller's content and kODFTail to close. "stylename" is character
// data outside the body, so it shows up in a result only if the reader takes text from the styles.
const std::string kODFHead =
    R"(<?xml version="1.0" encoding="UTF-8"?><office:document-content )"
    R"(xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" )"
    R"(xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" )"
    R"(xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" )"
    R"(xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0">)"
    R"(<office:automatic-styles><style:style style:name="P1">stylename</style:style>)"
    R"(</office:automatic-styles><office:body>)";
const std::string kODFTail = "</office:body></office:document-content>";

// Covers a word split by a span ("wom" and "bat"), a tab and a space element, and an escaped
// ampersand, which together give "The wombat count&more here". The heading's letters of two bytes
// serve the test of the cut.
std::string ODT() {
  return Zip({{"mimetype", "application/vnd.oasis.opendocument.text"},
              {"content.xml", kODFHead +
                                  "<office:text><text:h>Łódź report</text:h><text:p>The "
                                  "<text:span>wom</text:span>bat<text:tab/>count&amp;more"
                                  "<text:s/>here</text:p></office:text>" +
                                  kODFTail}});
}

// The end of the paragraph and the end of its cell both ask for a line break, yet "quoll" and "42"
// must be only one line apart.
std::string ODS() {
  return Zip({{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"},
              {"content.xml", kODFHead +
                                  "<office:spreadsheet><table:table><table:table-row>"
                                  "<table:table-cell><text:p>quoll</text:p></table:table-cell>"
                                  "<table:table-cell><text:p>42</text:p></table:table-cell>"
                                  "</table:table-row></table:table></office:spreadsheet>" +
                                  kODFTail}});
}

const std::string kW = R"(xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main")";

// The body goes in unescaped, so a test can pass broken markup as well as good.
std::string DOCX(const std::string& body) {
  return Zip({{"[Content_Types].xml", "<Types/>"},
              {"word/document.xml",
               "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
               "<w:document " +
                   kW + "><w:body>" + body + "</w:body></w:document>"}});
}

// The second paragraph follows a run that ends in a space, which the line break has to replace:
// the text is "The platypus swims\nStraße".
std::string GoodDOCX() {
  // A word split across runs, a field code and deleted text (neither is the text).
  return DOCX(
      "<w:p><w:r><w:t>The pla</w:t></w:r><w:r><w:rPr><w:b/></w:rPr><w:t>typus</w:t></w:r>"
      "<w:r><w:instrText> PAGEREF fieldcode </w:instrText></w:r>"
      "<w:del><w:r><w:delText>deletedword</w:delText></w:r></w:del><w:r><w:tab/>"
      "<w:t xml:space=\"preserve\">swims </w:t></w:r></w:p><w:p><w:r><w:t>Straße</w:t></w:r>"
      "</w:p>");
}

// "bil" and "by" are two runs of one shared string and must join; the end of each si starts a new
// line. The number stands only in the sheet, a part that isn't read, so it must not appear.
std::string XLSX() {
  return Zip({{"xl/workbook.xml", "<workbook/>"},
              {"xl/sharedStrings.xml",
               "<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
               "<si><t>dunnart</t></si><si><r><t>bil</t></r><r><t>by</t></r></si></sst>"},
              {"xl/worksheets/sheet1.xml", "<worksheet><v>31337</v></worksheet>"}});
}

// The .rels entry has "slide2.xml" in its name but neither the prefix nor the ending of a slide,
// so it must not be taken for one.
std::string PPTX() {
  auto slide = [](const std::string& words) {
    return "<p:sld xmlns:p=\"p\" xmlns:a=\"a\"><p:cSld><p:spTree><p:sp><p:txBody><a:p><a:r>"
           "<a:t>" +
           words + "</a:t></a:r></a:p></p:txBody></p:sp></p:spTree></p:cSld></p:sld>";
  };
  // Slides in their numbered order, not the archive's.
  return Zip({{"ppt/presentation.xml", "<p:presentation/>"},
              {"ppt/slides/slide10.xml", slide("tenth")},
              {"ppt/slides/slide2.xml", slide("second")},
              {"ppt/slides/_rels/slide2.xml.rels", "<Relationships/>"}});
}

// Cairo's write callback: closure is the string that PDF() passes in, and each call appends the
// next piece of the file.
cairo_status_t AppendTo(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

// A PDF of two pages, one line each.
std::string PDF(const std::string& first, const std::string& second) {
  std::string out;
  // The surface writes into out for as long as it is open, so out is declared before it and
  // returned only after it is finished.
  cairo_surface_t* s = cairo_pdf_surface_create_for_stream(&AppendTo, &out, 300, 200);
  cairo_t* cr = cairo_create(s);
  cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, 14);
  for (const std::string* line : {&first, &second}) {
    cairo_move_to(cr, 20, 50);
    cairo_show_text(cr, line->c_str());
    // Ends the page, so the second line lands on a page of its own at the same position.
    cairo_show_page(cr);
  }
  cairo_destroy(cr);
  // Writes out what is still pending, including the end of the file; without it out could be an
  // incomplete PDF.
  cairo_surface_finish(s);
  cairo_surface_destroy(s);
  return out;
}

// The expected texts are compared whole, so a stray space, a missing line break or leaked markup
// fails as well as a lost word. The workbook without strings must give an empty text, not nullopt:
// it was read and has no words.
TEST(DocumentText, EachFormatGivesItsWords) {
  const struct {
    const char* name;
    DocumentKind kind;
    std::string data;
    std::string want;
  } cases[] = {
      {"odt", DocumentKind::OpenDocument, ODT(), "Łódź report\nThe wombat count&more here"},
      {"ods", DocumentKind::OpenDocument, ODS(), "quoll\n42"},
      {"docx", DocumentKind::WordML, GoodDOCX(), "The platypus swims\nStraße"},
      {"xlsx", DocumentKind::SpreadsheetML, XLSX(), "dunnart\nbilby"},
      {"pptx", DocumentKind::PresentationML, PPTX(), "second\ntenth"},
      {"pdf", DocumentKind::PDF, PDF("echidna Łódź", "kowari"), "echidna Łódź\nkowari"},
      {"workbook of numbers", DocumentKind::SpreadsheetML, Zip({{"xl/workbook.xml", "<w/>"}}), ""},
  };
  for (const auto& c : cases) {
    std::optional<std::string> got = DocumentText(c.kind, c.data);
    // Stops the test before the optional is dereferenced.
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// Each row must give nullopt; an empty or partial text would fail too. The rows go through the
// separate ways to refuse: the archive doesn't open, the needed part is missing, the XML is wrong,
// a bound is passed, or poppler rejects the bytes.
TEST(DocumentText, DamagedOrOversizedDocumentsAreNotRead) {
  const std::string docx = GoodDOCX();
  const std::string pdf = PDF("echidna", "kowari");
  ExtractLimits tight;
  // Less than one read buffer, so the 100000 letters of the big document pass it with the first
  // chunks.
  tight.MaxInflated = 4096;
  const std::string big = DOCX("<w:p><w:r><w:t>" + std::string(100000, 'a') + "</w:t></w:r></w:p>");
  // Makes sure that the row tests the inflated size, and that the archive itself is below the
  // bound.
  ASSERT_LT(big.size(), 4096u);  // small on the wire, large inflated
  ExtractLimits no_time;
  // The deadline equals the start time, so the first check already finds it reached, however fast
  // the machine is. The same documents are readable with the default limits, so only time can
  // refuse them.
  no_time.MaxTime = std::chrono::milliseconds(0);
  // "malformed xml" closes the paragraph while w:t is still open. "unknown entity" fails because
  // GMarkup knows only the five predefined entities and character references.
  const struct {
    const char* name;
    DocumentKind kind;
    std::string data;
    ExtractLimits limits;
  } cases[] = {
      {"truncated zip", DocumentKind::WordML, docx.substr(0, docx.size() / 2), {}},
      {"not a zip", DocumentKind::WordML, "PK\x03\x04 not really", {}},
      {"no document part", DocumentKind::WordML, Zip({{"word/other.xml", "<x/>"}}), {}},
      {"no content part", DocumentKind::OpenDocument, Zip({{"mimetype", "x"}}), {}},
      {"malformed xml", DocumentKind::WordML, DOCX("<w:p><w:t>open</w:p>"), {}},
      {"unknown entity", DocumentKind::WordML, DOCX("<w:p><w:t>&bogus;</w:t></w:p>"), {}},
      {"inflates past the bound", DocumentKind::WordML, big, tight},
      {"out of time", DocumentKind::WordML, docx, no_time},
      {"truncated pdf", DocumentKind::PDF, pdf.substr(0, 200), {}},
      {"not a pdf", DocumentKind::PDF, "%PDF-1.4\nnothing here\n", {}},
      {"pdf out of time", DocumentKind::PDF, pdf, no_time},
      {"zip as pdf", DocumentKind::PDF, docx, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DocumentText(c.kind, c.data, c.limits), std::nullopt) << c.name;
  }
}

// Reaching the text bound is no failure: the result is the shortened text, unlike the bounds on
// time and inflated size.
TEST(DocumentText, TextIsCutAtTheBoundOnWholeCharacters) {
  ExtractLimits limits;
  limits.MaxText = 6;  // "Łódź" is 7 bytes: the cut falls inside "ź"
  EXPECT_EQ(DocumentText(DocumentKind::OpenDocument, ODT(), limits), "Łód");
  // The first page alone fills the 3 bytes, so the text ends there and "ghi" of the second page is
  // not reached.
  limits.MaxText = 3;
  EXPECT_EQ(DocumentText(DocumentKind::PDF, PDF("abcdef", "ghi"), limits), "abc");
}

// The rows with an empty name show that a specific type is enough, in any letter case. The name
// "docx" has no dot, so it is no ending.
TEST(DocumentKindOf, ReadsTypeThenNameOfGenericTypes) {
  const struct {
    const char* mime;
    const char* name;
    DocumentKind want;
  } cases[] = {
      {"application/pdf", "x.bin", DocumentKind::PDF},
      {"Application/PDF", "", DocumentKind::PDF},
      {"application/vnd.oasis.opendocument.text", "", DocumentKind::OpenDocument},
      {"application/vnd.oasis.opendocument.spreadsheet", "", DocumentKind::OpenDocument},
      {"application/vnd.oasis.opendocument.presentation", "", DocumentKind::OpenDocument},
      {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "",
       DocumentKind::WordML},
      {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "",
       DocumentKind::SpreadsheetML},
      {"application/vnd.openxmlformats-officedocument.presentationml.presentation", "",
       DocumentKind::PresentationML},
      {"application/octet-stream", "Report.DOCX", DocumentKind::WordML},
      {"application/octet-stream", "a.b.odp", DocumentKind::OpenDocument},
      {"application/zip", "sheet.xlsx", DocumentKind::SpreadsheetML},
      {"", "scan.pdf", DocumentKind::PDF},
      {"application/octet-stream", "docx", DocumentKind::None},
      {"image/png", "photo.pdf", DocumentKind::None},  // a declared type is believed
      {"application/msword", "old.doc", DocumentKind::None},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DocumentKindOf(c.mime, c.name), c.want) << c.mime << " " << c.name;
  }
}

std::string Base64(std::string_view data) {
  // GLib allocates the result, so it is copied into a string and released with g_free.
  gchar* b = g_base64_encode(reinterpret_cast<const guchar*>(data.data()), data.size());
  std::string out(b);
  g_free(b);
  return out;
}

// The delimiter "--b" has to match the boundary that DocumentsMail declares. Each part ends with a
// line break, so that the next delimiter starts a line of its own.
std::string Part(const std::string& mime, const std::string& name, const std::string& data) {
  return "--b\r\nContent-Type: " + mime + "; name=\"" + name +
         "\"\r\nContent-Disposition: attachment; filename=\"" + name +
         "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + Base64(data) + "\r\n";
}

// The byte bound for DocumentsMail: above every document in it but one.
constexpr int64_t kDocumentBound = 64 << 10;

// One message of documents: readable ones, a damaged one and one above the byte bound.
std::string DocumentsMail() {
  // notes.docx comes with a generic type, so only its name shows what it is. broken.xlsx is the
  // first 100 bytes of a workbook, without the directory at a ZIP file's end. huge.pdf is a 9-byte
  // header plus kDocumentBound bytes, so it is just 9 bytes over the bound.
  return "Message-ID: <docs@x>\r\nFrom: a@example.com\r\nTo: b@example.com\r\n"
         "Date: Fri, 18 Dec 2026 08:00:00 +0000\r\nSubject: documents\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\n"
         "see attached\r\n" +
         Part("application/vnd.oasis.opendocument.text", "report.odt", ODT()) +
         Part("application/octet-stream", "notes.docx", GoodDOCX()) +
         Part("application/pdf", "scan.pdf", PDF("echidna", "kowari")) +
         Part("application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "broken.xlsx",
              XLSX().substr(0, 100)) +
         Part("application/pdf", "huge.pdf", "%PDF-1.4\n" + std::string(kDocumentBound, 'x')) +
         "--b--\r\n";
}

// Works on the message's bytes alone, without a server or an index. Documents that can't be read
// add to FailedParts but don't keep the others out of the body.
TEST(MessageTextOf, ReadsDocumentAttachmentsAndCountsThoseItCannot) {
  TextLimits limits = IndexLimits();
  limits.MaxAttachmentBytes = kDocumentBound;
  statedb::MessageText t = MessageTextOf(base::AsBytes(DocumentsMail()), limits);
  EXPECT_EQ(t.FailedParts, 2);  // broken.xlsx, huge.pdf
  for (const char* word : {"wombat", "platypus", "echidna", "kowari"}) {
    EXPECT_NE(t.Body.find(word), std::string::npos) << word;
  }
  // All five names are expected, in the order of the parts: a document that gives no text can
  // still be found by its file name.
  EXPECT_EQ(t.Filenames, "report.odt\nnotes.docx\nscan.pdf\nbroken.xlsx\nhuge.pdf");
}

// Adds nothing to the fixture; it only gives these tests a suite name of their own.
class DocumentSearchTest : public apptest::ArchiveFixture {};

// Takes the message the whole way: put on the mail server, synced into the archive, its documents
// indexed, then searched. The message itself says only "see attached", so the words can come only
// from the attachments.
TEST_F(DocumentSearchTest, WordsOnlyInDocumentsAreFound) {
  auto u = NewMailUser();
  {
    // The message has to be in the mailbox before SyncAll runs. The block ends the login's scope
    // before the app connects to the same account.
    auto s = Login(u);
    ASSERT_NE(s, nullptr);
    VL_ASSERT_OK(Append(*s, "INBOX", DocumentsMail()));
  }
  VL_ASSERT_OK(app_->ConnectAccount(Ctx(), Address(u), "", u.password));
  VL_ASSERT_OK(app_->SyncAll(Ctx()));
  // Beyond whole words this covers the start of a word ("platyp"), letters folded to plain ones
  // ("lodz" for Łódź, "strasse" for Straße), the second page of a PDF ("kowari") and a search by
  // file name.
  for (const char* q : {"wombat", "platyp", "lodz", "strasse", "kowari", "filename:notes.docx"}) {
    auto r = db_->Search(Ctx(), q, 10, 0);
    ASSERT_TRUE(r.has_value()) << q << ": " << r.error().Text();
    ASSERT_EQ(r->Messages.size(), 1u) << q;
    EXPECT_EQ(r->Messages[0].Subject, "documents") << q;
  }
  // A field code, deleted text and a style's content: each is in the attached files but is not
  // document text, so a hit means that markup got into the index.
  for (const char* q : {"fieldcode", "deletedword", "stylename"}) {
    auto r = db_->Search(Ctx(), q, 10, 0);
    ASSERT_TRUE(r.has_value()) << q;
    EXPECT_TRUE(r->Messages.empty()) << q;
  }
  base::sqlite::Conn c = db_->Acquire();
  // Both are counted: the damaged workbook, and the large "PDF" (within the archive's byte
  // bound, but only a header).
  EXPECT_EQ(statedb::testutil::Dump(c, "SELECT state, failed_parts FROM message_text_docs"),
            "1|2\n");
}

}  // namespace
}  // namespace vellumark::app
