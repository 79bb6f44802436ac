// printf-style formatting with the verbs used throughout the program's messages:
//
//   %s  plain text            %d  decimal integer          %v  a value's own text
//   %q  double-quoted text with backslash escapes (see Quote)
//   %w  an Error's text; in Errorf the error also becomes the cause of the result
//   %x  lower-case hex of an integer or of a text's bytes   %%  a percent sign
//
// A verb whose argument is missing prints "%!v(MISSING)"; surplus arguments are
// ignored. Arguments are texts, integers, booleans, doubles and Errors.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "base/error.h"

namespace vellumark::base {

class FormatArg {
 public:
  FormatArg(std::string_view s) : v_(s) {}
  FormatArg(const std::string& s) : v_(std::string_view(s)) {}
  FormatArg(const char* s) : v_(std::string_view(s ? s : "")) {}
  FormatArg(bool b) : v_(b) {}
  FormatArg(double d) : v_(d) {}
  FormatArg(const Error& e) : v_(&e) {}
  template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) FormatArg(T n) {
    if constexpr (std::is_signed_v<T>) {
      v_ = static_cast<int64_t>(n);
    } else {
      v_ = static_cast<uint64_t>(n);
    }
  }

  using Value = std::variant<std::string_view, int64_t, uint64_t, bool, double, const Error*>;
  const Value& value() const { return v_; }

 private:
  Value v_;
};

std::string VFormat(std::string_view fmt, std::initializer_list<FormatArg> args);

template <typename... Args>
std::string Sprintf(std::string_view fmt, const Args&... args) {
  return VFormat(fmt, {FormatArg(args)...});
}

// A new error whose text is the formatted message. The first Error argument given to a
// %w verb becomes the cause, so its identity and details stay visible through Is/As.
Error VErrorf(std::string_view fmt, std::initializer_list<FormatArg> args);

template <typename... Args>
Error Errorf(std::string_view fmt, const Args&... args) {
  return VErrorf(fmt, {FormatArg(args)...});
}

// Double-quoted text with backslash escapes: `"` and `\` escaped; \a \b \f \n \r \t \v
// for those controls, \xNN for other bytes below 0x20, 0x7f and invalid UTF-8, \uNNNN
// (\UNNNNNNNN) for other non-printable code points; printable non-ASCII stays as is.
std::string Quote(std::string_view s);

// `s` with the characters HTML gives a meaning (< > & " ') written as references, for
// text and attribute values of a page.
std::string HTMLEscape(std::string_view s);

// `s` without leading and trailing ASCII white space (space, \t, \n, \r, \v, \f).
std::string_view TrimSpace(std::string_view s);

// Whether `a` and `b` are equal when ASCII letters are folded to one case (other bytes
// compare as they are).
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace vellumark::base
