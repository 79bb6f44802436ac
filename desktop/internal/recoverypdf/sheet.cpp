// Lays the sheet out on A4 pages in millimetres from the top-left corner.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <cairo-pdf.h>
#include <cairo.h>
#include <pango/pangocairo.h>

#include "base/format.h"
#include "desktop/internal/recoverypdf/fonts.h"
#include "desktop/internal/recoverypdf/recoverypdf.h"

namespace vellumark::recoverypdf {

extern const std::string_view kMark;

namespace {

// One millimetre is 72 / 25.4 = 2.835 points. The same factor scales the drawing to millimetres
// and turns font sizes in points back into millimetres.
constexpr double kPtPerMm = 72.0 / 25.4;
constexpr double kPageW = 210, kPageH = 297;
constexpr double kLeft = 20, kTop = 18, kRight = 20, kBottom = 18;
constexpr double kWidth = kPageW - kLeft - kRight;  // 170

struct RGB {
  int r, g, b;
};
constexpr RGB kAccent{13, 148, 136};
constexpr RGB kInk{15, 23, 42};
constexpr RGB kMuted{100, 116, 139};
constexpr RGB kPanel{241, 245, 249};
constexpr RGB kBody{40, 50, 65};
constexpr RGB kBoxBorder{210, 216, 224};
constexpr RGB kWhite{255, 255, 255};

struct Font {
  bool bold;
  double pt;
};

enum class Align { Left, Center };

template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using SurfacePtr =
    std::unique_ptr<cairo_surface_t, Deleter<cairo_surface_t, cairo_surface_destroy>>;
using CairoPtr = std::unique_ptr<cairo_t, Deleter<cairo_t, cairo_destroy>>;
// Takes void* because the context and the layout are both GObjects: one deleter then serves either
// pointer type, as both convert to void*.
void unrefObject(void* p) { g_object_unref(p); }
using ContextPtr = std::unique_ptr<PangoContext, Deleter<void, unrefObject>>;
using LayoutPtr = std::unique_ptr<PangoLayout, Deleter<void, unrefObject>>;
using FontDescPtr = std::unique_ptr<PangoFontDescription,
                                    Deleter<PangoFontDescription, pango_font_description_free>>;

// Cairo's stream callback: closure is the std::string given when the surface was created. The
// explicit length lets NUL bytes inside the PDF through.
cairo_status_t appendTo(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

// The words of the phrase: runs of anything but white space.
std::vector<std::string> splitWords(std::string_view phrase) {
  std::vector<std::string> words;
  std::string cur;
  const char* p = phrase.data();
  const char* end = p + phrase.size();
  while (p < end) {
    // The result is -1 for an invalid sequence and -2 for one that is cut off. In both cases one
    // byte is kept as part of the word and reading goes on at the next, so malformed input still
    // moves the loop forward.
    gunichar c = g_utf8_get_char_validated(p, end - p);
    const char* next = (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2))
                           ? p + 1
                           : g_utf8_next_char(p);
    if (c != static_cast<gunichar>(-1) && c != static_cast<gunichar>(-2) && g_unichar_isspace(c)) {
      // A run of white space finds cur empty and adds no empty word. The clear() is needed because
      // a moved-from string has unspecified contents.
      if (!cur.empty()) words.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.append(p, next);
    }
    p = next;
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

// A document being drawn: the current page, the writing position and text helpers.
class Sheet {
 public:
  // Neither pointer is owned: both must outlive the sheet.
  Sheet(cairo_t* cr, PangoContext* pc) : cr_(cr), pc_(pc) {}

  cairo_t* cairo() { return cr_; }

  double y = kTop;

  void color(RGB c) { cairo_set_source_rgb(cr_, c.r / 255.0, c.g / 255.0, c.b / 255.0); }

  // Starts a new page when a block of height `h` at `at` would cross the bottom margin;
  // answers where the block goes.
  double room(double at, double h) {
    // The limit is 297 - 18 = 279 mm: a 9 mm row at 270 still fits, one at 271 goes to 18 on a new
    // page. y is not changed here, so the caller must use the answer. A block taller than the page
    // body still starts at the top.
    if (at + h <= kPageH - kBottom) return at;
    cairo_show_page(cr_);
    return kTop;
  }

  void roundedRect(double x, double top, double w, double h, double r) {
    // Drops the current point, which the first arc would otherwise be joined to by a line. The
    // arcs run clockwise from the top-right corner, and cairo_arc adds the straight edges between
    // them.
    cairo_new_sub_path(cr_);
    cairo_arc(cr_, x + w - r, top + r, r, -G_PI / 2, 0);
    cairo_arc(cr_, x + w - r, top + h - r, r, 0, G_PI / 2);
    cairo_arc(cr_, x + r, top + h - r, r, G_PI / 2, G_PI);
    cairo_arc(cr_, x + r, top + r, r, G_PI, 3 * G_PI / 2);
    cairo_close_path(cr_);
  }
  void fillRounded(double x, double top, double w, double h, double r, RGB fill) {
    roundedRect(x, top, w, h, r);
    color(fill);
    cairo_fill(cr_);
  }
  void fillStrokeRounded(double x, double top, double w, double h, double r, RGB fill, RGB line,
                         double width) {
    roundedRect(x, top, w, h, r);
    color(fill);
    // Keeps the path for the stroke below; cairo_fill would clear it.
    cairo_fill_preserve(cr_);
    color(line);
    cairo_set_line_width(cr_, width);
    cairo_stroke(cr_);
  }
  void line(double x1, double y1, double x2, double y2, RGB c, double width) {
    color(c);
    cairo_set_line_width(cr_, width);
    cairo_move_to(cr_, x1, y1);
    cairo_line_to(cr_, x2, y2);
    cairo_stroke(cr_);
  }

  LayoutPtr layout(std::string_view text, Font f) {
    LayoutPtr l(pango_layout_new(pc_));
    FontDescPtr d(pango_font_description_new());
    pango_font_description_set_family(d.get(), kFamily);
    pango_font_description_set_weight(d.get(), f.bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
    // The user unit is a millimetre, so the size is set as an absolute one: 11 pt / 2.835 = 3.88
    // mm, times PANGO_SCALE for Pango's integer units.
    pango_font_description_set_absolute_size(d.get(), f.pt / kPtPerMm * PANGO_SCALE);
    pango_layout_set_font_description(l.get(), d.get());
    pango_layout_set_text(l.get(), text.data(), static_cast<int>(text.size()));
    return l;
  }

  // One line of text in a cell: vertically centred, left-aligned at x or centred
  // across the cell's width.
  void cell(double x, double top, double w, double h, std::string_view text, Font f, RGB c,
            Align align = Align::Left) {
    LayoutPtr l = layout(text, f);
    PangoRectangle logical;
    // The logical extents cover the font's full line height, so neighbouring cells line up
    // whatever letters they hold. Text wider than w is neither clipped nor wrapped.
    pango_layout_get_extents(l.get(), nullptr, &logical);
    double tw = static_cast<double>(logical.width) / PANGO_SCALE;
    double th = static_cast<double>(logical.height) / PANGO_SCALE;
    double tx = align == Align::Center ? x + (w - tw) / 2 : x;
    color(c);
    cairo_move_to(cr_, tx, top + (h - th) / 2);
    pango_cairo_show_layout(cr_, l.get());
  }

  // `text` broken into lines of at most `w` (between words where possible).
  std::vector<std::string> lines(std::string_view text, Font f, double w) {
    LayoutPtr l = layout(text, f);
    pango_layout_set_width(l.get(), static_cast<int>(w * PANGO_SCALE));
    pango_layout_set_wrap(l.get(), PANGO_WRAP_WORD_CHAR);
    std::vector<std::string> out;
    const char* all = pango_layout_get_text(l.get());
    for (int i = 0, n = pango_layout_get_line_count(l.get()); i < n; ++i) {
      PangoLayoutLine* line = pango_layout_get_line_readonly(l.get(), i);
      // start_index and length count bytes of the layout's own text, not characters, so the slice
      // is right for multi-byte text too.
      std::string s(all + line->start_index, static_cast<size_t>(line->length));
      while (!s.empty() && (s.back() == ' ' || s.back() == '\n')) s.pop_back();
      out.push_back(std::move(s));
    }
    return out;
  }

  // Wrapped text across the full width from the writing position, one cell of
  // height `lh` per line; a line that does not fit on the page goes to the next.
  void paragraph(std::string_view text, Font f, RGB c, double lh) {
    for (const std::string& s : lines(text, f, kWidth)) {
      y = room(y, lh);
      cell(kLeft, y, kWidth, lh, s, f, c);
      y += lh;
    }
  }

 private:
  cairo_t* cr_;
  PangoContext* pc_;
};

// The product's mark, drawn into a square of side `side` at (x, top). False when the
// embedded picture cannot be read (the caller draws the monogram instead).
bool drawMark(cairo_t* cr, double x, double top, double side) {
  struct Reader {
    std::string_view data;
    size_t at = 0;
  } reader{kMark};
  auto read = [](void* closure, unsigned char* out, unsigned int length) -> cairo_status_t {
    auto* r = static_cast<Reader*>(closure);
    if (r->data.size() - r->at < length) return CAIRO_STATUS_READ_ERROR;
    std::memcpy(out, r->data.data() + r->at, length);
    r->at += length;
    return CAIRO_STATUS_SUCCESS;
  };
  SurfacePtr png(cairo_image_surface_create_from_png_stream(read, &reader));
  if (cairo_surface_status(png.get()) != CAIRO_STATUS_SUCCESS) return false;
  int w = cairo_image_surface_get_width(png.get());
  int h = cairo_image_surface_get_height(png.get());
  if (w <= 0 || h <= 0) return false;
  cairo_save(cr);
  cairo_translate(cr, x, top);
  cairo_scale(cr, side / w, side / h);
  cairo_set_source_surface(cr, png.get(), 0, 0);
  cairo_paint(cr);
  cairo_restore(cr);
  return true;
}

base::Status draw(Sheet& s, const std::vector<std::string>& words, const Copy& copy,
                  std::string_view product, const std::string& owner_line) {
  const Font bold11{true, 11}, bold17{true, 17}, regular9{false, 9}, bold20{true, 20},
      regular11{false, 11}, bold10{true, 10}, regular12{false, 12}, bold12{true, 12},
      regular10_5{false, 10.5}, regular10{false, 10};

  // Header: the product's mark (the monogram square if the picture cannot be read), the
  // product name and, under it, the archive the sheet belongs to.
  if (!drawMark(s.cairo(), 20, 16, 11)) {
    s.fillRounded(20, 16, 11, 11, 2.5, kAccent);
    s.cell(20, 16, 11, 11, monogram(product), bold11, kWhite, Align::Center);
  }
  s.cell(34, 17, kWidth - 14, 6, product, bold17, kInk);
  s.cell(34, 23, kWidth - 14, 5, owner_line, regular9, kMuted);
  s.line(20, 32, 190, 32, kAccent, 0.6);
  s.y = 43;

  // Title and introduction.
  s.cell(kLeft, s.y, kWidth, 10, copy.title, bold20, kInk);
  s.y += 10 + 1;
  s.paragraph(copy.intro, regular11, kMuted, 5.5);

  // The words in two columns, numbered down the left column first as on the screen.
  // A phrase too long for the page continues on the next one in a block of its own.
  s.y += 3;
  for (size_t i = 0; i < words.size();) {
    double avail = kPageH - kBottom - s.y;
    size_t rows_fit = avail >= 9 ? static_cast<size_t>((avail - 9) / 11) + 1 : 0;
    if (rows_fit == 0) {
      s.y = s.room(s.y, 9);  // a new page
      continue;
    }
    size_t chunk = std::min(words.size() - i, 2 * rows_fit);
    for (size_t k = 0; k < chunk; ++k) {
      auto [row, column] = wordCell(k, chunk);
      double x = column == 0 ? 20 : 105;
      double top = s.y + 11 * static_cast<double>(row);
      s.fillStrokeRounded(x, top, 85, 9, 1.5, kPanel, kBoxBorder, 0.2);
      s.cell(x + 3, top, 10, 9, std::to_string(i + k + 1) + ".", bold10, kAccent);
      s.cell(x + 13, top, 70, 9, words[i + k], regular12, kInk);
    }
    s.y += 11 * static_cast<double>((chunk + 1) / 2);
    i += chunk;
  }

  // Advice.
  s.y += 4;
  s.y = s.room(s.y, 7);
  s.cell(kLeft, s.y, kWidth, 7, copy.heading, bold12, kInk);
  s.y += 7;
  for (int i = 0; i < 4; ++i) {
    s.paragraph(std::to_string(i + 1) + ".  " + copy.points[i], regular10_5, kBody, 5.2);
    s.y += 1;
  }

  // The notice in its panel.
  std::vector<std::string> notice = s.lines(copy.notice, regular10, 162);
  double panel_h = static_cast<double>(notice.size()) * 5 + 8;
  double h = s.room(s.y + 2, panel_h);
  s.fillStrokeRounded(20, h, kWidth, panel_h, 2, kPanel, kAccent, 0.3);
  for (size_t i = 0; i < notice.size(); ++i) {
    s.cell(24, h + 4 + static_cast<double>(i) * 5, 162, 5, notice[i], regular10, kInk);
  }

  // Footer.
  s.y = s.room(h + panel_h + 6, 5);
  s.cell(kLeft, s.y, kWidth, 5, copy.footer, regular9, kMuted, Align::Center);
  s.y += 5;
  return base::Ok();
}

}  // namespace

base::Result<std::string> Generate(std::string_view phrase, std::string_view locale,
                                   std::string_view product, std::string_view brand,
                                   const Owner& owner) {
  std::vector<std::string> words = splitWords(phrase);
  if (words.empty()) return base::Fail(base::Error::New("recoverypdf: empty phrase"));
  if (product.empty()) product = kDefaultProduct;
  if (brand.empty()) brand = kDefaultBrand;
  Copy copy = copyFor(locale, product, brand);

  std::lock_guard lock(fontLock());
  PangoFontMap* map = VL_TRYF(fontMap(), "recoverypdf: render: %w");

  std::string out;
  SurfacePtr surface(
      cairo_pdf_surface_create_for_stream(appendTo, &out, kPageW * kPtPerMm, kPageH * kPtPerMm));
  cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_TITLE, copy.title.c_str());
  cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_CREATOR,
                                 std::string(product).c_str());
  CairoPtr cr(cairo_create(surface.get()));
  cairo_scale(cr.get(), kPtPerMm, kPtPerMm);

  // Glyph positions and metrics exactly as the font gives them: no hinting, no
  // rounding to whole units (which here are millimetres).
  ContextPtr pc(pango_font_map_create_context(map));
  cairo_font_options_t* fo = cairo_font_options_create();
  cairo_font_options_set_hint_metrics(fo, CAIRO_HINT_METRICS_OFF);
  cairo_font_options_set_hint_style(fo, CAIRO_HINT_STYLE_NONE);
  pango_cairo_context_set_font_options(pc.get(), fo);
  cairo_font_options_destroy(fo);
  pango_context_set_round_glyph_positions(pc.get(), FALSE);
  pango_cairo_update_context(cr.get(), pc.get());

  Sheet sheet(cr.get(), pc.get());
  VL_TRY(draw(sheet, words, copy, product, ownerLine(locale, owner, copy)));

  cairo_show_page(cr.get());
  cr.reset();
  cairo_surface_finish(surface.get());
  if (cairo_status_t st = cairo_surface_status(surface.get()); st != CAIRO_STATUS_SUCCESS) {
    return base::Fail(base::Errorf("recoverypdf: render: %s", cairo_status_to_string(st)));
  }
  return out;
}

}  // namespace vellumark::recoverypdf
