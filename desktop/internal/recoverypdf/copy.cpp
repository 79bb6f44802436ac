/*
 * Builds the texts of the recovery sheet in two languages, the line naming its archive, the place
 * of each word in the two-column block, and a short monogram of the product. copyFor and ownerLine
 * both pick the language through isEnglish, so one locale gives one language throughout. Call
 * copyFor first: ownerLine falls back on the tagline of the Copy it is given.
 */
#include <glib.h>
#include <time.h>

#include "desktop/internal/recoverypdf/recoverypdf.h"

namespace vellumark::recoverypdf {
namespace {

// Sets the same fields as romanian(), with the points in the same order. Change the two together:
// a field set in only one would be an empty string in the other language.
Copy english(std::string_view product, std::string_view brand) {
  Copy c;
  c.tagline = std::string("Zero-knowledge email archive");
  c.title = std::string("Your recovery phrase");
  c.intro = std::string(
      "This 12-word phrase is one of the ways to recover your encrypted archive. Anyone who has it "
      "can read your archive, so treat it like a key to your home.");
  c.heading = std::string("Keep this somewhere safe");
  c.points[0] = std::string(
      "Write these words down on paper (in order) or keep this sheet somewhere safe — a drawer, a "
      "safe, or with important documents.");
  c.points[1] = std::string(
      "Do NOT store it in your email, in a screenshot on your phone, or in a chat. Those can be "
      "read by others.");
  c.points[2] = std::string("You will need it if you forget your password or set up ") +
                std::string(product) +
                " on a new device: choose \"Use recovery phrase\" and type the 12 words in order.";
  c.points[3] = std::string("You can keep more than one copy in separate safe places.");
  c.notice = std::string(
      "Important: we cannot read your archive and we do not keep a copy of this phrase. If you "
      "lose your password AND this phrase AND all your signed-in devices, no one — not even us — "
      "can recover your archive. That is what keeps it private.");
  c.footer = std::string(brand) + " — private email archiving";
  return c;
}

Copy romanian(std::string_view product, std::string_view brand) {
  Copy c;
  c.tagline = std::string("Arhivă de e-mail cu criptare zero-knowledge");
  c.title = std::string("Fraza ta de recuperare");
  c.intro = std::string(
      "Aceste 12 cuvinte sunt una dintre modalitățile de a-ți recupera arhiva criptată. Oricine le "
      "are îți poate citi arhiva, așa că tratează-le ca pe o cheie de la casă.");
  c.heading = std::string("Păstrează această foaie într-un loc sigur");
  c.points[0] = std::string(
      "Scrie cuvintele pe hârtie (în ordine) sau păstrează această foaie într-un loc sigur — un "
      "sertar, un seif sau lângă actele importante.");
  c.points[1] = std::string(
      "NU le păstra în e-mail, într-o captură de ecran pe telefon sau într-o conversație. Acolo "
      "pot fi văzute de alții.");
  c.points[2] = std::string("Vei avea nevoie de ele dacă îți uiți parola sau instalezi ") +
                std::string(product) +
                " pe un dispozitiv nou: alege „Folosește fraza de recuperare” și scrie cele 12 "
                "cuvinte în ordine.";
  c.points[3] = std::string("Poți păstra mai multe copii, în locuri sigure diferite.");
  c.notice = std::string(
      "Important: noi nu îți putem citi arhiva și nu păstrăm o copie a acestei fraze. Dacă pierzi "
      "parola ȘI această frază ȘI toate dispozitivele conectate, nimeni — nici măcar noi — nu îți "
      "mai poate recupera arhiva. Tocmai asta îți păstrează datele private.");
  c.footer = std::string(brand) + " — arhivare privată de e-mail";
  return c;
}

bool isEnglish(std::string_view locale) {
  // The length test guards the indexing and turns away "eng" and "en-US". Setting bit 0x20
  // lower-cases an ASCII letter: 'E' is 0x45 and becomes 0x65, 'e'.
  return locale.size() == 2 && (locale[0] | 0x20) == 'e' && (locale[1] | 0x20) == 'n';
}

}  // namespace

Copy copyFor(std::string_view locale, std::string_view product, std::string_view brand) {
  return isEnglish(locale) ? english(product, brand) : romanian(product, brand);
}

std::string ownerLine(std::string_view locale, const Owner& owner, const Copy& copy) {
  static const char* const kMonthsEn[] = {"January",   "February", "March",    "April",
                                          "May",       "June",     "July",     "August",
                                          "September", "October",  "November", "December"};
  static const char* const kMonthsRo[] = {"ianuarie",   "februarie", "martie",    "aprilie",
                                          "mai",        "iunie",     "iulie",     "august",
                                          "septembrie", "octombrie", "noiembrie", "decembrie"};
  const bool en = isEnglish(locale);
  std::string date;
  if (owner.createdAt > 0) {
    time_t t = static_cast<time_t>(owner.createdAt);
    struct tm tm {};
    // localtime_r fills the local struct, not a buffer shared between threads. It returns null for
    // a time whose year does not fit; the date then stays empty, as for an unknown one.
    if (localtime_r(&t, &tm) != nullptr) {
      // tm_mon runs from 0 to 11 and indexes the tables directly; tm_year counts from 1900, so 127
      // prints as 2027.
      date = std::to_string(tm.tm_mday) + " " + (en ? kMonthsEn : kMonthsRo)[tm.tm_mon] + " " +
             std::to_string(tm.tm_year + 1900);
    }
  }
  std::string out = owner.email;
  if (!date.empty()) {
    // The separator appears only between two parts; a date without an address stands alone.
    if (!out.empty()) out += " · ";
    out += (en ? "created " : "creată la ") + date;
  }
  return out.empty() ? copy.tagline : out;
}

std::pair<size_t, int> wordCell(size_t i, size_t n) {
  // Rounding up gives the left column the odd word. For n = 3 there are 2 rows: words 0 and 1 go
  // left, and word 2 becomes {0, 1}.
  size_t rows = (n + 1) / 2;
  return i < rows ? std::pair{i, 0} : std::pair{i - rows, 1};
}

std::string monogram(std::string_view product) {
  std::string out;
  int letters = 0;
  const char* p = product.data();
  const char* end = p + product.size();
  while (p < end && letters < 2) {
    // Validated before g_utf8_next_char, which trusts the lead byte for its step and could jump
    // past `end` on a cut-off character. -1 means invalid bytes and -2 an incomplete character;
    // both skip one byte, so "\xff\xfe" followed by "ab" still gives "AB".
    gunichar c = g_utf8_get_char_validated(p, end - p);
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
      ++p;  // a byte that starts no character
      continue;
    }
    p = g_utf8_next_char(p);
    // `p` has already moved on, so digits, blanks and punctuation are passed over: "4 ever" gives
    // "EV".
    if (!g_unichar_isalpha(c)) continue;
    char buf[6];
    // g_unichar_to_utf8 writes at most 6 bytes and no terminating NUL, so append needs the
    // returned length. The call fills `buf` while the arguments are evaluated, before append reads
    // it.
    out.append(buf, g_unichar_to_utf8(g_unichar_toupper(c), buf));
    ++letters;
  }
  // A single letter is enough to avoid the fallback: "x" gives "X".
  return letters == 0 ? "VM" : out;
}

}  // namespace vellumark::recoverypdf
