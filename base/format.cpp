/*
 * Renders printf-style messages and holds small text helpers for quoting, trimming, comparing and
 * HTML escaping. VFormat and VErrorf share Render, which walks the format once and takes one
 * argument per verb; VErrorf also collects the first error given to %w and wraps it as the cause.
 * Arguments hold views and pointers to the caller's values, so those must outlive the call. Verbs
 * never fail: a mismatched type falls back to the value's own text.
 */
#include "base/format.h"

#include <cstdio>
#include <vector>

#include "base/utf8.h"

namespace vellumark::base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Non-ASCII code points that are not shown as they are: separators other than the
// ASCII space, format characters and private use.
bool IsPrintable(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  // The range covers the C1 controls and the no-break space at 0xA0.
  if (r >= 0x80 && r <= 0xA0) return false;
  switch (r) {
    case 0xAD:
    case 0x61C:
    case 0x6DD:
    case 0x70F:
    case 0x1680:
    case 0x180E:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
      return false;
    default:
      break;
  }
  if (r >= 0x600 && r <= 0x605) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x202A && r <= 0x202E) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if (r == 0xFFFE || r == 0xFFFF) return false;
  return true;
}

void AppendHexByte(std::string& out, unsigned char c) {
  out += "\\x";
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

void AppendInt(std::string& out, int64_t v) { out += std::to_string(v); }

// Gives the plain text of any argument, and serves as the fallback for verbs that do not fit the
// argument's type.
std::string ArgText(const FormatArg& a) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string_view>) {
          return std::string(v);
        } else if constexpr (std::is_same_v<V, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<V, double>) {
          char buf[64];
          // Six significant digits at most, so 1234567.0 prints as 1.23457e+06.
          std::snprintf(buf, sizeof buf, "%g", v);
          return buf;
        } else if constexpr (std::is_same_v<V, const Error*>) {
          return v->Text();
        } else {
          // Integers of both signs end up here, and so does a char: 'a' prints as 97. To print a
          // character, pass a one-character string_view, as HexDecode does.
          return std::to_string(v);
        }
      },
      a.value());
}

std::string Render(std::string_view fmt, std::initializer_list<FormatArg> args,
                   const Error** cause) {
  std::string out;
  out.reserve(fmt.size() + 32);
  const FormatArg* next = args.begin();
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    // A lone percent sign at the very end is kept as text, so "100%" prints unchanged.
    if (c != '%' || i + 1 == fmt.size()) {
      out += c;
      continue;
    }
    // The verb is exactly one character; flags and widths are not parsed. "%02x" with 7 takes '0'
    // as the verb, prints 7 and then the literal "2x", giving "72x".
    char verb = fmt[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next == args.end()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FormatArg& a = *next++;
    switch (verb) {
      case 'q':
        out += Quote(ArgText(a));
        break;
      case 'd':
        if (const auto* i64 = std::get_if<int64_t>(&a.value())) {
          AppendInt(out, *i64);
        } else {
          out += ArgText(a);
        }
        break;
      case 'x':
        if (const auto* sv = std::get_if<std::string_view>(&a.value())) {
          for (unsigned char b : *sv) {
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
          }
        } else if (const auto* u = std::get_if<uint64_t>(&a.value())) {
          char buf[32];
          std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(*u));
          out += buf;
        } else if (const auto* s = std::get_if<int64_t>(&a.value())) {
          char buf[32];
          // Negating in unsigned arithmetic avoids overflow for the smallest int64_t. For -255 the
          // magnitude is 255 and the output "-ff".
          uint64_t mag = *s < 0 ? 0 - static_cast<uint64_t>(*s) : static_cast<uint64_t>(*s);
          std::snprintf(buf, sizeof buf, "%s%llx", *s < 0 ? "-" : "",
                        static_cast<unsigned long long>(mag));
          out += buf;
        } else {
          out += ArgText(a);
        }
        break;
      case 'w':
        if (const auto* e = std::get_if<const Error*>(&a.value())) {
          // Only the first error is kept; a second %w just adds its text. An error passed to %s or
          // %v is printed too but never becomes the cause, so Is and As would not find it.
          if (cause != nullptr && *cause == nullptr) *cause = *e;
        }
        out += ArgText(a);
        break;
      default:  // %s, %v and anything else print the value's own text.
        out += ArgText(a);
        break;
    }
  }
  return out;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(kSpace);
  // Text made only of white space, or empty, has no first character to keep. Otherwise the result
  // is a view into the caller's text and lives no longer than that.
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

bool EqualFold(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  // Folding ASCII letters never changes the byte count, so different lengths cannot match.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    size_t n = DecodeRune(s, i, &r);
    // A length of 0 is taken as a byte that cannot be decoded. It is written as \xNN and skipped
    // alone, so the loop still advances and decoding resumes at the next byte.
    if (n == 0) {
      AppendHexByte(out, static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    // Tested before IsPrintable, which counts both characters as printable and would let them
    // through without a backslash.
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrintable(r)) {
      out.append(s.substr(i, n));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default: {
          char buf[16];
          if (r < 0x20 || r == 0x7F) {
            AppendHexByte(out, static_cast<unsigned char>(r));
            break;
          } else if (r < 0x10000) {
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
          } else {
            std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
          }
          out += buf;
        }
      }
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string VFormat(std::string_view fmt, std::initializer_list<FormatArg> args) {
  return Render(fmt, args, nullptr);
}

Error VErrorf(std::string_view fmt, std::initializer_list<FormatArg> args) {
  const Error* cause = nullptr;
  std::string text = Render(fmt, args, &cause);
  // The cause still points at the caller's Error here; Wrapped takes it by value, so the new error
  // holds its own handle to the chain.
  if (cause != nullptr) return Error::Wrapped(std::move(text), *cause);
  return Error::New(std::move(text));
}

// Each input character is handled once, so the ampersands written here are not escaped again. A
// second call would do so, turning "&lt;" into "&amp;lt;", so text must pass through exactly once.
std::string HTMLEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace vellumark::base
