/*
 * Turns search text into a structured query, and the terms of that query into full-text match
 * expressions. ParseSearch walks the text once and cuts it into quoted phrases, operators with a
 * value and plain words; ApplyOperator sets the filters, and AddText folds text into words and
 * appends terms. What does not form a usable operator falls back to words, so only a malformed
 * date or size makes parsing fail. MatchExpression takes one term at a time and writes it for one
 * of two index tables, and it needs terms with at least one word, which AddText ensures.
 */
#include "desktop/internal/statedb/query.h"

#include <cctype>

#include "base/format.h"
#include "desktop/internal/statedb/fold.h"

namespace vellumark::statedb {
namespace {

bool Space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Meant for operator names and size units, while searched text goes through Fold. The cast is
// needed because tolower is undefined for negative char values, which UTF-8 bytes can be.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Trim(std::string_view s) {
  while (!s.empty() && Space(s.front())) s.remove_prefix(1);
  while (!s.empty() && Space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // January and February count as the last months of the year before, so a leap day ends its year
  // and needs no special case. 2024-05-31 gives era 5, yoe 24, doy 91 and doe 8857, and 5 * 146097
  // + 8857 - 719468 = 19874.
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Leaves *i behind the digits it took; digits beyond max_digits stay there for the caller to
// reject. False means that there was no digit at all.
bool ReadNumber(std::string_view s, size_t* i, size_t max_digits, int64_t* out) {
  size_t start = *i;
  int64_t n = 0;
  while (*i < s.size() && std::isdigit(static_cast<unsigned char>(s[*i])) &&
         *i - start < max_digits) {
    n = n * 10 + (s[*i] - '0');
    ++*i;
  }
  *out = n;
  return *i > start;
}

// Midnight (UTC) at the start of a date written YYYY-MM-DD, YYYY-MM or YYYY ("/" and
// "." also separate).
std::optional<int64_t> ParseDate(std::string_view s) {
  size_t i = 0;
  int64_t y = 0, m = 1, d = 1;
  // The year needs exactly four digits, so "24" is no date. Month and day may have a single digit,
  // but a separator must be followed by a number: "2024-" fails.
  if (!ReadNumber(s, &i, 4, &y) || i != 4) return std::nullopt;
  auto sep = [&] {
    if (i < s.size() && (s[i] == '-' || s[i] == '/' || s[i] == '.')) {
      ++i;
      return true;
    }
    return false;
  };
  if (sep()) {
    if (!ReadNumber(s, &i, 2, &m) || m < 1 || m > 12) return std::nullopt;
    if (sep()) {
      if (!ReadNumber(s, &i, 2, &d) || d < 1 || d > 31) return std::nullopt;
    }
  }
  // Text left over makes the whole value invalid. The lower bound on the year keeps the result
  // from being negative.
  if (i != s.size() || y < 1970) return std::nullopt;
  return DaysFromCivil(y, m, d) * 86400;
}

// A size in bytes: digits, optionally with a fraction, and a unit k, M or G (with or
// without a trailing "b"), 1024-based.
std::optional<int64_t> ParseSize(std::string_view s) {
  // "1.5k" reads 1, adds 5 * 0.1 and multiplies by 1024, which gives 1536. A digit has to come
  // first, so ".5k" is no size.
  std::string l = Lower(s);
  size_t i = 0;
  int64_t whole = 0;
  if (!ReadNumber(l, &i, 12, &whole)) return std::nullopt;
  double v = static_cast<double>(whole);
  if (i < l.size() && l[i] == '.') {
    ++i;
    double scale = 0.1;
    while (i < l.size() && std::isdigit(static_cast<unsigned char>(l[i]))) {
      v += (l[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
  }
  std::string_view unit = std::string_view(l).substr(i);
  double mult = 1;
  if (unit.empty() || unit == "b") {
  } else if (unit == "k" || unit == "kb") {
    mult = 1024;
  } else if (unit == "m" || unit == "mb") {
    mult = 1024.0 * 1024;
  } else if (unit == "g" || unit == "gb") {
    mult = 1024.0 * 1024 * 1024;
  } else {
    return std::nullopt;
  }
  return static_cast<int64_t>(v * mult);
}

std::optional<Field> TextField(std::string_view op) {
  if (op == "from") return Field::From;
  if (op == "to") return Field::To;
  if (op == "cc") return Field::Cc;
  if (op == "subject") return Field::Subject;
  if (op == "filename") return Field::Filename;
  return std::nullopt;
}

// Decides whether a name before a colon reaches ApplyOperator at all, so a new operator has to be
// added in both places.
bool IsOperator(std::string_view op) {
  return TextField(op) || op == "has" || op == "folder" || op == "account" || op == "before" ||
         op == "after" || op == "larger" || op == "smaller";
}

// prefix concerns the last word only: "ana pop" then stands for ana followed by a word that starts
// with pop.
void AddText(SearchQuery* q, Field field, std::string_view text, bool prefix, bool negated) {
  TextTerm t;
  t.field = field;
  t.words = Words(Fold(text));
  if (t.words.empty()) return;  // only punctuation: nothing to look for
  // A one-letter start would match most of the archive ("C++" is the word "c").
  t.prefix = prefix && t.words.back().size() > 1;
  t.negated = negated;
  q->terms.push_back(std::move(t));
}

base::Error Bad(std::string_view op, std::string_view wants) {
  return base::Errorf("%w: %s: wants %s", base::Error::From(ErrBadQuery), op, wants);
}

// Applies an operator; false when its value makes it an ordinary word after all.
base::Result<bool> ApplyOperator(SearchQuery* q, std::string_view op, std::string_view value,
                                 bool quoted, bool neg) {
  if (auto field = TextField(op)) {
    // An unquoted value may be the start of a word, a quoted one is taken as complete: from:pop
    // can find Popescu, from:"pop" cannot.
    AddText(q, *field, value, !quoted, neg);
    return true;
  }
  if (op == "has") {
    std::string v = Fold(value);
    if (v != "attachment" && v != "attachments") return false;
    q->has_attachment = !neg;
    return true;
  }
  if (op == "folder" || op == "account") {
    // Folders and accounts collect in lists, whereas a repeated date or size operator overwrites
    // the earlier value.
    std::string v = Trim(Fold(value));
    if (v.empty()) return false;
    auto& list = op == "folder" ? (neg ? q->not_folders : q->folders)
                                : (neg ? q->not_accounts : q->accounts);
    list.push_back(std::move(v));
    return true;
  }
  if (op == "before" || op == "after") {
    auto t = ParseDate(Trim(value));
    if (!t) return base::Fail(Bad(op, "a date such as 2024-05-31"));
    // Not before a date is on or after it, and the other way round.
    bool before = (op == "before") != neg;
    (before ? q->before : q->after) = *t;
    return true;
  }
  if (op == "larger" || op == "smaller") {
    auto n = ParseSize(Trim(value));
    if (!n) return base::Fail(Bad(op, "a size such as 500k or 2M"));
    // Negation swaps the bound: -larger:2M stores 2097152 in smaller.
    bool larger = (op == "larger") != neg;
    (larger ? q->larger : q->smaller) = *n;
    return true;
  }
  return false;
}

}  // namespace

// Also true after parsing text that is only punctuation, since no term is stored for it. A single
// negated term is enough to make the query non-empty.
bool SearchQuery::Empty() const {
  return terms.empty() && !has_attachment && folders.empty() && accounts.empty() &&
         not_folders.empty() && not_accounts.empty() && !before && !after && !larger && !smaller;
}

base::Result<SearchQuery> ParseSearch(std::string_view s) {
  SearchQuery q;
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    while (i < n && Space(s[i])) ++i;
    if (i >= n) break;
    bool neg = false;
    // A minus negates only at the start of a token and with something right behind it. Inside
    // "e-mail", or standing alone, it is ordinary text.
    if (s[i] == '-' && i + 1 < n && !Space(s[i + 1])) {
      neg = true;
      ++i;
    }
    if (s[i] == '"') {
      // A phrase runs to the closing quote, or to the end when there is none.
      size_t close = s.find('"', i + 1);
      size_t end = close == std::string_view::npos ? n : close;
      // Without its closing quote the phrase is still being typed.
      AddText(&q, Field::Any, s.substr(i + 1, end - i - 1), close == std::string_view::npos, neg);
      i = close == std::string_view::npos ? n : close + 1;
      continue;
    }
    size_t name_end = i;
    while (name_end < n && std::isalpha(static_cast<unsigned char>(s[name_end]))) ++name_end;
    // Lowering makes "From:" and "from:" the same operator. A name that is no operator, as in
    // "http:", leaves the whole token to the plain word path at the end of the loop.
    std::string op = Lower(s.substr(i, name_end - i));
    if (name_end < n && s[name_end] == ':' && IsOperator(op)) {
      size_t v = name_end + 1;
      std::string_view value;
      bool quoted = false;
      // When nothing follows the colon, next stays here, so the fallback takes just "from:" as
      // text and the scan goes on behind it.
      size_t next = v;
      if (v < n && s[v] == '"') {
        size_t close = s.find('"', v + 1);
        size_t end = close == std::string_view::npos ? n : close;
        value = s.substr(v + 1, end - v - 1);
        quoted = true;
        next = close == std::string_view::npos ? n : close + 1;
      } else {
        while (next < n && !Space(s[next])) ++next;
        value = s.substr(v, next - v);
      }
      // A malformed date or size leaves ParseSearch through VL_TRY; a false result goes on to the
      // fallback.
      if (!value.empty() && VL_TRY(ApplyOperator(&q, op, value, quoted, neg))) {
        i = next;
        continue;
      }
      // "has:" with another value, or an operator with nothing after it: a word.
      AddText(&q, Field::Any, s.substr(i, next - i), !quoted, neg);
      i = next;
      continue;
    }
    size_t end = i;
    while (end < n && !Space(s[end])) ++end;
    AddText(&q, Field::Any, s.substr(i, end - i), true, neg);
    i = end;
  }
  return q;
}

// An empty result means that the term cannot match in this table: its field belongs to the other
// table, or its last word has no completions. term.negated is not expressed here, so the caller
// has to handle it.
std::string MatchExpression(const TextTerm& term, bool text_table,
                            const std::vector<std::string>* completions) {
  std::string column;
  switch (term.field) {
    case Field::Any:
      break;
    case Field::From:
      if (text_table) return "";
      column = "sender";
      break;
    case Field::Subject:
      if (text_table) return "";
      column = "subject";
      break;
    case Field::To:
      if (!text_table) return "";
      column = "to_addr";
      break;
    case Field::Cc:
      if (!text_table) return "";
      column = "cc_addr";
      break;
    case Field::Filename:
      if (!text_table) return "";
      column = "filenames";
      break;
  }
  // Words hold only letters and digits, so quoting them needs no escapes.
  std::string out;
  if (!column.empty()) out = column + " : ";
  auto phrase = [&](std::string_view last) {
    out += '"';
    for (size_t i = 0; i + 1 < term.words.size(); ++i) out += term.words[i] + ' ';
    out += last;
    out += '"';
  };
  if (term.prefix && completions != nullptr) {
    // Completions are full words that replace the last one. For a To term with the words ana and
    // pop, the completions popa and popescu give to_addr : ("ana popa" OR "ana popescu"). An empty
    // list would leave empty parentheses, which is no valid expression.
    if (completions->empty()) return "";
    out += '(';
    for (size_t i = 0; i < completions->size(); ++i) {
      if (i > 0) out += " OR ";
      phrase((*completions)[i]);
    }
    out += ')';
    return out;
  }
  phrase(term.words.back());
  // The star has to stand outside the quotes; inside, it would be part of the quoted text and mark
  // no prefix.
  if (term.prefix) out += " *";
  return out;
}

}  // namespace vellumark::statedb
