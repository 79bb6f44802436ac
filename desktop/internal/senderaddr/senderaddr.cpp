/*
 * Turns the text of a sender field into an address, in two independent ways. Parse is for
 * matching: it runs the grammar reader through ParseMailbox, falls back to a loose check when the
 * grammar refuses, and returns the lower-cased address with its domain. Display is for showing: it
 * splits name from address by looking for brackets and quotes, without the grammar, and keeps the
 * letter case. Text that yields no address gives empty strings from Parse, but a name from
 * Display.
 */
#include "desktop/internal/senderaddr/senderaddr.h"

#include <glib.h>

#include "base/format.h"

namespace vellumark::senderaddr {
namespace {

bool IsWSP(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A period is not accepted here, so DotAtom and Phrase each handle it by their own rule.
bool IsAtext(char ch) {
  auto c = static_cast<unsigned char>(ch);
  if (c >= 0x80) return true;  // UTF-8 in atoms (RFC 6532)
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '/':
    case '=':
    case '?':
    case '^':
    case '_':
    case '`':
    case '{':
    case '|':
    case '}':
    case '~':
      return true;
    default:
      return false;
  }
}

// A recursive-descent reader of the RFC 5322 mailbox grammar (without the obsolete
// forms, except periods in display names, which real mail uses).
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  bool Mailbox(std::string* address) {
    size_t start = i_;
    if (AddrSpec(address) && AtEnd()) return true;
    i_ = start;
    address->clear();
    // name-addr: optional display name, then the angle-addr.
    if (!SkipCFWS()) return false;
    if (!Peek('<')) {
      if (!Phrase()) return false;
    }
    if (!SkipCFWS() || !Eat('<')) return false;
    if (!AddrSpec(address)) return false;
    if (!Eat('>')) return false;
    return SkipCFWS() && AtEnd();
  }

 private:
  bool AtEnd() const { return i_ == s_.size(); }
  bool Peek(char c) const { return i_ < s_.size() && s_[i_] == c; }
  bool Eat(char c) {
    if (!Peek(c)) return false;
    ++i_;
    return true;
  }

  // Skips folding white space and (nested) comments; false on an unterminated comment.
  bool SkipCFWS() {
    for (;;) {
      while (i_ < s_.size() && IsWSP(s_[i_])) ++i_;
      if (!Peek('(')) return true;
      // Counts open parentheses: "(a(b)c)" goes 1, 2, 1, 0 and stops there. The outer loop then
      // takes further white space or another comment. A backslash hides the next character from
      // the count.
      int depth = 0;
      while (i_ < s_.size()) {
        char c = s_[i_++];
        if (c == '\\') {
          if (i_ >= s_.size()) return false;
          ++i_;
        } else if (c == '(') {
          ++depth;
        } else if (c == ')') {
          if (--depth == 0) break;
        }
      }
      if (depth != 0) return false;
    }
  }

  bool AtextRun(std::string* out) {
    size_t start = i_;
    while (i_ < s_.size() && IsAtext(s_[i_])) ++i_;
    if (out != nullptr) out->append(s_.substr(start, i_ - start));
    return i_ > start;
  }

  // Each period must be followed directly by at least one atom character, so "a..b" and "a." fail.
  bool DotAtom(std::string* out) {
    if (!SkipCFWS() || !AtextRun(out)) return false;
    while (Peek('.')) {
      ++i_;
      if (out != nullptr) out->push_back('.');
      if (!AtextRun(out)) return false;
    }
    return SkipCFWS();
  }

  // Appends the content without its quotes and with escapes resolved. An escaped character skips
  // the control character check.
  bool QuotedString(std::string* out) {
    if (!SkipCFWS() || !Eat('"')) return false;
    for (;;) {
      if (i_ >= s_.size()) return false;
      char c = s_[i_++];
      if (c == '"') break;
      if (c == '\\') {
        if (i_ >= s_.size()) return false;
        c = s_[i_++];
      } else if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && !IsWSP(c)) {
        return false;
      }
      if (out != nullptr) out->push_back(c);
    }
    return SkipCFWS();
  }

  bool Word() {
    if (!SkipCFWS()) return false;
    if (Peek('"')) return QuotedString(nullptr);
    return AtextRun(nullptr) && SkipCFWS();
  }

  // A display name: one word, then words or periods.
  bool Phrase() {
    if (!Word()) return false;
    for (;;) {
      if (!SkipCFWS()) return false;
      // Lets "J. Smith" through unquoted. Any character that cannot continue the name ends the
      // loop with success, and Mailbox then insists on '<'.
      if (Peek('.')) {
        ++i_;
        continue;
      }
      if (i_ < s_.size() && (s_[i_] == '"' || IsAtext(s_[i_]))) {
        if (!Word()) return false;
        continue;
      }
      return true;
    }
  }

  // Appends as it reads, so `out` may hold part of an address after a failure.
  bool AddrSpec(std::string* out) {
    if (!SkipCFWS()) return false;
    if (Peek('"')) {
      std::string local;
      if (!QuotedString(&local) || local.empty()) return false;
      out->append(local);
    } else if (!DotAtom(out)) {
      return false;
    }
    if (!Eat('@')) return false;
    out->push_back('@');
    if (!SkipCFWS()) return false;
    if (Peek('[')) {
      // `start` is taken before the bracket is passed, so the literal is stored with both
      // brackets.
      size_t start = i_++;
      while (i_ < s_.size() && s_[i_] != ']') {
        char c = s_[i_];
        if (c == '[' || c == '\\' || static_cast<unsigned char>(c) < 0x21) return false;
        ++i_;
      }
      if (!Eat(']')) return false;
      out->append(s_.substr(start, i_ - start));
      return SkipCFWS();
    }
    return DotAtom(out);
  }

  std::string_view s_;
  // Next unread byte. A method that fails leaves it where it stopped; only Mailbox rewinds.
  size_t i_ = 0;
};

// Text that is not valid UTF-8 has only its ASCII letters lowered and its other bytes kept.
std::string Lower(std::string_view s) {
  bool ascii = true;
  for (char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (!ascii && g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr)) {
    gchar* low = g_utf8_strdown(s.data(), static_cast<gssize>(s.size()));
    std::string out(low);
    g_free(low);
    return out;
  }
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

bool ParseMailbox(std::string_view text, std::string* address) {
  address->clear();
  Parser p(text);
  if (p.Mailbox(address)) return true;
  address->clear();
  return false;
}

std::pair<std::string, std::string> Parse(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.empty()) return {};
  std::string addr;
  if (!ParseMailbox(text, &addr)) {
    size_t ats = 0;
    bool forbidden = false;
    for (char c : text) {
      if (c == '@') ++ats;
      if (c == ' ' || c == '<' || c == '>' || c == '"') forbidden = true;
    }
    addr = (ats == 1 && !forbidden) ? std::string(text) : std::string();
  }
  std::string low = Lower(base::TrimSpace(addr));
  size_t at = low.rfind('@');
  if (at == std::string::npos || at == 0 || at + 1 == low.size()) return {};
  std::string domain = low.substr(at + 1);
  return {std::move(low), std::move(domain)};
}

namespace {

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() &&
         (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// A display name without its surrounding quotes and their escapes.
std::string Unquote(std::string_view s) {
  s = TrimSpace(s);
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') {
    std::string out;
    for (size_t i = 1; i + 1 < s.size(); ++i) {
      // A backslash just before the closing quote is kept as text, so the step never lands on that
      // quote.
      if (s[i] == '\\' && i + 2 < s.size()) ++i;
      out += s[i];
    }
    return std::string(TrimSpace(out));
  }
  if (s.size() >= 2 && s.front() == '\'' && s.back() == '\'') {
    return std::string(TrimSpace(s.substr(1, s.size() - 2)));
  }
  return std::string(s);
}

}  // namespace

Shown Display(std::string_view text) {
  text = TrimSpace(text);
  Shown out;
  size_t open = text.rfind('<');
  size_t close = open == std::string_view::npos ? std::string_view::npos : text.find('>', open);
  if (open != std::string_view::npos && close != std::string_view::npos) {
    out.Address = std::string(TrimSpace(text.substr(open + 1, close - open - 1)));
    out.Name = Unquote(text.substr(0, open));
    if (out.Name.empty()) out.Name = Unquote(text.substr(close + 1));
    if (out.Address.find('@') == std::string::npos) {
      // "Name <not an address>": nothing to show beside the name.
      if (out.Name.empty()) out.Name = out.Address;
      out.Address.clear();
    }
    return out;
  }
  // "addr (Name)", or a bare address.
  size_t paren = text.find('(');
  std::string_view addr = text, comment;
  if (paren != std::string_view::npos && text.back() == ')') {
    addr = TrimSpace(text.substr(0, paren));
    comment = text.substr(paren + 1, text.size() - paren - 2);
  }
  // With a space left in it, the text is shown whole as a name, even if it contains an '@'.
  if (addr.find('@') != std::string_view::npos && addr.find(' ') == std::string_view::npos) {
    out.Address = std::string(addr);
    out.Name = Unquote(comment);
    return out;
  }
  out.Name = Unquote(text);
  return out;
}

}  // namespace vellumark::senderaddr
