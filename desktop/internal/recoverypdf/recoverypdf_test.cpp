// The sheet read back from the produced PDF with poppler's command-line tools: words,
// their positions on the page, the texts of each language, the embedded fonts, and
// one rendering kept as a picture for people to look at.
#include "desktop/internal/recoverypdf/recoverypdf.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>

#include "base/testing.h"

namespace vellumark::recoverypdf {
namespace {

namespace fs = std::filesystem;
using base::testing::FailedWithText;

constexpr double kMmPerPt = 25.4 / 72;

const char* const kWords[] = {"abandon", "ability",  "able",   "about", "above",  "absent",
                              "absorb",  "abstract", "absurd", "abuse", "access", "accident"};

std::string phrase12() {
  std::string p;
  for (const char* w : kWords) p += std::string(p.empty() ? "" : " ") + w;
  return p;
}

// A private folder for one test's files.
class Scratch {
 public:
  Scratch() {
    std::string tmpl = (fs::temp_directory_path() / "recoverypdf-test-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path Write(const std::string& name, const std::string& bytes) const {
    fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  const fs::path& Dir() const { return dir_; }

 private:
  fs::path dir_;
};

// Standard output of a command; fails the test when it does not exit with 0.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) {
    ADD_FAILURE() << "cannot run " << cmd;
    return out;
  }
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  int rc = pclose(f);
  EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << cmd << " failed";
  return out;
}

// A word as pdftotext places it, in millimetres from the page's top-left corner.
struct Word {
  int page;
  double x0, y0, x1, y1;
  std::string text;
  double cx() const { return (x0 + x1) / 2; }
  double cy() const { return (y0 + y1) / 2; }
};

std::string unescape(std::string s) {
  for (auto [from, to] :
       {std::pair{"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}}) {
    for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += std::strlen(to)) {
      s.replace(at, std::strlen(from), to);
    }
  }
  return s;
}

std::vector<Word> words(const fs::path& pdf) {
  std::string html = run("pdftotext -bbox '" + pdf.string() + "' -");
  std::vector<Word> out;
  static const std::regex re(
      R"re(<page |<word xMin="([0-9.]+)" yMin="([0-9.]+)" xMax="([0-9.]+)" yMax="([0-9.]+)">([^<]*)</word>)re");
  int page = 0;
  for (std::sregex_iterator it(html.begin(), html.end(), re), end; it != end; ++it) {
    const std::smatch& m = *it;
    if (!m[1].matched) {
      ++page;
      continue;
    }
    out.push_back({page, std::stod(m[1]) * kMmPerPt, std::stod(m[2]) * kMmPerPt,
                   std::stod(m[3]) * kMmPerPt, std::stod(m[4]) * kMmPerPt, unescape(m[5])});
  }
  return out;
}

std::string squeeze(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != ' ' && c != '\n' && c != '\t' && c != '\f') out += c;
  }
  return out;
}

// All words of the sheet in reading order, without any white space.
std::string allText(const std::vector<Word>& ws) {
  std::string out;
  for (const Word& w : ws) out += w.text;
  return out;
}

const Word* find(const std::vector<Word>& ws, std::string_view text, size_t from = 0) {
  for (size_t i = from; i < ws.size(); ++i) {
    if (ws[i].text == text) return &ws[i];
  }
  return nullptr;
}

TEST(Monogram, FirstTwoLettersUpperCased) {
  const std::pair<const char*, const char*> cases[] = {
      {"Vellumark", "VE"},
      {"my App", "MY"},
      {"12345", "VM"},
      {"", "VM"},
      {"x", "X"},
      {"4 ever", "EV"},
      {"șTEFAN", "ȘT"},
      {"ölçü", "ÖL"},
      {"日本語", "日本"},
      {"- Ωmega", "ΩM"},
      {"\xff\xfe"
       "ab",
       "AB"},
      {"1-2-3 !", "VM"},
  };
  for (auto [product, want] : cases) EXPECT_EQ(monogram(product), want) << product;
}

TEST(CopyFor, LanguageFromTheLocale) {
  for (const char* en : {"en", "EN", "eN"}) {
    Copy c = copyFor(en, "My App", "my-brand");
    EXPECT_EQ(c.title, "Your recovery phrase") << en;
    EXPECT_EQ(c.footer, "my-brand — private email archiving");
    EXPECT_EQ(c.points[2],
              "You will need it if you forget your password or set up My App on a new device: "
              "choose \"Use recovery phrase\" and type the 12 words in order.");
  }
  for (const char* ro : {"ro", "RO", "", "de", "eng", " en", "en-US"}) {
    Copy c = copyFor(ro, "My App", "my-brand");
    EXPECT_EQ(c.title, "Fraza ta de recuperare") << ro;
    EXPECT_EQ(c.footer, "my-brand — arhivare privată de e-mail");
    EXPECT_EQ(c.points[2],
              "Vei avea nevoie de ele dacă îți uiți parola sau instalezi My App pe un dispozitiv "
              "nou: alege „Folosește fraza de recuperare” și scrie cele 12 cuvinte în ordine.");
  }
}

TEST(Generate, RefusesAPhraseWithoutWords) {
  for (const char* p : {"", " ", "\t\n \r", "\u00a0\u2003"}) {
    EXPECT_THAT(Generate(p, "en", "", ""), FailedWithText("recoverypdf: empty phrase")) << p;
  }
}

// The layout and texts of a 12-word sheet in both languages.
TEST(Generate, WordsTextsAndPositions) {
  Scratch scratch;
  for (const char* locale : {"en", "ro"}) {
    SCOPED_TRACE(locale);
    // Blanks of any kind between the words, as a pasted phrase may have.
    std::string phrase = "  " + phrase12() + "\n";
    phrase.replace(phrase.find(" ability"), 1, "\t \u2003");
    // Noon UTC: the same calendar day in every time zone the tests run in.
    const Owner owner{"zoë@example.com", 1798977600};  // 2027-01-03 12:00 UTC
    VL_ASSERT_OK_AND_ASSIGN(std::string pdf, Generate(phrase, locale, "", "", owner));
    ASSERT_EQ(pdf.rfind("%PDF-", 0), 0u);
    fs::path file = scratch.Write(std::string("sheet-") + locale + ".pdf", pdf);
    std::vector<Word> ws = words(file);
    ASSERT_FALSE(ws.empty());
    Copy copy = copyFor(locale, "Vellumark", "vellumark-archive");

    // One page; every text of the language, in order, diacritics included.
    EXPECT_THAT(run("pdfinfo '" + file.string() + "'"), ::testing::ContainsRegex("Pages: +1\n"));
    std::string owner_line = locale == std::string("en") ? "zoë@example.com·created3January2027"
                                                         : "zoë@example.com·creatăla3ianuarie2027";
    std::string expected = "Vellumark" + owner_line + squeeze(copy.title) + squeeze(copy.intro);
    // Row by row as pdftotext reads them: word r beside word r + 6.
    for (int r = 0; r < 6; ++r) {
      for (int i : {r, r + 6}) expected += std::to_string(i + 1) + "." + kWords[i];
    }
    expected += squeeze(copy.heading);
    for (int i = 0; i < 4; ++i) expected += std::to_string(i + 1) + "." + squeeze(copy.points[i]);
    expected += squeeze(copy.notice) + squeeze(copy.footer);
    EXPECT_EQ(allText(ws), expected);

    // Header: the product name and, under it, the archive the sheet belongs to (the
    // mark is a picture, not text).
    const Word* name = find(ws, "Vellumark");
    ASSERT_NE(name, nullptr);
    EXPECT_NEAR(name->x0, 34, 0.6);
    EXPECT_NEAR(name->cy(), 20, 1.2);
    const Word* address = find(ws, "zoë@example.com");
    ASSERT_NE(address, nullptr);
    EXPECT_NEAR(address->x0, 34, 0.4);
    EXPECT_NEAR(address->cy(), 25.5, 1.0);

    // Title in its 10-high cell at y 43, left margin.
    const Word* title = find(ws, locale == std::string("en") ? "Your" : "Fraza");
    ASSERT_NE(title, nullptr);
    EXPECT_NEAR(title->x0, 20, 0.6);
    EXPECT_NEAR(title->cy(), 48, 1.5);

    // The words numbered down the left column first (1-6), then the right (7-12), as
    // the screen shows them; rows 11 apart; the number at 3 and the word at 13 inside
    // the box.
    const Word* first = find(ws, kWords[0]);
    ASSERT_NE(first, nullptr);
    const double row0 = first->cy();
    for (int i = 0; i < 12; ++i) {
      SCOPED_TRACE(kWords[i]);
      const Word* num = find(ws, std::to_string(i + 1) + ".");
      const Word* w = find(ws, kWords[i]);
      ASSERT_NE(num, nullptr);
      ASSERT_NE(w, nullptr);
      double box = i < 6 ? 20 : 105;
      EXPECT_NEAR(num->x0, box + 3, 0.6);
      EXPECT_NEAR(w->x0, box + 13, 0.6);
      EXPECT_NEAR(w->cy(), row0 + 11 * (i % 6), 0.3);
      EXPECT_NEAR(num->cy(), w->cy(), 0.5);
    }
    // The first row starts 3 below the introduction's last line.
    const Word* intro_last = nullptr;
    for (const Word& w : ws) {
      if (w.text == "1.") break;
      intro_last = &w;
    }
    ASSERT_NE(intro_last, nullptr);
    EXPECT_GT(row0 - 4.5, intro_last->y1);
    EXPECT_LT(row0 - 4.5, intro_last->y1 + 6);

    // The heading 4 below the last row; the points across the full width.
    std::string heading_first = copy.heading.substr(0, copy.heading.find(' '));
    const Word* heading = find(ws, heading_first);
    ASSERT_NE(heading, nullptr);
    EXPECT_NEAR(heading->cy(), row0 + 5 * 11 + 4.5 + 2 + 4 + 3.5, 1.0);
    EXPECT_NEAR(heading->x0, 20, 0.6);
    for (const Word& w : ws) {
      EXPECT_GE(w.x0, 19.5) << w.text;
      EXPECT_LE(w.x1, 190.5) << w.text;
    }

    // The notice inside its panel, from x 24; the footer centred between the
    // margins at the bottom.
    const Word* notice = find(ws, "Important:");
    ASSERT_NE(notice, nullptr);
    EXPECT_NEAR(notice->x0, 24, 0.6);
    for (const Word* w = notice; w != &ws.back(); ++w) EXPECT_LE(w->x1, 24 + 162 + 0.5) << w->text;
    const Word& footer_last = ws.back();
    const Word* footer_first = find(ws, "vellumark-archive");
    ASSERT_NE(footer_first, nullptr);
    EXPECT_NEAR((footer_first->x0 + footer_last.x1) / 2, 105, 0.6);
    EXPECT_GT(footer_first->y0, notice->y1 + 6);

    // Both faces embedded (as subsets), nothing else.
    std::string fonts = run("pdffonts '" + file.string() + "'");
    EXPECT_THAT(fonts, ::testing::ContainsRegex(
                           "DejaVuSansCondensed +TrueType|DejaVuSansCondensed +CID TrueType"));
    EXPECT_THAT(fonts, ::testing::ContainsRegex("DejaVuSansCondensed-Bold"));
    EXPECT_THAT(fonts, ::testing::Not(::testing::ContainsRegex(" no +(yes|no) +(yes|no) ")));
  }
}

// Colours of a few spots of the rendered page, and the picture kept as an artefact.
TEST(Generate, RenderedPage) {
  VL_ASSERT_OK_AND_ASSIGN(std::string pdf, Generate(phrase12(), "ro", "", ""));
  fs::path dir = VL_ARTEFACT_DIR;
  fs::create_directories(dir);
  fs::path file = dir / "recovery-sheet-ro.pdf";
  std::ofstream(file, std::ios::binary) << pdf;
  run("pdftoppm -png -r 110 -singlefile '" + file.string() + "' '" +
      (dir / "recovery-sheet-ro").string() + "'");
  EXPECT_GT(fs::file_size(dir / "recovery-sheet-ro.png"), 10000u);
  std::cout << "recovery sheet picture: " << (dir / "recovery-sheet-ro.png").string() << "\n";

  // 10 pixels per millimetre (254 dpi): the pixel at (x, y) mm.
  std::string ppm = run("pdftoppm -r 254 -singlefile '" + file.string() + "'");
  int w = 0, h = 0, maxval = 0, used = 0;
  ASSERT_EQ(std::sscanf(ppm.c_str(), "P6 %d %d %d%n", &w, &h, &maxval, &used), 3);
  size_t start = static_cast<size_t>(used) + 1;
  ASSERT_EQ(ppm.size(), start + static_cast<size_t>(w) * h * 3);
  auto pixel = [&](double x, double y) {
    size_t at = start + (static_cast<size_t>(std::lround(y * 10)) * w + std::lround(x * 10)) * 3;
    return std::vector<int>{static_cast<uint8_t>(ppm[at]), static_cast<uint8_t>(ppm[at + 1]),
                            static_cast<uint8_t>(ppm[at + 2])};
  };
  for (int c : pixel(21.2, 21.5)) EXPECT_LT(c, 90);                 // the mark's dark field
  EXPECT_EQ(pixel(19.4, 21.5), (std::vector<int>{255, 255, 255}));  // left of it
  EXPECT_EQ(pixel(100, 32), (std::vector<int>{13, 148, 136}));      // the rule
  EXPECT_EQ(pixel(100, 33), (std::vector<int>{255, 255, 255}));
}

// A longer phrase goes on row after row and onto a second page; each page's block is
// numbered down its left column first.
TEST(Generate, LongPhraseBreaksThePage) {
  std::string phrase;
  for (int i = 0; i < 60; ++i) phrase += "w" + std::to_string(i + 1) + " ";
  VL_ASSERT_OK_AND_ASSIGN(std::string pdf, Generate(phrase, "EN", "my App", "brand-x"));
  Scratch scratch;
  fs::path file = scratch.Write("long.pdf", pdf);
  EXPECT_THAT(run("pdfinfo '" + file.string() + "'"), ::testing::ContainsRegex("Pages: +2\n"));
  std::vector<Word> ws = words(file);
  ASSERT_NE(find(ws, "Zero-knowledge"), nullptr) << "the tagline stands in for an unknown owner";
  std::vector<const Word*> placed;
  for (int i = 0; i < 60; ++i) {
    const Word* w = find(ws, "w" + std::to_string(i + 1));
    ASSERT_NE(w, nullptr) << i;
    EXPECT_TRUE(std::abs(w->x0 - 33) < 0.6 || std::abs(w->x0 - 118) < 0.6) << w->text;
    EXPECT_LE(w->y1, 297 - 18) << w->text;
    placed.push_back(w);
  }
  // Reading down each column of each page gives the words in order.
  for (size_t i = 1; i < placed.size(); ++i) {
    const Word* a = placed[i - 1];
    const Word* b = placed[i];
    SCOPED_TRACE(b->text);
    if (b->page != a->page) {
      EXPECT_EQ(b->page, a->page + 1);
      EXPECT_NEAR(b->cy(), 18 + 4.5, 0.5) << "first row of the next page";
    } else if (std::abs(b->x0 - a->x0) < 1) {
      EXPECT_NEAR(b->cy() - a->cy(), 11, 0.3);
    } else {
      EXPECT_LT(a->x0, b->x0) << "the right column follows the left";
      EXPECT_LT(b->cy(), a->cy());
    }
  }
  EXPECT_EQ(ws.back().page, 2);
  EXPECT_EQ(ws.back().text, "archiving");
}

// Where each word goes, and the line under the product's name.
TEST(Layout, ColumnsAndOwnerLine) {
  const struct {
    size_t i, n, row;
    int column;
  } cells[] = {{0, 12, 0, 0}, {5, 12, 5, 0}, {6, 12, 0, 1}, {11, 12, 5, 1},
               {0, 1, 0, 0},  {2, 3, 0, 1},  {1, 3, 1, 0}};
  for (const auto& c : cells) {
    EXPECT_EQ(wordCell(c.i, c.n), (std::pair<size_t, int>{c.row, c.column})) << c.i << "/" << c.n;
  }
  Copy en = copyFor("en", "Vellumark", "b");
  EXPECT_EQ(ownerLine("en", {}, en), "Zero-knowledge email archive");
  EXPECT_EQ(ownerLine("en", {"a@b.c", 0}, en), "a@b.c");
  EXPECT_EQ(ownerLine("ro", {"", 1798977600}, copyFor("ro", "V", "b")),
            "creată la 3 ianuarie 2027");
}

}  // namespace
}  // namespace vellumark::recoverypdf
