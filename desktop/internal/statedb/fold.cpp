#include "desktop/internal/statedb/fold.h"

#include <glib.h>

namespace vellumark::statedb {
namespace {

// Letters that do not decompose into a base letter and a mark, mapped to how people
// type them on a keyboard without them. Keys are after case folding.
struct Mapping {
  gunichar from;
  const char* to;
};
constexpr Mapping kTable[] = {
    {0x00DF, "ss"},  // ß
    {0x00E6, "ae"},  // æ
    {0x00F0, "d"},   // ð
    {0x00F8, "o"},   // ø
    {0x00FE, "th"},  // þ
    {0x0111, "d"},   // đ
    {0x0127, "h"},   // ħ
    {0x0131, "i"},   // ı
    {0x0138, "k"},   // ĸ
    {0x0142, "l"},   // ł
    {0x0153, "oe"},  // œ
    {0x0167, "t"},   // ŧ
    {0x0180, "b"},   // ƀ
    {0x0183, "b"},   // ƃ
    {0x01A5, "p"},   // ƥ
    {0x0192, "f"},   // ƒ
    {0x01B6, "z"},   // ƶ
    {0x0237, "j"},   // ȷ
    {0x2018, "'"},   // typographic quotes and dashes split words like the plain ones
    {0x2019, "'"},
};

// Letters whose decomposition would merge two letters of an alphabet.
constexpr gunichar kKeep[] = {
    0x0439,  // й
    0x0457,  // ї
    0x045E,  // ў
};

const char* Mapped(gunichar c) {
  for (const Mapping& m : kTable) {
    if (m.from == c) return m.to;
  }
  return nullptr;
}

bool Kept(gunichar c) {
  for (gunichar k : kKeep) {
    if (k == c) return true;
  }
  return false;
}

bool IsMark(gunichar c) {
  switch (g_unichar_type(c)) {
    case G_UNICODE_NON_SPACING_MARK:
    case G_UNICODE_SPACING_MARK:
    case G_UNICODE_ENCLOSING_MARK:
      return true;
    default:
      return false;
  }
}

void Append(std::string* out, gunichar c) {
  char buf[6];
  int n = g_unichar_to_utf8(c, buf);
  out->append(buf, static_cast<size_t>(n));
}

// Folds one case-folded character.
void FoldChar(std::string* out, gunichar c) {
  if (const char* to = Mapped(c)) {
    out->append(to);
    return;
  }
  if (Kept(c) || c < 0x80) {
    Append(out, c);
    return;
  }
  gunichar parts[G_UNICHAR_MAX_DECOMPOSITION_LENGTH];
  gsize n = g_unichar_fully_decompose(c, TRUE, parts, G_UNICHAR_MAX_DECOMPOSITION_LENGTH);
  for (gsize i = 0; i < n; ++i) {
    if (IsMark(parts[i])) continue;
    gunichar p = g_unichar_tolower(parts[i]);  // compatibility forms may be capitals
    if (const char* to = Mapped(p)) {
      out->append(to);
    } else {
      Append(out, p);
    }
  }
}

bool IsWordChar(gunichar c) {
  switch (g_unichar_type(c)) {
    case G_UNICODE_LOWERCASE_LETTER:
    case G_UNICODE_MODIFIER_LETTER:
    case G_UNICODE_OTHER_LETTER:
    case G_UNICODE_TITLECASE_LETTER:
    case G_UNICODE_UPPERCASE_LETTER:
    case G_UNICODE_DECIMAL_NUMBER:
    case G_UNICODE_LETTER_NUMBER:
    case G_UNICODE_OTHER_NUMBER:
    case G_UNICODE_PRIVATE_USE:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string Fold(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    // Most mail text is ASCII: no decomposition to look up.
    unsigned char b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out += (b >= 'A' && b <= 'Z') ? static_cast<char>(b - 'A' + 'a') : static_cast<char>(b);
      ++i;
      continue;
    }
    size_t start = i++;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80 &&
           i - start < 4) {
      ++i;
    }
    const gchar* p = text.data() + start;
    gunichar c = g_utf8_get_char_validated(p, static_cast<gssize>(i - start));
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
      out += ' ';
      i = start + 1;
      continue;
    }
    gchar* folded = g_utf8_casefold(p, static_cast<gssize>(i - start));
    for (const gchar* q = folded; *q != '\0'; q = g_utf8_next_char(q)) {
      FoldChar(&out, g_utf8_get_char(q));
    }
    g_free(folded);
  }
  return out;
}

std::vector<std::string_view> WordViews(std::string_view folded) {
  std::vector<std::string_view> out;
  const char* begin = folded.data();
  const char* end = begin + folded.size();
  const char* word = nullptr;  // start of the word being read
  const char* p = begin;
  auto close = [&](const char* at) {
    if (word != nullptr) out.emplace_back(word, static_cast<size_t>(at - word));
    word = nullptr;
  };
  while (p < end) {
    // Most mail text is ASCII: letters and digits are its word characters.
    unsigned char b = static_cast<unsigned char>(*p);
    if (b < 0x80) {
      bool in_word = (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z');
      if (in_word) {
        if (word == nullptr) word = p;
      } else {
        close(p);
      }
      ++p;
      continue;
    }
    gunichar c = g_utf8_get_char_validated(p, end - p);
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
      close(p);
      ++p;
      continue;
    }
    const char* next = g_utf8_next_char(p);
    if (IsWordChar(c)) {
      if (word == nullptr) word = p;
    } else {
      close(p);
    }
    p = next;
  }
  close(end);
  return out;
}

std::vector<std::string> Words(std::string_view folded) {
  std::vector<std::string> out;
  for (std::string_view w : WordViews(folded)) out.emplace_back(w);
  return out;
}

}  // namespace vellumark::statedb
